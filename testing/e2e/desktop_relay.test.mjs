// Relay sessions of the built quillmox on its line host, end to end: the desktop starts itself as
// the relay child running the test agent (a custom tool), the loopback relay carries the session
// and the fake app pairs with the link the desktop announces. Closing the session, and the
// desktop's end, whether it is killed or ends normally, hang the agent up first: the app hears
// the exit it chose, then the child and the agent are gone.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { FakeApp, linkFilePath, parseLink } from '../fake_app/index.mjs';
import { Desktop } from './desktop.mjs';
import { programs, startRelay, tempDir, waitUntil } from './harness.mjs';
import { BANNER, childPids, findAgentPid, readOr } from './session.mjs';

// The exit the test agent chooses when it is hung up (testing/agent/test_agent.py).
const HANGUP_EXIT = 41;

const skip =
  programs.quillmox && programs.relay
    ? false
    : 'QUILLMOX_EXECUTABLE or QUILLMOX_LOOPBACK_RELAY is not set';

// Gone, or a zombie nobody but init will reap.
function ended(pid) {
  const stat = readOr(`/proc/${pid}/stat`);
  return !stat || stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
}

const waitEnded = (pids, what) => waitUntil(() => pids.every(ended), { timeoutMs: 15000, what });

// The relay child among the desktop's children.
function relayChildPid(desktop) {
  return childPids(desktop.child.pid).find((pid) =>
    readOr(`/proc/${pid}/cmdline`).split('\0').includes('__relay-session'),
  );
}

// A desktop with the test agent configured as the custom tool "agent", a relay, a project, and
// the evidence printed when the body fails.
async function withDesktopAndRelay(body) {
  const relay = await startRelay();
  const desktop = Desktop.start({ env: { SHELL: '/bin/sh' } });
  const projectDir = tempDir('quillmox-project-');
  const agentLog = path.join(projectDir, 'agent-input.log');
  // Outside the project: the test agent writes it when it is hung up.
  const hangupMarker = path.join(tempDir('quillmox-hangup-'), 'hung-up');
  fs.mkdirSync(`${desktop.home}/config/quillmox`, { recursive: true });
  fs.writeFileSync(
    `${desktop.home}/config/quillmox/config.json`,
    JSON.stringify({
      tools: [
        {
          name: 'agent',
          cmd: '/usr/bin/python3',
          args: [programs.agent, '--log', agentLog, '--on-hangup', hangupMarker],
        },
      ],
    }),
  );
  const cleanups = [];
  const ctx = {
    relay,
    desktop,
    projectDir,
    agentLog,
    hangupMarker,
    cleanups,
    agentInput: () => readOr(agentLog, 'latin1'),
    create: (id = '') =>
      desktop.invoke('create_session', {
        opts: {
          id,
          tool: 'agent',
          project: projectDir,
          relay: ` ${relay.url} `,
          rows: 30,
          cols: 100,
        },
      }),
    // The fake app joined with the link the desktop announced for the session, showing the
    // agent's banner (the agent starts once an app is admitted).
    pair: async (id) => {
      const { url } = await desktop.waitEvent('session://pairing', (p) => p.id === id, {
        timeoutMs: 30000,
      });
      const app = new FakeApp(parseLink(url), { cols: 100, rows: 30 });
      cleanups.push(() => app.close());
      await app.joinWhenReady({ timeoutMs: 30000 });
      await app.waitForMessage('resume_accepted_v2', undefined, { timeoutMs: 30000 });
      await app.waitForScreen(BANNER, { timeoutMs: 30000 });
      return app;
    },
    // The relay child and the agent below it, once both run.
    processes: async () => {
      const child = await waitUntil(() => relayChildPid(desktop), {
        timeoutMs: 30000,
        what: 'the relay child',
      });
      const agent = await waitUntil(() => findAgentPid(child), {
        timeoutMs: 30000,
        what: 'the agent',
      });
      return { child, agent };
    },
  };
  try {
    await body(ctx);
  } catch (e) {
    process.stderr.write(`--- desktop stderr:\n${desktop.stderr}\n`);
    process.stderr.write(
      `--- cli.log:\n${readOr(path.join(projectDir, '.quillmox', 'cli.log'))}\n`,
    );
    process.stderr.write(`--- relay stderr:\n${relay.stderr}\n`);
    throw e;
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
    desktop.kill();
    await relay.stop();
  }
}

