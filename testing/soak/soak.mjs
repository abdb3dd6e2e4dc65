#!/usr/bin/env node
// The soak of one mirrored shell session: the real relay child runs bash (its .bashrc with a
// prompt hook that sometimes sleeps 50-200 ms) against the loopback relay and the test phone
// app. For SOAK_SECONDS the app types a numbered line every 50 ms while a background job prints
// a numbered line every 20 ms, and the relay drops the child's socket every ~10 s and the app's
// every ~25 s. Then the agent is stopped (SIGSTOP) for SOAK_STOP_SECONDS while typing goes on,
// and a 64 KiB paste is sent while it sleeps. At the end every typed and every background line
// must be in the app's scrollback exactly once and in order, all input acknowledged, the app's
// screen equal to a fresh snapshot, cli.log free of input-gap and secure-layer warnings, and the
// child's memory flat (mean of the last quarter of samples at most 10 % above the second's).
//
// Run by scripts/soak.sh (make soak), which pins it and a CPU-bound load to the same processors.
// Environment: QUILLMOX_EXECUTABLE, QUILLMOX_LOOPBACK_RELAY, SOAK_SECONDS (300),
// SOAK_STOP_SECONDS (30), SOAK_SLOW_PROMPT_PERCENT (20), SOAK_REPORT (a file for the figures),
// SOAK_DUMP (a file for every line the app saw, in order).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { FakeApp, Screen, rowText } from '../fake_app/index.mjs';
import { OscLinkScanner, parseLink } from '../fake_app/pairing.mjs';

const env = process.env;
const SECONDS = Number(env.SOAK_SECONDS ?? 300);
const STOP_SECONDS = Number(env.SOAK_STOP_SECONDS ?? 30);
const SLOW_PROMPT_PERCENT = Number(env.SOAK_SLOW_PROMPT_PERCENT ?? 20);
const TYPE_MS = 50;
const BACKGROUND_MS = 20;
const CLI_DROP_MS = 10000;
const APP_DROP_MS = 25000;
const MEMORY_SAMPLE_MS = 5000;
const PASTE_BYTES = 64 * 1024;
const FORBIDDEN_LOG = ['terminal input sequence gap', 'skipping relay frame decode error',
  'secure input stream desynced'];

const tick = (ms) => new Promise((r) => setTimeout(r, ms));
const jitter = (ms) => ms * (0.8 + 0.4 * Math.random());
const num = (value) => (typeof value === 'bigint' ? Number(value) : value);
const log = (line) => process.stderr.write(`soak: ${line}\n`);

async function until(ready, { timeoutMs, what, everyMs = 100 }) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = ready();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await tick(everyMs);
  }
}

// ---- the programs -------------------------------------------------------------------------

function startRelay() {
  const child = spawn(env.QUILLMOX_LOOPBACK_RELAY, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(Number(line)));
  });
  return { child, port, command: (line) => child.stdin.write(`${line}\n`) };
}

// The user's shell: a prompt hook that sleeps 50-200 ms on SLOW_PROMPT_PERCENT of the prompts.
function writeBashrc(home) {
  fs.writeFileSync(path.join(home, '.bashrc'), [
    "PS1='$ '",
    'HISTFILE=/dev/null',
    `PROMPT_COMMAND='(( RANDOM % 100 < ${SLOW_PROMPT_PERCENT} )) && sleep 0.$(printf %03d $(( 50 + RANDOM % 151 )))'`,
    '',
  ].join('\n'));
}

function startChild(relayUrl, dirs) {
  const child = spawn(env.QUILLMOX_EXECUTABLE, ['__relay-session', 'shell', '--cmd', '/bin/bash',
    '--project', dirs.project, '--relay', relayUrl], {
    cwd: dirs.project,
    env: { ...process.env, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, SHELL: '/bin/bash' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const scanner = new OscLinkScanner();
  let stderr = '';
  child.stdout.on('data', (chunk) => { if (!scanner.links.length) scanner.feed(chunk); });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return { child, scanner, stderr: () => stderr };
}

function childPids(pid) {
  const pids = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) pids.push(...text.split(/\s+/).map(Number));
  }
  return pids;
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+) kB/m)[1]);
}

// ---- what the app has seen ----------------------------------------------------------------

// Every row that reached the app's scrollback, by line id (a snapshot's window repeats rows the
// app already had; their ids are the same), so nothing the app saw is lost to its own trimming.
class History {
  rows = new Map();

