// Writes the page-table fixture folder: a compressible text over 1 MiB, 100 KiB of pseudo-random
// bytes (a fixed seed, so rebuilds are identical) and a one-line file.
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
fs.mkdirSync(dir, { recursive: true });

let line = 0;
let text = '';
while (text.length <= 1024 * 1024 + 4096) text += `line ${line++}: the quick brown fox\n`;
fs.writeFileSync(path.join(dir, 'big.txt'), text);

const random = Buffer.alloc(100 * 1024);
let state = 0x9e3779b9;
for (let i = 0; i < random.length; i++) {
  state ^= state << 13;
  state ^= state >>> 17;
  state ^= state << 5;
  random[i] = state & 0xff;
}
fs.writeFileSync(path.join(dir, 'random.bin'), random);
fs.writeFileSync(path.join(dir, 'tiny.txt'), 'hi\n');
