// @xterm/headless's side of the throughput comparison: a 120x40 terminal with 1000 lines of
// scrollback, fed the whole file in 64 KiB chunks through the public write(data, callback) or
// through the synchronous internal write the public one schedules.
//
//   node xterm_feed.mjs write|sync <corpus file> <timed passes>
//
// Each pass starts from a fresh terminal; one warm-up pass comes first. One line per timed pass:
// the CPU seconds the process spent on it (the garbage collector's and compiler's threads
// included; idle waits between scheduled writes not).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Terminal } = require('@xterm/headless');

const CHUNK = 64 * 1024;
const [mode, file, passesText] = process.argv.slice(2);
if (!['write', 'sync'].includes(mode) || !file || !passesText) {
  console.error('usage: node xterm_feed.mjs write|sync <corpus> <passes>');
  process.exit(2);
}
const corpus = new Uint8Array(readFileSync(file));

function freshTerminal() {
  return new Terminal({
    cols: 120,
    rows: 40,
    scrollback: 1000,
    allowProposedApi: true,
    logLevel: 'off',
  });
}

function cpuSeconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
}

function chunks() {
  const out = [];
  for (let pos = 0; pos < corpus.length; pos += CHUNK) out.push(corpus.subarray(pos, pos + CHUNK));
  return out;
}

async function passWithWrite(parts) {
  const term = freshTerminal();
  const start = cpuSeconds();
  await new Promise((resolve) => {
    parts.forEach((part, i) => term.write(part, i === parts.length - 1 ? resolve : undefined));
  });
  const seconds = cpuSeconds() - start;
  term.dispose();
  return seconds;
}

function passWithWriteSync(parts) {
  const term = freshTerminal();
  const start = cpuSeconds();
  for (const part of parts) term._core.writeSync(part);
  const seconds = cpuSeconds() - start;
  term.dispose();
  return seconds;
}

const parts = chunks();
const pass = mode === 'write' ? passWithWrite : passWithWriteSync;
await pass(parts); // warm-up
for (let i = 0; i < Number(passesText); i++) console.log((await pass(parts)).toFixed(6));
