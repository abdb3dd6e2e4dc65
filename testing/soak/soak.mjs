#!/usr/bin/env node
// The soak of one mirrored shell session: the real relay child runs bash (its .bashrc with a
// prompt hook that sometimes sleeps 50-200 ms) against the loopback relay and the test phone
// app. For SOAK_SECONDS the app types a numbered line every 50 ms while a background job prints
// a numbered line every 20 ms, and the relay drops the child's socket every ~10 s and the app's
// every ~25 s. Then the agent is stopped (SIGSTOP) for SOAK_STOP_SECONDS while typing goes on,
// and a 64 KiB paste is sent while it sleeps. Then, for SOAK_SLOW_SECONDS, the lines typed go to
// a loop that reads one every 100 ms, slower than they come, so the terminal fills and the
// acknowledgements follow the reading. At the end every typed, background and slowly read line
// must be in the app's scrollback exactly once and in order, all input acknowledged, and the
// app's screen equal to a fresh snapshot. Last, a second phone: for SOAK_TAKEOVER_SECONDS the two
// take the room from each other, each back 0-150 ms after it was evicted, both typing commands
// that append to a file, where each command must stand exactly once. cli.log must be free of
// input-gap and secure-layer warnings and the child's memory flat (mean of the last quarter of
// samples at most 10 % above the second's).
//
// Run by scripts/soak.sh (make soak), which pins it and a CPU-bound load to the same processors.
// Environment: QUILLMOX_EXECUTABLE, QUILLMOX_LOOPBACK_RELAY, SOAK_SECONDS (300),
// SOAK_STOP_SECONDS (30), SOAK_SLOW_SECONDS (40), SOAK_TAKEOVER_SECONDS (60),
// SOAK_SLOW_PROMPT_PERCENT (20), SOAK_REPORT (a file for the figures), SOAK_DUMP (a file for
// every line the app saw, in order).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {
  FakeApp,
  RoomTakeovers,
  Screen,
  appendCommand,
  commandRuns,
  exactlyOnceProblem,
  rowText,
} from '../fake_app/index.mjs';
import { OscLinkScanner, parseLink } from '../fake_app/pairing.mjs';

const env = process.env;
const SECONDS = Number(env.SOAK_SECONDS ?? 300);
const STOP_SECONDS = Number(env.SOAK_STOP_SECONDS ?? 30);
const SLOW_SECONDS = Number(env.SOAK_SLOW_SECONDS ?? 40);
const TAKEOVER_SECONDS = Number(env.SOAK_TAKEOVER_SECONDS ?? 60);
// The slow reader's lines: long enough that what it has not read yet soon fills the terminal.
const SLOW_LINE_BYTES = 500;
const SLOW_READ_MS = 100;
const TAKEOVER_TYPE_MS = 100;
const SLOW_PROMPT_PERCENT = Number(env.SOAK_SLOW_PROMPT_PERCENT ?? 20);
const TYPE_MS = 50;
const BACKGROUND_MS = 20;
const CLI_DROP_MS = 10000;
const APP_DROP_MS = 25000;
const MEMORY_SAMPLE_MS = 5000;
const PASTE_BYTES = 64 * 1024;
const FORBIDDEN_LOG = [
  'terminal input sequence gap',
  'skipping relay frame decode error',
  'secure input stream desynced',
];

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
  fs.writeFileSync(
    path.join(home, '.bashrc'),
    [
      "PS1='$ '",
      'HISTFILE=/dev/null',
      `PROMPT_COMMAND='(( RANDOM % 100 < ${SLOW_PROMPT_PERCENT} )) && sleep 0.$(printf %03d $(( 50 + RANDOM % 151 )))'`,
      '',
    ].join('\n'),
  );
}

