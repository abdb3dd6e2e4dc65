// A live mirrored session for the end-to-end tests: the relay, the child running the test agent,
// and the fake app joined, resumed and showing the agent's banner. Tests are skipped while the
// child still reports that the session engine is not built.
import fs from 'node:fs';
import path from 'node:path';
import { FakeApp } from '../fake_app/index.mjs';
import { programs, tempDir, waitUntil } from './harness.mjs';

export const skip =
  programs.quillmox && programs.relay
    ? false
    : 'QUILLMOX_EXECUTABLE or QUILLMOX_LOOPBACK_RELAY is not set';
// Cases that still fail intermittently when the engine runs slowed down by the sanitizers.
export const underSanitizers = /\/build\/asan\//.test(programs.quillmox ?? '');
export const NOT_BUILT = 'the relay session engine is not built yet';
export const BANNER = 'quillmox test agent ready';
export const AGENT_PROGRAM = '/usr/bin/python3';

// Reads a file that may not exist yet ('' then).
export const readOr = (file, encoding = 'utf8') =>
  fs.existsSync(file) ? fs.readFileSync(file, encoding) : '';

// The CLI's join frames as the relay logged them.
export const cliJoins = (relay) => relay.frames((f) => f.role === 'cli' && f.kind === 'join');

// Waits for a CLI join on a connection after `after` (a join event).
export const nextCliJoin = (relay, after, options = {}) =>
  relay.waitFor(
    (e) =>
      e.event === 'frame' &&
      e.role === 'cli' &&
      e.kind === 'join' &&
      e.connection > after.connection,
    { timeoutMs: 30000, what: 'a new CLI join', ...options },
  );

// The pids of a process's children, from /proc.
export function childPids(pid) {
  const pids = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`, { withFileTypes: true })) {
    const text = readOr(`/proc/${pid}/task/${task.name}/children`).trim();
    if (text) pids.push(...text.split(/\s+/).map(Number));
  }
  return pids;
}

// Starts the session and resolves with {relay, run, app, projectDir, agentLog, log()}, or null
// after `t.skip` when the engine is not built. Options:
//   cols, rows       the app's grid;  app: more FakeApp options
//   env              the child's environment additions;  pty: {cols, rows, sttyLog}
//   wrap             a command line put before the child (e.g. taskset)
//   kind             the tool name (session kind)
//   beforeJoin       async ({run, link, projectDir}) => {}, run once the link is out
export async function startSession(
  ctx,
  t,
  {
    cols = 100,
    rows = 30,
    app: appOptions = {},
    env = {},
    pty = null,
    wrap = null,
    kind = 'agent',
    agentArgs = [],
    projectDir = tempDir('quillmox-project-'),
    configDir = undefined,
    beforeJoin = null,
  } = {},
) {
  const relay = ctx.relay ?? (await ctx.startRelay());
  const agentLog = path.join(projectDir, 'agent-input.log');
  const args = [
    '__relay-session',
    'tool',
    kind,
    '--cmd',
    AGENT_PROGRAM,
    '--project',
    projectDir,
    '--relay',
    relay.url,
    '--',
    programs.agent,
    '--log',
    agentLog,
    ...agentArgs,
  ];
  const options = { projectDir, configDir, env, pty };
  const run = wrap
    ? ctx.startProgram(wrap[0], [...wrap.slice(1), programs.quillmox, ...args], options)
    : ctx.startProgram(programs.quillmox, args, options);
  const link = await run.waitForLink({ timeoutMs: 30000 });
  if (beforeJoin) await beforeJoin({ run, link, projectDir });
  const app = new FakeApp(link, { cols, rows, ...appOptions });
  ctx.cleanups.push(() => app.close());
  // Joined and resumed, or the child gone (the engine not built says so after the admission).
  const live = await Promise.race([
    app
      .joinWhenReady({ timeoutMs: 30000 })
      .then(() => app.waitForMessage('resume_accepted_v2', undefined, { timeoutMs: 30000 }))
      .then(() => true),
    run.exited.then(() => false),
  ]);
  const notBuilt = () => (run.stderr + run.stdoutText()).includes(NOT_BUILT);
  if (!live || notBuilt()) {
    await run.waitForExit({ timeoutMs: 30000 }).catch(() => {});
    if (notBuilt()) {
      t.skip(NOT_BUILT);
      return null;
    }
    throw new Error('the session did not become live');
  }
  const session = {
    relay,
    run,
    app,
    projectDir,
    agentLog,
    agentInput: () => readOr(agentLog, 'latin1'),
    cliLog: () => readOr(path.join(projectDir, '.quillmox', 'cli.log')),
    // The agent's process (the child's own child; under a wrapper or the pty runner, one further down).
    agentPid: () => findAgentPid(run.child.pid),
    waitForAgentInput: (text, options = {}) =>
      waitUntil(() => session.agentInput().includes(text), {
        timeoutMs: 30000,
        what: `the agent's input log holding ${JSON.stringify(text)}`,
        ...options,
      }),
    waitForCliLog: (text, options = {}) =>
      waitUntil(() => session.cliLog().includes(text), {
        timeoutMs: 30000,
        what: `cli.log holding ${JSON.stringify(text)}`,
        ...options,
      }),
  };
  await app.waitForScreen(BANNER, { timeoutMs: 30000 });
  return session;
}

// The python3 process running the test agent, below `pid`.
export function findAgentPid(pid) {
  const queue = [pid];
  while (queue.length) {
    const next = queue.shift();
    const cmdline = readOr(`/proc/${next}/cmdline`).split('\0');
    if (next !== pid && cmdline.includes(programs.agent)) return next;
    try {
      queue.push(...childPids(next));
    } catch {
      // gone meanwhile
    }
  }
  return null;
}
