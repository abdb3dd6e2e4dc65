// Reference for the SemVer differential test: reads lines "A B" from the file named by the first
// argument and prints npm semver's compareBuild(A, B) for each (-1, 0 or 1).
'use strict';
const fs = require('node:fs');
const semver = require('semver');

const lines = fs
  .readFileSync(process.argv[2], 'utf8')
  .split('\n')
  .filter((l) => l.length > 0);
process.stdout.write(
  lines
    .map((l) => {
      const [a, b] = l.split(' ');
      return String(semver.compareBuild(a, b));
    })
    .join('\n') + '\n',
);
