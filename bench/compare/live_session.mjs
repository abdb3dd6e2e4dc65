// One corpus through a live relay child, end to end: the loopback relay, `quillmox __relay-session`
// running a shell that copies the corpus to its pseudo-terminal once the fake app has joined, and
// the fake app rendering what arrives. The child reads the corpus from its PTY, feeds it through
// the terminal core and sends sealed frames to the relay; the pass ends when the app shows the
// line written after the corpus.
//
//   node live_session.mjs --quillmox EXE --relay PROGRAM --corpus FILE
//        [--cpu N --others LIST] [--settle-seconds S] [--idle-seconds S] [--memory] [--activity]
//        [--wrap JSON]
//
// --cpu pins the child (all its threads) to one processor; the relay and the shell run on
// --others (a taskset list), where the caller runs this driver too. --settle-seconds (0) waits
// that long after the app has joined before the corpus starts: the child captures no scrolled-off
// rows for up to 1.5 s after the app's size arrives, so a corpus started at once may pass with
// none kept. --payloads FILE: every payload of the timed pass that came deflated is written
// there inflated again (a little-endian u32 length before each), for timing zlib on them.
// --activity: once the corpus is through, with the app still connected, the child's
// CPU share and wake-ups over --idle-seconds of an idle agent, then over as long again while the
// agent redraws a status line ten times a second (idle_probe.mjs). --memory: once the corpus is
// through, the app leaves, the child idles for --idle-seconds (10) and its threads, /proc
// smaps_rollup and per-mapping smaps are read. --wrap:
// a JSON array of words the child's command line starts with (a profiler); the child is then
// stopped with SIGTERM at the end and waited for, so the profiler writes what it gathered.
// Prints one JSON line: {bytes, wall_seconds, child_cpu_seconds[, idle, status_line][, memory]}.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { FakeApp } from '../../testing/fake_app/index.mjs';
import { OscLinkScanner, parseLink } from '../../testing/fake_app/pairing.mjs';
import { agentScript, END_MARK, measureWindow, STATUS_MARK } from './idle_probe.mjs';

const COLS = 120;
const ROWS = 40;
const LONG_MS = 600000;

function parseArgs(argv) {
  const options = {
    cpu: null,
    others: null,
    settleSeconds: 0,
    idleSeconds: 10,
    memory: false,
    activity: false,
    wrap: null,
    payloads: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase());
    if (key === 'memory' || key === 'activity') options[key] = true;
    else options[key] = argv[++i];
  }
  for (const key of ['quillmox', 'relay', 'corpus']) {
    if (!options[key]) throw new Error(`missing --${key}`);
  }
  if (options.cpu !== null) options.cpu = Number(options.cpu);
  options.settleSeconds = Number(options.settleSeconds);
  options.idleSeconds = Number(options.idleSeconds);
  if (options.wrap !== null) options.wrap = JSON.parse(options.wrap);
  return options;
}

function pinnedCommand(cpus, command, args) {
  return cpus === null ? [command, args] : ['taskset', ['-c', String(cpus), command, ...args]];
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quillmox-live-'));
const children = [];
process.on('exit', () => {
  for (const child of children) if (child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(scratch, { recursive: true, force: true });
});

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    lines.once('line', (line) => {
      lines.close();
      resolve(line);
    });
    stream.once('end', () => reject(new Error('the relay ended before printing its port')));
  });
}

async function startRelay(program, cpus) {
  const [command, args] = pinnedCommand(cpus, program, []);
  const relay = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(relay);
  const port = Number(await firstLine(relay.stdout));
  relay.stdout.resume();
  return `ws://127.0.0.1:${port}`;
}

function startChild(options, relayUrl, others) {
  const project = path.join(scratch, 'project');
  const home = path.join(scratch, 'home');
  fs.mkdirSync(project, { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  const args = [
    '__relay-session',
    'tool',
    'agent',
    '--cmd',
    '/bin/sh',
    '--project',
    project,
    '--relay',
    relayUrl,
    '--',
    '-c',
    agentScript(path.resolve(options.corpus), others),
  ];
  const wrap = options.wrap ?? [];
  const [command, commandArgs] = wrap.length
    ? pinnedCommand(options.cpu, wrap[0], [...wrap.slice(1), options.quillmox, ...args])
    : pinnedCommand(options.cpu, options.quillmox, args);
  const child = spawn(command, commandArgs, {
    cwd: project,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_STATE_HOME: path.join(home, 'state'),
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  children.push(child);
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const scanner = new OscLinkScanner();
  const link = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      const found = scanner.feed(chunk);
      if (!found) return;
      child.stdout.off('data', onData);
      child.stdout.resume(); // drained from now on, unread
      resolve(parseLink(found));
    };
    child.stdout.on('data', onData);
    child.once('exit', (code) => reject(new Error(`the relay child ended (${code}): ${stderr}`)));
  });
  return { child, link };
}

// utime + stime of the whole process, threads that ended included, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // USER_HZ is 100 on Linux
}