test(
  'a relay session from the desktop: pairing, relay state, input both ways, resize, project terminal, close',
  { skip },
  () =>
    withDesktopAndRelay(
      async ({
        relay,
        desktop: d,
        projectDir,
        agentLog,
        hangupMarker,
        agentInput,
        create,
        pair,
        processes,
      }) => {
        assert.deepEqual(await create(), {
          id: 's1',
          title: 'agent',
          mode: 'relay',
          log_path: path.join(projectDir, '.quillmox', 'cli.log'),
        });

        // The link from the child's output and the one from the file it wrote, where the desktop watches.
        const pairings = await waitUntil(
          () => {
            const found = d.events.filter(
              (e) => e.event === 'session://pairing' && e.payload.id === 's1',
            );
            return found.length >= 2 && found;
          },
          { timeoutMs: 30000, what: 'both pairing events' },
        );
        assert.equal(pairings[0].payload.url, pairings[1].payload.url);
        assert.equal(readOr(linkFilePath(projectDir, 'agent', 's1')), pairings[0].payload.url);
        assert.equal(parseLink(pairings[0].payload.url).relay, relay.url);
        const app = await pair('s1');

        const paired = await d.waitEvent(
          'session://relay',
          (p) => p.id === 's1' && p.state === 'paired',
          { timeoutMs: 30000 },
        );
        const revisions = d.events
          .filter((e) => e.event === 'session://relay')
          .map((e) => e.payload.revision);
        assert.deepEqual(
          revisions,
          [...revisions].sort((a, b) => a - b),
          'revisions only rise',
        );
        const last = d.events.filter((e) => e.event === 'session://relay').at(-1).payload;
        assert.equal(last.revision, paired.revision);
        assert.deepEqual(await d.invoke('get_relay_state', { id: 's1' }), last);

        // The app's keys reach the agent, whose echo comes back to the page.
        app.type('k7q');
        await waitUntil(() => agentInput().includes('k7q'), {
          what: 'the app keys in the agent log',
        });
        await d.waitOutput('s1', 'k7q');
        // The page's input reaches the agent and the app's screen.
        assert.equal(await d.invoke('write_session', { id: 's1', data: 'w3z' }), null);
        await waitUntil(() => agentInput().includes('k7qw3z'), {
          what: 'the page input in the agent log',
        });
        await app.waitForScreen('w3z', { timeoutMs: 20000 });

        // The desktop's child, every channel of the bridge on and the session running: at most 8
        // threads beside the blocking pool's, whose workers come and go with the work.
        const { child: relayChild } = await processes();
        const threadNames = fs
          .readdirSync(`/proc/${relayChild}/task`)
          .map((tid) => readOr(`/proc/${relayChild}/task/${tid}/comm`).trim());
        const ownThreads = threadNames.filter((name) => name !== 'qm-blocking');
        assert.ok(
          ownThreads.length <= 8,
          `${ownThreads.length} threads: ${threadNames.join(', ')}`,
        );

        assert.equal(await d.invoke('resize_session', { id: 's1', rows: 40, cols: 120 }), null);
        assert.equal(
          fs.readFileSync(path.join(projectDir, '.quillmox', 'gui-resize-agent-s1.txt'), 'utf8'),
          '120 40',
        );

        // The project terminal: the stand-in workspace service starts no shell.
        await d.waitEvent(
          'session://workspace-terminal',
          (p) => p.id === 's1' && p.kind === 'ready',
          { timeoutMs: 30000 },
        );
        const snapshot = await d.invoke('attach_workspace_terminal', { id: 's1' });
        assert.equal(snapshot.available, true);
        assert.equal(snapshot.shell_id, null);

        // Closing hangs the agent up as a closed terminal would; the app hears the exit it chose, and
        // the session's link and resize files go while its pairing record stays.
        const { child, agent } = await processes();
        const state = (name) => path.join(projectDir, '.quillmox', name);
        assert.ok(fs.existsSync(state('session_agent.json')));
        assert.equal(await d.invoke('close_session', { id: 's1' }), null);
        assert.equal(
          (await app.waitForMessage('process_exit', undefined, { timeoutMs: 20000 })).code,
          HANGUP_EXIT,
        );
        const status = await d.waitEvent('session://status', (p) => p.id === 's1');
        assert.equal(status.state, 'exited');
        await waitEnded([child, agent], 'the relay child and the agent to end');
        assert.equal(readOr(hangupMarker), 'hung up');
        assert.ok(fs.existsSync(agentLog));
        assert.ok(!fs.existsSync(linkFilePath(projectDir, 'agent', 's1')), 'the link file is gone');
        assert.ok(!fs.existsSync(state('gui-resize-agent-s1.txt')), 'the resize file is gone');
        assert.ok(fs.existsSync(state('session_agent.json')), 'the pairing record stays');
        const { code } = await d.close();
        assert.equal(code, 0, d.stderr);
      },
    ),
);

const desktopEnds = [
  {
    name: 'killed',
    end: (d) => {
      d.kill();
      return d.exited;
    },
  },
  {
    name: 'ending normally (its input closed, exit 0)',
    end: async (d) => assert.equal((await d.close()).code, 0, d.stderr),
  },
];

for (const c of desktopEnds) {
  test(
    `the desktop ${c.name} takes its relay child and the agent along, hung up and heard by the app`,
    { skip },
    () =>
      withDesktopAndRelay(async ({ desktop: d, hangupMarker, create, pair, processes }) => {
        assert.equal((await create('w')).mode, 'relay');
        const app = await pair('w');
        const { child, agent } = await processes();
        await c.end(d);
        assert.equal(
          (await app.waitForMessage('process_exit', undefined, { timeoutMs: 20000 })).code,
          HANGUP_EXIT,
        );
        await waitEnded([child, agent], 'the relay child and the agent to end');
        assert.equal(readOr(hangupMarker), 'hung up');
      }),
  );
}
