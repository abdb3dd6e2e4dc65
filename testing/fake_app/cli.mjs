#!/usr/bin/env node
// The fake phone app from the command line.
//   node cli.mjs watch   LINK-SOURCE [--cols N --rows N]
//       Joins, shows the mirrored screen and sends what is typed (Ctrl+] quits).
//   node cli.mjs measure LINK-SOURCE [--count N]
//       Sends one key per iteration and prints {"key": .., "latency_ms": ..} when the first patch
//       showing it has arrived; a line on standard input ("next") starts each iteration when
//       --count is 0 (driven by a benchmark), otherwise N run back to back.
// LINK-SOURCE: --link TEXT | --link-file FILE | --project DIR [--kind KIND] [--session-id ID]
//   (the last waits for the link file to appear).
import fs from 'node:fs';
import readline from 'node:readline';
import { FakeApp } from './fake_app.mjs';
import { linkFilePath, parseLink } from './pairing.mjs';

function parseArgs(argv) {
  const [mode, ...rest] = argv;
  const options = { mode, kind: 'shell', cols: 100, rows: 30, count: 20 };
  for (let i = 0; i < rest.length; i += 2) {
    const key = rest[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase());
    options[key] = ['cols', 'rows', 'count'].includes(key) ? Number(rest[i + 1]) : rest[i + 1];
  }
  return options;
}

async function loadLink(options) {
  if (options.link) return parseLink(options.link);
  const file =
    options.linkFile ??
    linkFilePath(options.project ?? process.cwd(), options.kind, options.sessionId);
  for (let waited = 0; !fs.existsSync(file); waited += 100) {
    if (waited === 0) process.stderr.write(`waiting for ${file}\n`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return parseLink(fs.readFileSync(file, 'utf8'));
}

function draw(app) {
  const s = app.screen;
  const out = [
    '\x1b[H\x1b[2J',
    `── ${s.title || 'quillmox'} ── ${s.cols}x${s.rows} state ${s.stateSeq} ──\r\n`,
  ];
  for (const line of s.lines()) out.push(`${line}\r\n`);
  if (app.exit !== undefined) out.push(`── process exited: ${app.exit} ──\r\n`);
  for (const v of app.violations) out.push(`!! ${v}\r\n`);
  process.stdout.write(out.join(''));
}

async function watch(app) {
  let pending = false;
  app.on('message', () => {
    if (pending) return;
    pending = true;
    setTimeout(() => {
      pending = false;
      draw(app);
    }, 30);
  });
  if (process.stdin.isTTY) process.stdin.setRawMode(true);
  process.stdin.on('data', (chunk) => {
    if (chunk.includes(0x1d)) process.exit(0); // Ctrl+]
    if (app.connected) app.type(chunk);
  });
  app.on('closed', () => process.stderr.write('relay socket closed\n'));
}

async function measure(app, count) {
  const keys = 'abcdefghijklmnopqrstuvwxyz';
  const occurrences = (key) => app.screen.allLines().join('\n').split(key).length - 1;
  const once = async (i) => {
    const key = keys[i % keys.length];
    const before = occurrences(key);
    const started = process.hrtime.bigint();
    app.type(key);
    await app.waitFor(() => app.messages.length && occurrences(key) > before, {
      what: `key ${key}`,
      timeoutMs: 30000,
    });
    const latency = Number(process.hrtime.bigint() - started) / 1e6;
    process.stdout.write(`${JSON.stringify({ key, latency_ms: latency })}\n`);
  };
  await app.waitFor(() => app.screen.ready, { what: 'the first screen', timeoutMs: 30000 });
  if (count > 0) {
    for (let i = 0; i < count; i++) await once(i);
    return;
  }
  let i = 0;
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (line.trim() === 'quit') break;
    await once(i++);
  }
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (!['watch', 'measure'].includes(options.mode)) {
    process.stderr.write(
      'usage: cli.mjs watch|measure (--link TEXT | --link-file FILE | --project DIR [--kind KIND])\n',
    );
    process.exit(2);
  }
  const link = await loadLink(options);
  const app = new FakeApp(link, {
    cols: options.cols,
    rows: options.rows,
    heartbeatMs: 15000,
    log: options.mode === 'watch' ? () => {} : (line) => process.stderr.write(`${line}\n`),
  });
  await app.joinWhenReady({ timeoutMs: 60000 });
  if (options.mode === 'watch') {
    await watch(app);
  } else {
    await measure(app, options.count);
    await app.close();
  }
}

main().catch((e) => {
  process.stderr.write(`fake app: ${e.message}\n`);
  process.exit(1);
});