const KIB_FIELDS = [
  'Rss',
  'Pss',
  'Shared_Clean',
  'Shared_Dirty',
  'Private_Clean',
  'Private_Dirty',
  'Anonymous',
  'Swap',
];

function kibFields(lines) {
  const out = {};
  for (const line of lines) {
    const m = /^(\w+):\s+(\d+) kB$/.exec(line);
    if (m && KIB_FIELDS.includes(m[1])) out[m[1]] = Number(m[2]);
  }
  return out;
}

// Each mapping of /proc/<pid>/smaps: its range, permissions, file offset, path and kB fields.
function smapsMappings(pid) {
  const mappings = [];
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) ([0-9a-f]+) \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      mappings.push({
        start: head[1],
        end: head[2],
        perms: head[3],
        offset: head[4],
        path: head[5] || '[anonymous]',
        lines: [],
      });
    } else if (mappings.length) {
      mappings[mappings.length - 1].lines.push(line);
    }
  }
  return mappings.map(({ lines, ...m }) => ({
    ...m,
    size_kib: (parseInt(m.end, 16) - parseInt(m.start, 16)) / 1024,
    ...kibFields(lines),
  }));
}

function memoryReport(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return {
    threads: Number(/^Threads:\s+(\d+)/m.exec(status)[1]),
    rollup: kibFields(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')),
    mappings: smapsMappings(pid),
  };
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const bytes = fs.statSync(options.corpus).size;
  const others = options.cpu === null ? null : options.others;
  const relayUrl = await startRelay(options.relay, others);
  const { child, link } = startChild(options, relayUrl, others);
  const payloads = [];
  let recording = false;
  const onDeflated = (payload) => {
    if (!recording || !options.payloads) return;
    const length = Buffer.alloc(4);
    length.writeUInt32LE(payload.length);
    payloads.push(length, Buffer.from(payload));
  };
  const app = new FakeApp(await link, { cols: COLS, rows: ROWS, onDeflated });
  await app.joinWhenReady({ timeoutMs: 30000 });
  await app.waitForMessage('resume_accepted_v2', undefined, { timeoutMs: 30000 });
  await app.waitForScreen('agent ready', { timeoutMs: 30000 });
  await new Promise((r) => setTimeout(r, options.settleSeconds * 1000));

  const cpuBefore = cpuSeconds(child.pid);
  const started = process.hrtime.bigint();
  recording = true;
  app.type('go\n');
  await app.waitForScreen(END_MARK, { timeoutMs: LONG_MS });
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  recording = false;
  if (options.payloads) fs.writeFileSync(options.payloads, Buffer.concat(payloads));
  const result = {
    bytes,
    wall_seconds: wall,
    child_cpu_seconds: cpuSeconds(child.pid) - cpuBefore,
  };
  if (app.violations.length) throw new Error(`the app saw: ${app.violations.join('; ')}`);

  if (options.activity) {
    // The app stays connected: an idle session, then one whose agent redraws a status line.
    result.idle = await measureWindow(child.pid, options.idleSeconds);
    app.type('go\n');
    await app.waitForScreen(STATUS_MARK, { timeoutMs: 30000 });
    result.status_line = await measureWindow(child.pid, options.idleSeconds);
  }
  await app.close();
  if (options.memory) {
    await new Promise((r) => setTimeout(r, options.idleSeconds * 1000));
    result.memory = memoryReport(child.pid);
  }
  if (options.wrap && child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  }
  return result;
}

// Exits only once the line is written: a pipe takes it asynchronously.
main().then(
  (result) => process.stdout.write(`${JSON.stringify(result)}\n`, () => process.exit(0)),
  (e) => {
    process.stderr.write(`live_session: ${e.stack ?? e.message}\n`);
    process.exit(1);
  },
);
