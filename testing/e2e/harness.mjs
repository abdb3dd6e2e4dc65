// What every end-to-end test needs: the loopback relay program on 127.0.0.1:0 with its frame and
// connection log, the child (or any program) with a project and config directory of its own and
// its output drained, temporary directories, and the evidence printed when a test fails:
// standard error, the tail of standard output and the project's .quillmox/cli.log.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { OscLinkScanner, parseLink } from '../fake_app/pairing.mjs';

// Paths of the built programs, handed over by ctest.
export const programs = {
  relay: process.env.QUILLMOX_LOOPBACK_RELAY,
  quillmox: process.env.QUILLMOX_EXECUTABLE,
  cliProbe: process.env.QUILLMOX_CLI_PROBE,
  printVectors: process.env.QUILLMOX_PRINT_VECTORS,
  agent: path.resolve(path.dirname(new URL(import.meta.url).pathname), '../agent/test_agent.py'),
  ptyRun: path.resolve(path.dirname(new URL(import.meta.url).pathname), 'pty_run.py'),
};

const TAIL_BYTES = 8192;

// Every temporary directory made here is removed when the process ends.
const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir(prefix = 'quillmox-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// Resolves when `ready()` gives a value, polled on `emitter`'s `event` and a slow timer.
function waitOn(emitter, event, ready, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const value = ready();
      if (value) {
        done();
        resolve(value);
      }
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`));
    }, timeoutMs);
    const poll = setInterval(check, 200);
    const done = () => {
      clearTimeout(timer);
      clearInterval(poll);
      emitter.off(event, check);
    };
    emitter.on(event, check);
    check();
  });
}

// Resolves with the first truthy value of `ready()`, polled; for what no event announces (files).
export async function waitUntil(
  ready,
  { timeoutMs = 20000, what = 'condition', everyMs = 50 } = {},
) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = ready();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

// The text of a file once it exists and is not empty.
export const fileText = (file, options = {}) =>
  waitUntil(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8'), { what: file, ...options });

// The loopback relay program. `events` holds its log, each line parsed; `command` sends a control
// line and resolves when the relay has taken it.
export async function startRelay({ args = [] } = {}) {
  if (!programs.relay) throw new Error('QUILLMOX_LOOPBACK_RELAY is not set');
  const child = spawn(programs.relay, ['--events', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  const relay = { child, events: [], stderr: '', port: 0 };
  child.stderr.on('data', (d) => {
    relay.stderr += d;
  });
  const lines = readline.createInterface({ input: child.stdout });
  const feed = new EventEmitter();
  relay.feed = feed;
  lines.on('line', (line) => {
    if (!relay.port) {
      relay.port = Number(line);
      feed.emit('event');
      return;
    }
    try {
      relay.events.push(JSON.parse(line));
    } catch {
      relay.events.push({ event: 'unparsed', line });
    }
    feed.emit('event');
  });
  const exited = new Promise((resolve) =>
    child.on('exit', (code, signal) => resolve({ code, signal })),
  );
  await waitOn(feed, 'event', () => relay.port, 20000, 'the relay port');
  relay.url = `ws://127.0.0.1:${relay.port}`;
  relay.httpUrl = `http://127.0.0.1:${relay.port}`;
  let commands = 0;
  relay.command = async (line) => {
    commands += 1;
    const wanted = commands;
    child.stdin.write(`${line}\n`);
    const done = await waitOn(
      feed,
      'event',
      () => relay.events.filter((e) => e.event === 'done')[wanted - 1],
      20000,
      `relay command ${line}`,
    );
    if (!done.ok) throw new Error(`relay refused ${line}: ${relay.stderr}`);
  };
  relay.waitFor = (predicate, { timeoutMs = 20000, what = 'relay event' } = {}) =>
    waitOn(feed, 'event', () => relay.events.find(predicate), timeoutMs, what);
  relay.frames = (predicate = () => true) =>
    relay.events.filter((e) => e.event === 'frame' && predicate(e));
  relay.stop = async () => {
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  };
  return relay;
}

// A program under test with its own project and config directories. Its standard output is drained
// all the time (kept whole, so OSC sequences and the last screen can be checked) and scanned for
// the pairing link. `pty: {cols, rows, sttyLog}` runs it in a pseudo-terminal of its own (its
// standard error then joins standard output).
export function startProgram(
  command,
  args,
  {
    env = {},
    projectDir = tempDir('quillmox-project-'),
    configDir = tempDir('quillmox-config-'),
    cwd = projectDir,
    stdin = 'pipe',
    pty = null,
  } = {},
) {
  if (pty) {
    const wrapper = ['--cols', String(pty.cols ?? 80), '--rows', String(pty.rows ?? 24)];
    if (pty.sttyLog) wrapper.push('--stty-log', pty.sttyLog);
    [command, args] = ['/usr/bin/python3', [programs.ptyRun, ...wrapper, '--', command, ...args]];
  }
  const scanner = new OscLinkScanner();
  const feed = new EventEmitter();
  const child = spawn(command, args, {
    cwd,
    env: { ...process.env, XDG_CONFIG_HOME: configDir, HOME: configDir, ...env },
    stdio: [stdin, 'pipe', 'pipe'],
  });
  const run = {
    child,
    projectDir,
    configDir,
    stdout: Buffer.alloc(0),
    stderr: '',
    exit: null,
    feed,
    scanner,
  };
  child.stdout.on('data', (chunk) => {
    run.stdout = Buffer.concat([run.stdout, chunk]);
    scanner.feed(chunk);
    feed.emit('output');
  });
  child.stderr.on('data', (chunk) => {
    run.stderr += chunk;
    feed.emit('output');
  });
  // The exit counts once the output pipes are drained too ('close'), or 5 s after it when
  // something the program left behind still holds them open.
  run.exited = new Promise((resolve) => {
    const ended = (exit) => {
      run.exit ??= exit;
      feed.emit('output');
      resolve(run.exit);
    };
    let closed = false;
    child.on('close', () => {
      closed = true;
    });
    child.on('exit', (code, signal) => {
      if (closed) {
        ended({ code, signal });
        return;
      }
      const timer = setTimeout(() => ended({ code, signal }), 5000);
      child.on('close', () => {
        clearTimeout(timer);
        ended({ code, signal });
      });
    });
    child.on('error', (error) => ended({ error: error.message }));
  });
  run.stdoutText = () => run.stdout.toString('utf8');
  run.waitForOutput = (pattern, { timeoutMs = 20000 } = {}) =>
    waitOn(
      feed,
      'output',
      () =>
        typeof pattern === 'string'
          ? run.stdoutText().includes(pattern)
          : pattern.test(run.stdoutText()),
      timeoutMs,
      `output ${pattern}`,
    );
  run.waitForStderr = (pattern, { timeoutMs = 20000 } = {}) =>
    waitOn(
      feed,
      'output',
      () => (typeof pattern === 'string' ? run.stderr.includes(pattern) : pattern.test(run.stderr)),
      timeoutMs,
      `standard error ${pattern}`,
    );
  run.waitForLink = async ({ timeoutMs = 20000 } = {}) =>
    parseLink(await waitOn(feed, 'output', () => scanner.links[0], timeoutMs, 'the pairing link'));
  run.waitForExit = ({ timeoutMs = 20000 } = {}) =>
    waitOn(feed, 'output', () => run.exit, timeoutMs, 'the program to exit');
  run.kill = async (signal = 'SIGTERM') => {
    if (run.exit) return run.exit;
    if (run.child.pid === undefined) return run.exited;
    child.kill(signal);
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    const exit = await run.exited;
    clearTimeout(timer);
    return exit;
  };
  return run;
}

// The child under test: `quillmox __relay-session ...`.
export function startChild(args, options = {}) {
  if (!programs.quillmox) throw new Error('QUILLMOX_EXECUTABLE is not set');
  return startProgram(programs.quillmox, ['__relay-session', ...args], options);
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The desktop's relay-state listener: every line the child sends, parsed, in `lines`; `states()`
// the state names in order. `env` is what the child needs to report to it.
export async function startStateListener() {
  const token = `state-${process.pid}-${Date.now()}`;
  const feed = new EventEmitter();
  const listener = { lines: [], sockets: new Set(), feed };
  const server = net.createServer((socket) => {
    listener.sockets.add(socket);
    socket.on('close', () => listener.sockets.delete(socket));
    socket.on('error', () => {});
    readline.createInterface({ input: socket }).on('line', (line) => {
      try {
        listener.lines.push(JSON.parse(line));
      } catch {
        listener.lines.push({ unparsed: line });
      }
      feed.emit('line');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  listener.env = {
    QUILLMOX_GUI_STATE_ADDR: `127.0.0.1:${server.address().port}`,
    QUILLMOX_GUI_STATE_TOKEN: token,
  };
  listener.states = () =>
    listener.lines.filter((l) => l.token === token).map((l) => l.snapshot?.state);
  listener.waitFor = (ready, { timeoutMs = 20000, what = 'relay state' } = {}) =>
    waitOn(feed, 'line', () => ready(listener.states()), timeoutMs, what);
  listener.stop = async () => {
    for (const socket of listener.sockets) socket.destroy();
    await new Promise((resolve) => server.close(resolve));
  };
  return listener;
}

export function evidence(run) {
  const out = [];
  out.push(`--- exit: ${JSON.stringify(run.exit)}`);
  out.push(`--- stderr:\n${run.stderr}`);
  const tail = run.stdout.subarray(Math.max(0, run.stdout.length - TAIL_BYTES));
  out.push(`--- stdout (last ${tail.length} bytes):\n${JSON.stringify(tail.toString('utf8'))}`);
  const log = path.join(run.projectDir, '.quillmox', 'cli.log');
  out.push(`--- ${log}:\n${fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '(none)'}`);
  return out.join('\n');
}

// Runs `body(ctx)` with a relay and cleans up everything it started; on failure prints the
// evidence of every program started through `ctx.start*` and the relay's stderr.
export async function withSession(body) {
  const started = [];
  const ctx = {
    relay: null,
    async startRelay(options) {
      ctx.relay = await startRelay(options);
      return ctx.relay;
    },
    startChild(args, options) {
      const run = startChild(args, options);
      started.push(run);
      return run;
    },
    startProgram(command, args, options) {
      const run = startProgram(command, args, options);
      started.push(run);
      return run;
    },
    async startStateListener() {
      const listener = await startStateListener();
      ctx.cleanups.push(() => listener.stop());
      return listener;
    },
    cleanups: [],
  };
  try {
    await body(ctx);
  } catch (e) {
    for (const run of started) process.stderr.write(`${evidence(run)}\n`);
    if (ctx.relay) process.stderr.write(`--- relay stderr:\n${ctx.relay.stderr}\n`);
    throw e;
  } finally {
    for (const cleanup of ctx.cleanups.reverse()) await cleanup();
    for (const run of started) await run.kill();
    if (ctx.relay) await ctx.relay.stop();
  }
}
