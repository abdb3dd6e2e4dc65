// Reference for the URL differential test: reads one hex-encoded UTF-8 input per line from the
// file named by the first argument and prints, per line, the hex of Node's WHATWG href or "-".
'use strict';
const fs = require('node:fs');
const { URL } = require('node:url');

const lines = fs
  .readFileSync(process.argv[2], 'utf8')
  .split('\n')
  .filter((l) => l.length > 0);
const out = lines.map((hex) => {
  const input = Buffer.from(hex === '.' ? '' : hex, 'hex').toString('utf8');
  try {
    return Buffer.from(new URL(input).href, 'utf8').toString('hex');
  } catch {
    return '-';
  }
});
process.stdout.write(out.join('\n') + '\n');