function startChild(relayUrl, dirs) {
  const child = spawn(
    env.QUILLMOX_EXECUTABLE,
    [
      '__relay-session',
      'shell',
      '--cmd',
      '/bin/bash',
      '--project',
      dirs.project,
      '--relay',
      relayUrl,
    ],
    {
      cwd: dirs.project,
      env: { ...process.env, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, SHELL: '/bin/bash' },
      stdio: ['pipe', 'pipe', 'pipe'],
    },
  );
  const scanner = new OscLinkScanner();
  let stderr = '';
  child.stdout.on('data', (chunk) => {
    if (!scanner.links.length) scanner.feed(chunk);
  });
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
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
// Line ids grow: a snapshot whose window begins after the newest row held may have left rows
// out (a phone behind by more than the window); the app then pages the transcript back to the
// rows it holds and takes the rows between, as a phone does to fill its scrollback.
class History {
  rows = new Map();
  newest = 0;
  gaps = []; // {low, high, before, rows}: rows with low < id < high are being paged in
  gapFigures = {
    snapshots: 0,
    snapshotsPastHeldRows: 0,
    transcriptRequests: 0,
    rowsFromTranscript: 0,
    largestCut: 0,
    cuts: [],
  };

  watch(app) {
    this.app = app;
    app.on('message', ({ kind, payload }) => {
      if (kind === 'terminal_snapshot_v2') {
        this.#onSnapshot(payload);
      } else if (kind === 'terminal_patch_v2') {
        for (const op of payload.ops)
          if (op.append_scrollback) for (const row of op.append_scrollback.rows) this.#add(row);
      } else if (kind === 'transcript_chunk_v2') {
        this.#onTranscript(payload);
      }
      // The app's own copy need not grow without end; this history keeps what counts.
      if (app.screen.scrollback.length > 4000)
        app.screen.scrollback.splice(0, app.screen.scrollback.length - 2000);
      if (app.messages.length > 2000) app.messages.splice(0, app.messages.length - 200);
    });
  }

  #add(row) {
    const id = num(row.line_id);
    this.rows.set(id, { text: rowText(row), wrapped: row.wrapped });
    if (id > this.newest) this.newest = id;
  }

  #onSnapshot(snapshot) {
    this.gapFigures.snapshots += 1;
    const window = snapshot.scrollback_window;
    const first = window.length ? num(window[0].line_id) : null;
    if (this.rows.size && first !== null && first > this.newest) {
      this.gapFigures.snapshotsPastHeldRows += 1;
      this.gaps.push({ low: this.newest, high: first, before: null, rows: 0, requested: false });
    }
    for (const row of window) this.#add(row);
    this.#requestNext();
  }

  // Asks for the transcript before the oldest entry seen of the first open gap; a request lost
  // with a dropped connection is asked again once the app is back (`resumeGaps`).
  #requestNext() {
    const gap = this.gaps[0];
    if (!gap || gap.requested || !this.app.connected) return;
    gap.requested = true;
    this.gapFigures.transcriptRequests += 1;
    this.app.requestTranscript(100, gap.before);
  }

  resumeGaps() {
    if (this.gaps[0]) this.gaps[0].requested = false;
    this.#requestNext();
  }

  #onTranscript(chunk) {
    const gap = this.gaps[0];
    if (!gap) return;
    gap.requested = false;
    let oldestRow = Infinity;
    for (const entry of chunk.entries) {
      if (entry.kind !== 'normal_scrollback' && entry.kind !== 0) continue;
      for (const row of entry.rows) {
        const id = num(row.line_id);
        oldestRow = Math.min(oldestRow, id);
        if (id > gap.low && id < gap.high && !this.rows.has(id)) {
          this.#add(row);
          gap.rows += 1;
        }
      }
    }
    const oldestEntry = chunk.entries.length ? num(chunk.entries[0].entry_id) : null;
    if (oldestRow > gap.low && chunk.has_more && oldestEntry !== null) {
      gap.before = oldestEntry;
    } else {
      this.gaps.shift();
      this.gapFigures.rowsFromTranscript += gap.rows;
      this.gapFigures.largestCut = Math.max(this.gapFigures.largestCut, gap.rows);
      if (gap.rows) this.gapFigures.cuts.push(gap.rows);
    }
    this.#requestNext();
  }

  // The logical lines: history in id order, then the screen; a wrapped row joins the next.
  lines(screen) {
    const ids = [...this.rows.keys()].sort((a, b) => a - b);
    const rows = [
      ...ids.map((id) => this.rows.get(id)),
      ...screen.screen.map((row) => ({ text: rowText(row), wrapped: row.wrapped })),
    ];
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
  for (const line of lines)
    for (const match of line.matchAll(pattern)) numbers.push(Number(match[1]));
  return numbers;
}