  watch(app) {
    app.on('message', ({ kind, payload }) => {
      if (kind === 'terminal_snapshot_v2') {
        for (const row of payload.scrollback_window) this.#add(row);
      } else if (kind === 'terminal_patch_v2') {
        for (const op of payload.ops) if (op.append_scrollback) for (const row of op.append_scrollback.rows) this.#add(row);
      }
      // The app's own copy need not grow without end; this history keeps what counts.
      if (app.screen.scrollback.length > 4000) app.screen.scrollback.splice(0, app.screen.scrollback.length - 2000);
      if (app.messages.length > 2000) app.messages.splice(0, app.messages.length - 200);
    });
  }

  #add(row) { this.rows.set(num(row.line_id), { text: rowText(row), wrapped: row.wrapped }); }

  // The logical lines: history in id order, then the screen; a wrapped row joins the next.
  lines(screen) {
    const ids = [...this.rows.keys()].sort((a, b) => a - b);
    const rows = [...ids.map((id) => this.rows.get(id)),
      ...screen.screen.map((row) => ({ text: rowText(row), wrapped: row.wrapped }))];
    const out = [];
    let current = '';
    for (const row of rows) {
      current += row.wrapped ? row.text : row.text.trimEnd();
      if (!row.wrapped) {
        out.push(current);
        current = '';
      }
    }
    if (current) out.push(current);
    return out;
  }
}

// The numbers of the tokens `letter` + six digits, in the order they appear.
function tokenNumbers(lines, letter) {
  const pattern = new RegExp(`${letter}(\\d{6})`, 'g');
  const numbers = [];
  for (const line of lines) for (const match of line.matchAll(pattern)) numbers.push(Number(match[1]));
  return numbers;
}

// "" when `numbers` is exactly 1..count, else what is wrong.
function exactlyOnceInOrder(numbers, count, what) {
  if (numbers.length === count && numbers.every((n, i) => n === i + 1)) return '';
  const seen = new Map();
  for (const n of numbers) seen.set(n, (seen.get(n) ?? 0) + 1);
  const missing = [];
  for (let n = 1; n <= count && missing.length < 10; n++) if (!seen.has(n)) missing.push(n);
  const doubled = [...seen].filter(([, c]) => c > 1).slice(0, 10).map(([n]) => n);
  const outOfOrder = numbers.findIndex((n, i) => i > 0 && n < numbers[i - 1]);
  return `${what}: ${numbers.length} seen of ${count}; missing ${missing.join(',') || 'none'}; ` +
    `doubled ${doubled.join(',') || 'none'}; first out of order at ${outOfOrder}`;
}

function quarterMeans(samples) {
  const q = Math.floor(samples.length / 4);
  const mean = (part) => part.reduce((a, b) => a + b, 0) / Math.max(1, part.length);
  return [0, 1, 2, 3].map((i) => mean(samples.slice(i * q, i === 3 ? samples.length : (i + 1) * q)));
}

// ---- the run ------------------------------------------------------------------------------

