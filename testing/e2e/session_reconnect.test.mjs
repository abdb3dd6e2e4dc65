// A live session through the relay's failures: the CLI's socket dropped amid input (also while
// the agent reads nothing), the app rejoining with new keys, two phones taking the room from
// each other, and the relay reflecting the CLI's own frames back to it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  FakeApp,
  RoomTakeovers,
  appendCommand,
  commandRuns,
  exactlyOnceProblem,
} from '../fake_app/index.mjs';
import { programs, tempDir, waitUntil, withSession } from './harness.mjs';
import { cliJoins, nextCliJoin, readOr, skip, startSession } from './session.mjs';

const num = (value) => (typeof value === 'bigint' ? Number(value) : value);
const tick = (ms) => new Promise((r) => setTimeout(r, ms));

// The CLI's socket dropped amid input: with an agent that reads, and with one that reads nothing
// for 5 s while far more input arrives than its terminal holds. The reader must rejoin at once
// either way (it never waits for the agent), and every input reach the agent once, in order.
const dropCases = [
  {
    name: 'relay drop during 200 inputs: the same join at once, every input exactly once, the screens converge',
    count: 200,
    pad: 0,
    pauseMs: 0,
  },
  {
    name: 'an agent that does not read for 5 s across a relay drop: the child rejoins within the back-off, input resumes, nothing doubled',
    count: 100,
    pad: 500,
    pauseMs: 5000,
  },
];

for (const c of dropCases) {
  test(c.name, { skip }, (t) =>
    withSession(async (ctx) => {
      const s = await startSession(ctx, t);
      if (!s) return;
      const { relay, app } = s;
      const [firstJoin] = cliJoins(relay);
      let pauseEnds = Infinity;
      if (c.pauseMs) {
        app.type(`:pause ${c.pauseMs}\r`);
        await app.waitForScreen(`paused ${c.pauseMs}`);
        pauseEnds = Date.now() + c.pauseMs;
      }
      const tokens = Array.from({ length: c.count }, (_, i) => `${i + 1},${'.'.repeat(c.pad)}`);
      let reconnected = null;
      for (let i = 0; i < tokens.length; i++) {
        app.type(tokens[i]);
        if (i === 60) {
          const dropped = Date.now();
          await relay.command('drop cli');
          reconnected = nextCliJoin(relay, firstJoin).then((join) => ({
            join,
            ms: Date.now() - dropped,
            at: Date.now(),
          }));
        }
        await tick(5);
      }
      const { join, ms, at } = await reconnected;
      t.diagnostic(`the CLI joined again ${ms} ms after the drop`);
      assert.equal(join.hex, firstJoin.hex, 'the same join frame');
      if (c.pauseMs)
        assert.ok(
          at < pauseEnds,
          `rejoined ${ms} ms after the drop, while the agent still read nothing`,
        );
      await app.waitForAck(tokens.length, { timeoutMs: 60000 });
      const expected = (c.pauseMs ? `:pause ${c.pauseMs}\r` : '') + tokens.join('');
      await s.waitForAgentInput(expected);
      assert.equal(s.agentInput(), expected, 'each input written once, in order');
      const tail = tokens.at(-1);
      await app.waitFor(
        () =>
          app.screen
            .allLines()
            .join('')
            .includes(c.pauseMs ? tail : expected),
        { timeoutMs: 30000, what: 'the echo of every input' },
      );
      app.assertClean();
    }),
  );
}

test(
  'app rejoin with new keys: wait, syncing, paired; seq from 1; metadata again; input goes on',
  { skip },
  (t) =>
    withSession(async (ctx) => {
      const desktop = await ctx.startStateListener();
      const s = await startSession(ctx, t, { env: desktop.env });
      if (!s) return;
      const { app } = s;
      await desktop.waitFor((states) => states.at(-1) === 'paired', { what: 'paired' });
      app.type('before');
      await s.waitForAgentInput('before');

      await app.close();
      await desktop.waitFor((states) => states.at(-1) === 'wait', {
        what: 'wait after the app left',
      });
      // Joined but not yet resumed: syncing; the answer to the resume makes it paired.
      app.options.autoHandshake = false;
      await app.join({ newKeys: true });
      await desktop.waitFor((states) => states.at(-1) === 'syncing', {
        what: 'syncing after the new join',
      });
      app.options.autoHandshake = true;
      app.handshake();
      await desktop.waitFor((states) => states.at(-1) === 'paired', { what: 'paired again' });
      const states = desktop.states();
      assert.deepEqual(states.slice(states.lastIndexOf('wait')), ['wait', 'syncing', 'paired']);

      // The first app session's resume_accepted_v2 is already on record: wait for the new one's.
      await app.waitFor(
        () =>
          app.messages.some(
            (m) => m.session === app.appSessions && m.kind === 'resume_accepted_v2',
          ),
        { what: 'resume_accepted_v2 of the new app session', timeoutMs: 30000 },
      );
      const fresh = app.messages.filter((m) => m.session === app.appSessions);
      assert.equal(app.appSessions, 2);
      assert.equal(fresh[0].kind, 'cli_metadata');
      assert.equal(num(fresh[0].seq), 1, 'the CLI seq starts again at 1');
      app.type(' after');
      await app.waitForAck(2);
      await s.waitForAgentInput('before after');
      await app.waitForScreen('before after');
      assert.equal(s.agentInput(), 'before after');
      app.assertClean();
    }),
);