// "" when `numbers` is exactly 1..count, else what is wrong.
function exactlyOnceInOrder(numbers, count, what) {
  if (numbers.length === count && numbers.every((n, i) => n === i + 1)) return '';
  const seen = new Map();
  for (const n of numbers) seen.set(n, (seen.get(n) ?? 0) + 1);
  const missing = [];
  for (let n = 1; n <= count && missing.length < 10; n++) if (!seen.has(n)) missing.push(n);
  const doubled = [...seen]
    .filter(([, c]) => c > 1)
    .slice(0, 10)
    .map(([n]) => n);
  const outOfOrder = numbers.findIndex((n, i) => i > 0 && n < numbers[i - 1]);
  return (
    `${what}: ${numbers.length} seen of ${count}; missing ${missing.join(',') || 'none'}; ` +
    `doubled ${doubled.join(',') || 'none'}; first out of order at ${outOfOrder}`
  );
}

function quarterMeans(samples) {
  const q = Math.floor(samples.length / 4);
  const mean = (part) => part.reduce((a, b) => a + b, 0) / Math.max(1, part.length);
  return [0, 1, 2, 3].map((i) =>
    mean(samples.slice(i * q, i === 3 ? samples.length : (i + 1) * q)),
  );
}

// ---- the stretches -------------------------------------------------------------------------

// Lines typed every TYPE_MS into a loop that reads one every SLOW_READ_MS and prints its number
// as S + six digits. What the loop has not read fills the terminal, then the agent's input; the
// input is acknowledged only as the loop reads it. Resolves with the figures once all is read.
async function slowReader(app, history) {
  log(`an agent that reads slower than it is typed to, for ${SLOW_SECONDS} s`);
  // Its start marker is printed from parts, so the echo of the command does not show it.
  app.type(
    `printf 'SLOW%s\\n' START; while IFS= read -r l && [ "$l" != end ]; do sleep ${SLOW_READ_MS / 1000}; ` +
      `printf 'S%s\\n' "\${l:1:6}"; done; printf 'SLOW%s\\n' END\r`,
  );
  await until(() => history.lines(app.screen).includes('SLOWSTART'), {
    timeoutMs: 120000,
    what: 'the slow reader to start',
  });
  const figures = {
    seconds: SLOW_SECONDS,
    typed: 0,
    lineBytes: SLOW_LINE_BYTES,
    readMs: SLOW_READ_MS,
    maxUnacknowledged: 0,
  };
  const unacknowledged = () => app.input.nextSeq - 1 - app.input.lastAck;
  const started = Date.now();
  while (Date.now() - started < SLOW_SECONDS * 1000) {
    figures.typed += 1;
    const head = `R${String(figures.typed).padStart(6, '0')} `;
    app.type(`${head}${'-'.repeat(SLOW_LINE_BYTES - head.length - 1)}\r`);
    figures.maxUnacknowledged = Math.max(figures.maxUnacknowledged, unacknowledged());
    await tick(TYPE_MS);
  }
  figures.unacknowledgedWhenTypingEnded = unacknowledged();
  app.type('end\r');
  const ended = Date.now();
  // As slow as the reader: every line it has still to read takes SLOW_READ_MS.
  await app.waitForAck(app.input.nextSeq - 1, {
    timeoutMs: 120000 + figures.typed * SLOW_READ_MS * 2,
  });
  figures.acknowledgedAfterMs = Date.now() - ended;
  await until(() => history.lines(app.screen).includes('SLOWEND'), {
    timeoutMs: 120000,
    what: 'the slow reader to end',
  });
  figures.readAfterMs = Date.now() - ended;
  return figures;
}