async function main() {
  for (const name of ['QUILLMOX_EXECUTABLE', 'QUILLMOX_LOOPBACK_RELAY']) {
    if (!env[name]) throw new Error(`${name} is not set`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmox-soak-'));
  const dirs = { project: path.join(root, 'project'), home: path.join(root, 'home'), config: path.join(root, 'config') };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir);
  writeBashrc(dirs.home);
  const stopFile = path.join(root, 'stop-background');
  const pasteFile = path.join(root, 'paste.txt');
  const cliLogFile = path.join(dirs.project, '.quillmox', 'cli.log');
  const figures = { seconds: SECONDS, typed: 0, background: 0, cliDrops: 0, appDrops: 0, cliRejoins: 0,
    appRejoins: 0, rejoinMs: [], heartbeatsAnswered: 0, stallWarnings: 0, memoryKiB: {}, failures: [] };

  const relay = startRelay();
  const relayUrl = `ws://127.0.0.1:${await relay.port}`;
  const run = startChild(relayUrl, dirs);
  const cleanup = () => {
    try { run.child.kill('SIGKILL'); } catch { /* gone */ }
    relay.child.stdin.end();
  };
  process.on('exit', cleanup);
  const link = parseLink(await until(() => run.scanner.links[0], { timeoutMs: 30000, what: 'the pairing link' }));

  const app = new FakeApp(link, { cols: 100, rows: 30, heartbeatMs: 5000 });
  const history = new History();
  history.watch(app);
  evidence = () => `--- the app's last lines:\n${history.lines(app.screen).slice(-40).join('\n')}\n` +
    `--- screen (app connected ${app.connected}: socket ${app.ws?.readyState}, announced ${app.announcedOnSocket}, cli ${app.cliPresent}):\n${app.screen.text()}\n` +
    `--- cli.log tail:\n${fs.existsSync(cliLogFile) ? fs.readFileSync(cliLogFile, 'utf8').slice(-3000) : ''}`;
  let lastCliDrop = 0;
  app.on('joined', ({ firstOnSocket }) => {
    if (!firstOnSocket) {
      figures.cliRejoins += 1;
      if (lastCliDrop) figures.rejoinMs.push(Date.now() - lastCliDrop);
    }
  });
  app.on('message', ({ kind }) => { if (kind === 'heartbeat') figures.heartbeatsAnswered += 1; });
  let closing = false;
  // The phone reconnects after its socket drops, retrying while the child is away.
  app.on('closed', async (ws) => {
    if (closing || ws !== app.ws) return;
    for (;;) {
      await tick(200 + Math.random() * 300);
      try {
        await app.joinWhenReady({ timeoutMs: 20000 });
        figures.appRejoins += 1;
        return;
      } catch (e) {
        log(`app rejoin failed (${e.message}); again`);
      }
    }
  });
  await app.joinWhenReady({ timeoutMs: 30000 });
  await app.waitForMessage('resume_accepted_v2', undefined, { timeoutMs: 30000 });
  await app.waitForScreen('$', { timeoutMs: 30000 });
  const firstScreen = app.screen.lines().filter((l) => l.startsWith('$')).length;
  if (firstScreen !== 1) figures.failures.push(`the first screen shows ${firstScreen} prompts`);
  // Rows that scroll off within 1.5 s of a size change are not kept (the agent redraws then):
  // the first grid's settle ends before the numbered lines begin.
  await app.waitForMessage('resize_ack_v2', undefined, { timeoutMs: 30000 });
  await tick(2000);
  const agentPid = await until(() => childPids(run.child.pid).find((pid) =>
    fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith('/bin/bash')), { timeoutMs: 10000, what: 'bash' });

  // The background job, then the typing, the drops and the memory samples.
  app.type(`( i=0; while [ ! -e ${stopFile} ]; do i=$((i+1)); printf 'B%06d\\n' $i; sleep ${BACKGROUND_MS / 1000}; done; ` +
    `printf 'BEND %d\\n' $i ) &\r`);
  let typing = true;
  const typer = (async () => {
    for (;;) {
      if (typing) {
        figures.typed += 1;
        // Padded with a comment, so the stop below holds more than the terminal's buffers.
        app.type(`printf 'T%06d\\n' ${figures.typed} # ${'-'.repeat(40)}\r`);
      }
      await tick(TYPE_MS);
      if (closing) return;
    }
  })();
  let dropping = true;
  const dropper = (async () => {
    let nextCli = Date.now() + jitter(CLI_DROP_MS);
    let nextApp = Date.now() + jitter(APP_DROP_MS);
    while (dropping) {
      const now = Date.now();
      if (now >= nextCli) {
        lastCliDrop = now;
        relay.command('drop cli');
        figures.cliDrops += 1;
        nextCli = now + jitter(CLI_DROP_MS);
      }
      if (now >= nextApp) {
        relay.command('drop app');
        figures.appDrops += 1;
        nextApp = now + jitter(APP_DROP_MS);
      }
      await tick(100);
    }
  })();
  const memory = [];
  const started = Date.now();
  log(`typing for ${SECONDS} s`);
  while (Date.now() - started < SECONDS * 1000) {
    memory.push(rssKiB(run.child.pid));
    await tick(Math.min(MEMORY_SAMPLE_MS, SECONDS * 1000 - (Date.now() - started)));
  }
  memory.push(rssKiB(run.child.pid));

  // A stopped agent: typing and drops go on; the link stays up; input is taken once it reads.
  log(`agent stopped for ${STOP_SECONDS} s`);
  const heartbeatsBefore = figures.heartbeatsAnswered;
  const rejoinsBefore = figures.cliRejoins;
  process.kill(agentPid, 'SIGSTOP');
  await tick(STOP_SECONDS * 1000);
  const stopped = { heartbeats: figures.heartbeatsAnswered - heartbeatsBefore, rejoins: figures.cliRejoins - rejoinsBefore,
    unacknowledged: app.input.nextSeq - 1 - app.input.lastAck };
  process.kill(agentPid, 'SIGCONT');
  typing = false;
  const continued = Date.now();
  await app.waitForAck(app.input.nextSeq - 1, { timeoutMs: 300000 });
  stopped.acknowledgedAfterMs = Date.now() - continued;
  figures.stopped = stopped;
  if (stopped.heartbeats === 0) figures.failures.push('no heartbeat answered while the agent was stopped');
  if (stopped.unacknowledged === 0) figures.failures.push('the stopped agent took every input (the stop did not hold it)');

  // A 64 KiB paste while the agent sleeps, into cat.
  log('a 64 KiB paste while the agent sleeps');
  const pasteLines = [];
  for (let i = 1; pasteLines.join('').length < PASTE_BYTES; i++) pasteLines.push(`paste ${String(i).padStart(6, '0')} ${'x'.repeat(50)}\n`);
  const paste = pasteLines.join('').slice(0, PASTE_BYTES - 1) + '\n';
  const pasteHeartbeats = figures.heartbeatsAnswered;
  app.type(`sleep 5; cat > ${pasteFile}\r`);
  app.type(paste);
  app.type('\x04');
  const pasted = Date.now();
  await app.waitForAck(app.input.nextSeq - 1, { timeoutMs: 120000 });
  await until(() => fs.existsSync(pasteFile) && fs.statSync(pasteFile).size >= paste.length, { timeoutMs: 60000, what: 'the paste in its file' });
  figures.paste = { bytes: paste.length, acknowledgedAfterMs: Date.now() - pasted,
    heartbeats: figures.heartbeatsAnswered - pasteHeartbeats, intact: fs.readFileSync(pasteFile, 'utf8') === paste };
  if (!figures.paste.intact) figures.failures.push('the paste arrived changed');

  // The end: the background job stops, the drops stop, the screen settles.
  typing = false;
  dropping = false;
  await dropper;
  fs.writeFileSync(stopFile, '');
  await until(() => app.connected && history.lines(app.screen).some((l) => /BEND \d+/.test(l)), { timeoutMs: 60000, what: 'the end of the background job' });
  let quietSince = Date.now();
  app.on('message', () => { quietSince = Date.now(); });
  await until(() => Date.now() - quietSince > 2000, { timeoutMs: 60000, what: 'a quiet screen' });
  const lines = history.lines(app.screen);
  if (env.SOAK_DUMP) fs.writeFileSync(env.SOAK_DUMP, `${lines.join('\n')}\n`);
  figures.background = Number(lines.map((l) => l.match(/BEND (\d+)/)).find(Boolean)[1]);
  for (const problem of [exactlyOnceInOrder(tokenNumbers(lines, 'T'), figures.typed, 'typed lines'),
    exactlyOnceInOrder(tokenNumbers(lines, 'B'), figures.background, 'background lines')]) {
    if (problem) figures.failures.push(problem);
  }
  if (app.input.lastAck !== app.input.nextSeq - 1) figures.failures.push(`input acknowledged to ${app.input.lastAck} of ${app.input.nextSeq - 1}`);

  // The app's screen against a fresh snapshot: a new app session on a blank screen.
  const seen = app.screen.lines().join('\n');
  if (app.violations.length) figures.failures.push(`app violations: ${app.violations.join('; ')}`);
  closing = true;
  await app.close();
  app.screen = new Screen();
  await app.joinWhenReady({ newKeys: true, timeoutMs: 30000 });
  await until(() => app.screen.ready, { timeoutMs: 30000, what: 'a fresh snapshot' });
  quietSince = Date.now();
  await until(() => Date.now() - quietSince > 1000, { timeoutMs: 30000, what: 'the snapshot to settle' });
  if (app.screen.lines().join('\n') !== seen) figures.failures.push(`the app's screen differs from a fresh snapshot:\n${seen}\n---\n${app.screen.text()}`);

  const cliLog = fs.readFileSync(cliLogFile, 'utf8');
  for (const text of FORBIDDEN_LOG) if (cliLog.includes(text)) figures.failures.push(`cli.log holds "${text}"`);
  figures.stallWarnings = (cliLog.match(/is not reading its input/g) ?? []).length;
  const sorted = [...memory].sort((a, b) => a - b);
  const quarters = quarterMeans(memory);
  figures.memoryKiB = { first: memory[0], median: sorted[Math.floor(sorted.length / 2)], last: memory.at(-1),
    quarterMeans: quarters.map(Math.round), samples: memory.length };
  if (memory.length >= 8 && quarters[3] > quarters[1] * 1.1) figures.failures.push(`memory grew: quarter means ${quarters.map(Math.round).join(', ')} KiB`);
  const rejoins = [...figures.rejoinMs].sort((a, b) => a - b);
  figures.rejoinMs = { median: rejoins[Math.floor(rejoins.length / 2)] ?? null, max: rejoins.at(-1) ?? null };

  await app.close();
  await typer;
  const report = JSON.stringify(figures, null, 2);
  process.stdout.write(`${report}\n`);
  if (env.SOAK_REPORT) fs.writeFileSync(env.SOAK_REPORT, `${report}\n`);
  if (figures.failures.length) {
    log(`FAILED:\n${figures.failures.join('\n')}\n--- cli.log tail:\n${cliLog.slice(-4000)}\n--- child stderr:\n${run.stderr()}`);
    process.exitCode = 1;
  } else {
    fs.rmSync(root, { recursive: true, force: true });
    log('passed');
  }
  cleanup();
}

let evidence = () => '';
main().catch((e) => {
  log(`error: ${e.stack ?? e.message}\n${evidence()}`);
  process.exit(1);
});
