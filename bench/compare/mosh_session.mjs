// The reference for the relay child's idle cost: mosh-server running the same agent script as
// live_session.mjs over loopback, its client connected through a pseudo-terminal,
// measured the same way (idle_probe.mjs): the corpus, then an idle window with the client
// connected, then a window of a status line redrawn ten times a second.
//
//   node mosh_session.mjs --corpus FILE [--cpu N --others LIST] [--idle-seconds S]
//
// --cpu pins mosh-server to one processor; the client and the agent run on --others. Prints one
// JSON line: {bytes, idle, status_line}.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { agentScript, END_MARK, measureWindow, STATUS_MARK } from './idle_probe.mjs';

const HERE = path.dirname(new URL(import.meta.url).pathname);
const { Terminal } = createRequire(import.meta.url)('@xterm/headless');

function parseArgs(argv) {
  const options = { cpu: null, others: null, idleSeconds: 60 };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase());
    options[key] = argv[++i];
  }
  if (!options.corpus) throw new Error('missing --corpus');
  options.idleSeconds = Number(options.idleSeconds);
  return options;
}

const env = { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', TERM: 'xterm-256color' };

// mosh-server detaches: its connect line gives the port and key, its detach line the pid.
function startServer(options) {
  const pin = options.cpu === null ? [] : ['taskset', '-c', String(options.cpu)];
  const others = options.cpu === null ? null : options.others;
  const command = [
    ...pin,
    'mosh-server',
    'new',
    '-s',
    '-c',
    '256',
    '-i',
    '127.0.0.1',
    '--',
    '/bin/sh',
    '-c',
    agentScript(path.resolve(options.corpus), others),
  ];
  const done = spawnSync(command[0], command.slice(1), { env, encoding: 'utf8' });
  const connect = /MOSH CONNECT (\d+) (\S+)/.exec(done.stdout);
  const detached = /detached, pid = (\d+)/.exec(done.stderr);
  if (!connect || !detached) throw new Error(`mosh-server did not start: ${done.stderr}`);
  return { port: connect[1], key: connect[2], pid: Number(detached[1]) };
}

// The client on a 120 x 40 pseudo-terminal (testing/e2e/pty_run.py); what it draws goes through a headless
// terminal, whose screen is what the waits read (mosh draws only what changed).
function startClient(server, others) {
  const pin = others === null ? [] : ['taskset', '-c', others];
  const command = [
    ...pin,
    'python3',
    path.join(HERE, '..', '..', 'testing', 'e2e', 'pty_run.py'),
    '--cols',
    '120',
    '--rows',
    '40',
    '--',
    'mosh-client',
    '127.0.0.1',
    server.port,
  ];
  const client = spawn(command[0], command.slice(1), {
    env: { ...env, MOSH_KEY: server.key },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const term = new Terminal({ cols: 120, rows: 40, allowProposedApi: true, logLevel: 'off' });
  const screen = () => {
    const buffer = term.buffer.active;
    const lines = [];
    for (let i = 0; i < term.rows; i++)
      lines.push(buffer.getLine(buffer.baseY + i)?.translateToString(true));
    return lines.join('\n');
  };
  const waiters = [];
  client.stdout.on('data', (chunk) => {
    term.write(chunk, () => {
      const text = screen();
      for (const w of waiters.splice(0)) if (!w(text)) waiters.push(w);
    });
  });
  const waitFor = (text, timeoutMs) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`the client never showed ${text}`)),
        timeoutMs,
      );
      const check = (s) => {
        if (!s.includes(text)) return false;
        clearTimeout(timer);
        resolve();
        return true;
      };
      if (!check(screen())) waiters.push(check);
    });
  return { client, waitFor, type: (text) => client.stdin.write(text) };
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const server = startServer(options);
  const { client, waitFor, type } = startClient(
    server,
    options.cpu === null ? null : options.others,
  );
  try {
    await waitFor('agent ready', 30000);
    type('go\n');
    await waitFor(END_MARK, 600000);
    const result = { bytes: fs.statSync(options.corpus).size };
    result.idle = await measureWindow(server.pid, options.idleSeconds);
    type('go\n');
    await waitFor(STATUS_MARK, 30000);
    result.status_line = await measureWindow(server.pid, options.idleSeconds);
    return result;
  } finally {
    client.kill('SIGKILL');
    try {
      process.kill(server.pid, 'SIGKILL');
    } catch {
      /* already gone */
    }
  }
}

main().then(
  (result) => process.stdout.write(`${JSON.stringify(result)}\n`, () => process.exit(0)),
  (e) => {
    process.stderr.write(`mosh_session: ${e.stack ?? e.message}\n`);
    process.exit(1);
  },
);