// A second phone: the two take the room from each other for TAKEOVER_SECONDS, each back 0-150 ms
// after it was evicted with a fresh connection salt and the intent takeover, both typing
// `echo A|B<n> >> file` every TAKEOVER_TYPE_MS; then each command must stand in the file once.
async function twoPhones(app, link, file) {
  log(`two phones taking the room from each other every 0-150 ms for ${TAKEOVER_SECONDS} s`);
  const tablet = new FakeApp(link, { cols: 100, rows: 30, heartbeatMs: 5000 });
  const phones = [
    { letter: 'A', phone: app, typed: 0 },
    { letter: 'B', phone: tablet, typed: 0 },
  ];
  const takeovers = new RoomTakeovers([app, tablet], { log });
  takeovers.start();
  await takeovers.takeRoom(tablet);
  const started = Date.now();
  while (Date.now() - started < TAKEOVER_SECONDS * 1000) {
    for (const p of phones) p.phone.type(appendCommand(p.letter, ++p.typed, file));
    await tick(TAKEOVER_TYPE_MS);
  }
  await takeovers.stop({ ackTimeoutMs: 300000 });
  // Everything typed is acknowledged: once this marker ran, the shell ran everything before it.
  tablet.type(`echo END >> ${file}\r`);
  await until(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes('END'), {
    timeoutMs: 60000,
    what: 'the end marker in the file',
  });
  const text = fs.readFileSync(file, 'utf8');
  const figures = {
    seconds: TAKEOVER_SECONDS,
    takeovers: takeovers.takeovers,
    joinsEvictedEarly: takeovers.failedJoins,
    violations: [...app.violations, ...tablet.violations].slice(0, 10),
    problems: [],
  };
  for (const p of phones) {
    const runs = commandRuns(text, p.letter, p.typed);
    figures[`phone${p.letter}`] = runs;
    const problem = exactlyOnceProblem(`phone ${p.letter}`, runs);
    if (problem) figures.problems.push(problem);
  }
  await tablet.close();
  return figures;
}

// ---- the run ------------------------------------------------------------------------------