// Each phone's unacknowledged tail comes again with every takeover (its acknowledgements died
// with the socket it lost): what the shell already ran must be acknowledged, not run again.
test(
  'two phones evicting each other every 0-150 ms while typing into a shell: every command in the file exactly once',
  { skip },
  (t) =>
    withSession(async (ctx) => {
      const relay = await ctx.startRelay();
      const projectDir = tempDir('quillmox-project-');
      const file = path.join(projectDir, 'ran.txt');
      const run = ctx.startProgram(
        programs.quillmox,
        [
          '__relay-session',
          'shell',
          '--cmd',
          '/bin/sh',
          '--project',
          projectDir,
          '--relay',
          relay.url,
        ],
        { projectDir, env: { SHELL: '/bin/sh', PS1: '$ ', ENV: '' } },
      );
      const link = await run.waitForLink({ timeoutMs: 30000 });
      const phones = [];
      for (const letter of ['A', 'B']) {
        const phone = new FakeApp(link, { inputStreamId: `phone-${letter}-${process.pid}` });
        ctx.cleanups.push(() => phone.close());
        await phone.joinWhenReady({ intent: 'takeover', timeoutMs: 30000 });
        await phone.waitForScreen('$', { timeoutMs: 30000 });
        phones.push({ letter, phone, typed: 0 });
      }
      const takeovers = new RoomTakeovers(phones.map((p) => p.phone));
      takeovers.start();
      await takeovers.takeRoom(phones[0].phone); // A back evicts B, B back evicts A, and so on
      const end = Date.now() + 10000;
      while (Date.now() < end) {
        for (const p of phones) p.phone.type(appendCommand(p.letter, ++p.typed, file));
        await new Promise((r) => setTimeout(r, 100));
      }
      await takeovers.stop();
      t.diagnostic(
        `${takeovers.takeovers} takeovers, ${takeovers.failedJoins} joins evicted before the announcement`,
      );
      assert.ok(takeovers.takeovers >= 20, `only ${takeovers.takeovers} takeovers`);
      // Everything typed is acknowledged: once this marker ran, the shell has run everything before it.
      const last = phones.at(-1).phone;
      last.type(`echo END >> ${file}\r`);
      await waitUntil(() => readOr(file).includes('END'), {
        timeoutMs: 30000,
        what: 'the marker in the file',
      });
      const text = fs.readFileSync(file, 'utf8');
      const problems = phones
        .map((p) => exactlyOnceProblem(`phone ${p.letter}`, commandRuns(text, p.letter, p.typed)))
        .filter(Boolean);
      assert.deepEqual(problems, []);
      assert.doesNotMatch(
        readOr(path.join(projectDir, '.quillmox', 'cli.log')),
        /terminal input sequence gap/,
      );
    }),
);

test(
  'reflected frames: WARN lines, no heartbeat loop, a reconnect after the 8th',
  {
    skip,
  },
  (t) =>
    withSession(async (ctx) => {
      const s = await startSession(ctx, t, { app: { autoRenderAck: false } });
      if (!s) return;
      const { relay, app } = s;
      const [firstJoin] = cliJoins(relay);
      const cliDataFrames = () => relay.frames((f) => f.role === 'cli' && f.kind === 'data').length;
      await relay.command('reflect on');
      const before = cliDataFrames();
      app.heartbeat();
      // Output without further app frames: every frame the CLI sends comes back to it.
      app.type(':flood 200000\r');
      const join = await nextCliJoin(relay, firstJoin, { timeoutMs: 60000 });
      const sent = cliDataFrames() - before;
      await relay.command('reflect off');
      await s.waitForCliLog('secure input stream desynced; forcing transport reconnect');
      const log = s.cliLog();
      for (let n = 1; n <= 8; n++)
        assert.ok(log.includes(`skipping relay frame decode error (${n}): `), `WARN line ${n}`);
      assert.ok(
        log.indexOf('secure input stream desynced') >
          log.indexOf('skipping relay frame decode error (8)'),
        'the 8th reconnects',
      );
      assert.ok(!log.includes('skipping relay frame decode error (9)'));
      assert.ok(sent < 2000, `${sent} CLI frames while reflected: a heartbeat loop`);
      assert.equal(join.hex, firstJoin.hex);

      app.options.autoRenderAck = true;
      await app.waitForMessage('resume_accepted_v2', () => true);
      app.type('still here');
      await s.waitForAgentInput('still here');
      await app.waitForScreen('still here', { timeoutMs: 60000 });
      assert.equal(
        app.violations.filter((v) => !v.includes('cli_metadata')).length,
        0,
        app.violations.join('\n'),
      );
    }),
);