async function main() {
  for (const name of ['QUILLMOX_EXECUTABLE', 'QUILLMOX_LOOPBACK_RELAY']) {
    if (!env[name]) throw new Error(`${name} is not set`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmox-soak-'));
  const dirs = {
    project: path.join(root, 'project'),
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir);
  writeBashrc(dirs.home);
  const stopFile = path.join(root, 'stop-background');
  const pasteFile = path.join(root, 'paste.txt');
  const cliLogFile = path.join(dirs.project, '.quillmox', 'cli.log');
  const figures = {
    seconds: SECONDS,
    typed: 0,
    background: 0,
    cliDrops: 0,
    appDrops: 0,
    cliRejoins: 0,
    appRejoins: 0,
    rejoinMs: [],
    heartbeatsAnswered: 0,
    stallWarnings: 0,
    memoryKiB: {},
    failures: [],
  };

  const relay = startRelay();
  const relayUrl = `ws://127.0.0.1:${await relay.port}`;
  const run = startChild(relayUrl, dirs);
  const cleanup = () => {
    try {
      run.child.kill('SIGKILL');
    } catch {
      /* gone */
    }
    relay.child.stdin.end();
  };
  process.on('exit', cleanup);
  const link = parseLink(
    await until(() => run.scanner.links[0], { timeoutMs: 30000, what: 'the pairing link' }),
  );

  const app = new FakeApp(link, { cols: 100, rows: 30, heartbeatMs: 5000 });
  const history = new History();
  history.watch(app);
  evidence = () =>
    `--- the app's last lines:\n${history.lines(app.screen).slice(-40).join('\n')}\n` +
    `--- screen (app connected ${app.connected}: socket ${app.ws?.readyState}, announced ${app.announcedOnSocket}, cli ${app.cliPresent}):\n${app.screen.text()}\n` +
    `--- cli.log tail:\n${fs.existsSync(cliLogFile) ? fs.readFileSync(cliLogFile, 'utf8').slice(-3000) : ''}`;
  let lastCliDrop = 0;
  app.on('joined', ({ firstOnSocket }) => {
    setImmediate(() => history.resumeGaps());
    if (!firstOnSocket) {
      figures.cliRejoins += 1;
      if (lastCliDrop) figures.rejoinMs.push(Date.now() - lastCliDrop);
    }
  });
  app.on('message', ({ kind }) => {
    if (kind === 'heartbeat') figures.heartbeatsAnswered += 1;
  });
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
  const agentPid = await until(
    () =>
      childPids(run.child.pid).find((pid) =>
        fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').startsWith('/bin/bash'),
      ),
    { timeoutMs: 10000, what: 'bash' },
  );

  // The background job, then the typing, the drops and the memory samples.
  app.type(
    `( i=0; while [ ! -e ${stopFile} ]; do i=$((i+1)); printf 'B%06d\\n' $i; sleep ${BACKGROUND_MS / 1000}; done; ` +
      `printf 'BEND %d\\n' $i ) &\r`,
  );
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
  const stopped = {
    heartbeats: figures.heartbeatsAnswered - heartbeatsBefore,
    rejoins: figures.cliRejoins - rejoinsBefore,
    unacknowledged: app.input.nextSeq - 1 - app.input.lastAck,
  };
  process.kill(agentPid, 'SIGCONT');
  typing = false;
  const continued = Date.now();
  await app.waitForAck(app.input.nextSeq - 1, { timeoutMs: 300000 });
  stopped.acknowledgedAfterMs = Date.now() - continued;
  figures.stopped = stopped;
  if (stopped.heartbeats === 0)
    figures.failures.push('no heartbeat answered while the agent was stopped');
  if (stopped.unacknowledged === 0)
    figures.failures.push('the stopped agent took every input (the stop did not hold it)');

  // A 64 KiB paste while the agent sleeps, into cat.
  log('a 64 KiB paste while the agent sleeps');
  const pasteLines = [];
  for (let i = 1; pasteLines.join('').length < PASTE_BYTES; i++)
    pasteLines.push(`paste ${String(i).padStart(6, '0')} ${'x'.repeat(50)}\n`);
  const paste = pasteLines.join('').slice(0, PASTE_BYTES - 1) + '\n';
  const pasteHeartbeats = figures.heartbeatsAnswered;
  app.type(`sleep 5; cat > ${pasteFile}\r`);
  app.type(paste);
  app.type('\x04');
  const pasted = Date.now();
  await app.waitForAck(app.input.nextSeq - 1, { timeoutMs: 120000 });
  await until(() => fs.existsSync(pasteFile) && fs.statSync(pasteFile).size >= paste.length, {
    timeoutMs: 60000,
    what: 'the paste in its file',
  });
  figures.paste = {
    bytes: paste.length,
    acknowledgedAfterMs: Date.now() - pasted,
    heartbeats: figures.heartbeatsAnswered - pasteHeartbeats,
    intact: fs.readFileSync(pasteFile, 'utf8') === paste,
  };
  if (!figures.paste.intact) figures.failures.push('the paste arrived changed');

  figures.slowReader = await slowReader(app, history);
  if (figures.slowReader.unacknowledgedWhenTypingEnded === 0)
    figures.failures.push(
      'the slow reader took every input as it came (it did not hold the input back)',
    );

  // The end: the background job stops, the drops stop, the screen settles.
  typing = false;
  dropping = false;
  await dropper;
  fs.writeFileSync(stopFile, '');
  await until(() => app.connected && history.lines(app.screen).some((l) => /BEND \d+/.test(l)), {
    timeoutMs: 60000,
    what: 'the end of the background job',
  });
  let quietSince = Date.now();
  app.on('message', () => {
    quietSince = Date.now();
  });
  await until(() => Date.now() - quietSince > 2000, { timeoutMs: 60000, what: 'a quiet screen' });
  await until(() => history.gaps.length === 0, {
    timeoutMs: 60000,
    what: 'the transcript pages of every cut',
  });
  figures.cuts = history.gapFigures;
  const lines = history.lines(app.screen);
  if (env.SOAK_DUMP) fs.writeFileSync(env.SOAK_DUMP, `${lines.join('\n')}\n`);
  figures.background = Number(lines.map((l) => l.match(/BEND (\d+)/)).find(Boolean)[1]);
  for (const problem of [
    exactlyOnceInOrder(tokenNumbers(lines, 'T'), figures.typed, 'typed lines'),
    exactlyOnceInOrder(tokenNumbers(lines, 'B'), figures.background, 'background lines'),
    exactlyOnceInOrder(tokenNumbers(lines, 'S'), figures.slowReader.typed, 'slowly read lines'),
  ]) {
    if (problem) figures.failures.push(problem);
  }
  if (app.input.lastAck !== app.input.nextSeq - 1)
    figures.failures.push(`input acknowledged to ${app.input.lastAck} of ${app.input.nextSeq - 1}`);

  // The app's screen against a fresh snapshot: a new app session on a blank screen.
  const seen = app.screen.lines().join('\n');
  if (app.violations.length) figures.failures.push(`app violations: ${app.violations.join('; ')}`);
  closing = true;
  await app.close();
  app.screen = new Screen();
  await app.joinWhenReady({ newKeys: true, timeoutMs: 30000 });
  await until(() => app.screen.ready, { timeoutMs: 30000, what: 'a fresh snapshot' });
  quietSince = Date.now();
  await until(() => Date.now() - quietSince > 1000, {
    timeoutMs: 30000,
    what: 'the snapshot to settle',
  });
  if (app.screen.lines().join('\n') !== seen)
    figures.failures.push(
      `the app's screen differs from a fresh snapshot:\n${seen}\n---\n${app.screen.text()}`,
    );

  figures.twoPhones = await twoPhones(app, link, path.join(root, 'two-phones.txt'));
  figures.failures.push(...figures.twoPhones.problems);

  const cliLog = fs.readFileSync(cliLogFile, 'utf8');
  for (const text of FORBIDDEN_LOG)
    if (cliLog.includes(text)) figures.failures.push(`cli.log holds "${text}"`);
  figures.stallWarnings = (cliLog.match(/is not reading its input/g) ?? []).length;
  const sorted = [...memory].sort((a, b) => a - b);
  const quarters = quarterMeans(memory);
  figures.memoryKiB = {
    first: memory[0],
    median: sorted[Math.floor(sorted.length / 2)],
    last: memory.at(-1),
    quarterMeans: quarters.map(Math.round),
    samples: memory.length,
  };
  if (memory.length >= 8 && quarters[3] > quarters[1] * 1.1)
    figures.failures.push(`memory grew: quarter means ${quarters.map(Math.round).join(', ')} KiB`);
  const rejoins = [...figures.rejoinMs].sort((a, b) => a - b);
  figures.rejoinMs = {
    median: rejoins[Math.floor(rejoins.length / 2)] ?? null,
    max: rejoins.at(-1) ?? null,
  };

  await app.close();
  await typer;
  const report = JSON.stringify(figures, null, 2);
  process.stdout.write(`${report}\n`);
  if (env.SOAK_REPORT) fs.writeFileSync(env.SOAK_REPORT, `${report}\n`);
  if (figures.failures.length) {
    log(
      `FAILED:\n${figures.failures.join('\n')}\n--- cli.log tail:\n${cliLog.slice(-4000)}\n--- child stderr:\n${run.stderr()}`,
    );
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
