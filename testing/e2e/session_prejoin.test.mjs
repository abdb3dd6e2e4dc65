// The child before the app is admitted: the command check, the relay's version gate in English and
// Chinese, health answers that do not stop it, a first connection that fails, and everything the
// relay can send while the child waits for the app. Each case has its own relay and project.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { linkFilePath } from '../fake_app/index.mjs';
import { closedPort, fileText, programs, tempDir, withSession } from './harness.mjs';

const skip =
  programs.quillmox && programs.relay
    ? false
    : 'QUILLMOX_EXECUTABLE or QUILLMOX_LOOPBACK_RELAY is not set';
const PROGRAM = '/usr/bin/python3';
const CASES_AT_ONCE = 4;

// LC_ALL and LC_MESSAGES unset, so LANG alone decides.
const LANGUAGES = {
  english: { LANG: 'C.UTF-8', LC_ALL: undefined, LC_MESSAGES: undefined },
  chinese: { LANG: 'zh_CN.UTF-8', LC_ALL: undefined, LC_MESSAGES: undefined },
};

const recordPath = (projectDir) => path.join(projectDir, '.quillmox', 'session_agent.json');

function startAgentChild(ctx, relayUrl, { program = PROGRAM, env = LANGUAGES.english } = {}) {
  const projectDir = tempDir('quillmox-project-');
  return ctx.startChild(
    [
      'tool',
      'agent',
      '--cmd',
      program,
      '--project',
      projectDir,
      '--relay',
      relayUrl,
      '--',
      programs.agent,
    ],
    { projectDir, env },
  );
}

// The run ends with exit 1 and exactly this error on standard error (a RegExp: its first line).
async function assertFails(run, expected) {
  const exit = await run.waitForExit({ timeoutMs: 30000 });
  assert.equal(exit.code, 1, `exit status; stderr: ${run.stderr}`);
  if (expected instanceof RegExp) assert.match(run.stderr, expected);
  else assert.equal(run.stderr, `relay session error: ${expected}\n`);
}

const upgrades = (relay) => relay.events.filter((e) => e.event === 'upgrade');
const joins = (relay) => relay.frames((f) => f.role === 'cli' && f.kind === 'join');
// The relay's log can lag behind the printed link on a loaded machine.
const firstJoin = (relay) =>
  relay.waitFor((e) => e.event === 'frame' && e.role === 'cli' && e.kind === 'join', {
    timeoutMs: 30000,
    what: 'the first join',
  });

// Runs the cases of a table as subtests, a few at a time.
async function table(t, cases, body) {
  const queue = [...cases];
  const worker = async () => {
    for (let c = queue.shift(); c; c = queue.shift()) {
      const item = c;
      await t.test(item.name, () => withSession((ctx) => body(ctx, item)));
    }
  };
  await Promise.all(Array.from({ length: CASES_AT_ONCE }, worker));
}

test('a blank program stops before any request', { skip }, () =>
  withSession(async (ctx) => {
    const relay = await ctx.startRelay();
    const run = startAgentChild(ctx, relay.url, { program: ' \t ' });
    await assertFails(run, 'target command cannot be empty');
    assert.deepEqual(
      relay.events.filter((e) => e.event !== 'done'),
      [],
      'no request reached the relay',
    );
    assert.equal(fs.existsSync(path.join(run.projectDir, '.quillmox')), false);
  }),
);

test(
  'version gate: the upgrade texts in English and Chinese, and no connection',
  { skip, concurrency: true },
  async (t) => {
    const version = '9.1.0';
    const gates = [
      {
        name: 'protocol 0',
        health: { status: 'ok', version, protocol_version: 0 },
        english: `Upgrade the relay server: ${version} (unsupported relay protocol 0)`,
        chinese: `请升级 relay server: ${version} (unsupported relay protocol 0)`,
      },
      {
        name: 'minimum 0.1.5',
        health: { status: 'ok', version, min_cli_version: '0.1.5' },
        english: `Upgrade quillmox CLI: quillmox CLI 0.1.4 requires at least 0.1.5 (server ${version})`,
        chinese: `请升级 quillmox CLI: quillmox CLI 0.1.4 requires at least 0.1.5 (server ${version})`,
      },
      {
        name: 'protocol 2 without a minimum',
        health: { status: 'ok', version, protocol_version: 2 },
        english: `Upgrade quillmox CLI: quillmox CLI 0.1.4 requires at least unknown (server ${version})`,
        chinese: `请升级 quillmox CLI: quillmox CLI 0.1.4 requires at least unknown (server ${version})`,
      },
    ];
    const cases = gates.flatMap((gate) =>
      Object.keys(LANGUAGES).map((language) => ({
        ...gate,
        language,
        name: `${gate.name}, ${language}`,
      })),
    );
    await table(t, cases, async (ctx, c) => {
      const relay = await ctx.startRelay();
      await relay.command(`health 200 ${JSON.stringify(c.health)}`);
      const run = startAgentChild(ctx, relay.url, { env: LANGUAGES[c.language] });
      await assertFails(run, c[c.language]);
      assert.deepEqual(
        relay.events.filter((e) => e.event === 'health').map((e) => e.path),
        ['/'],
      );
      assert.deepEqual(upgrades(relay), []);
      assert.equal(fs.existsSync(recordPath(run.projectDir)), false);
    });
  },
);

test(
  'a health answer that cannot be used lets the session go on',
  { skip, concurrency: true },
  async (t) => {
    const cases = [
      {
        name: 'status 404 with a refusing body',
        commands: ['health 404 {"status":"ok","version":"1.0.0","protocol_version":0}'],
      },
      { name: 'garbage', commands: ['health 200 {"status":'] },
      { name: 'no answer within 3 s', commands: ['health-stall on'] },
    ];
    await table(t, cases, async (ctx, c) => {
      const relay = await ctx.startRelay();
      for (const command of c.commands) await relay.command(command);
      const run = startAgentChild(ctx, relay.url, { env: LANGUAGES.chinese });
      const link = await run.waitForLink({ timeoutMs: 30000 });
      assert.equal(await fileText(linkFilePath(run.projectDir, 'agent')), link.text);
      await firstJoin(relay);
      assert.equal(joins(relay).length, 1);
      run.child.kill('SIGINT');
      await assertFails(run, 'cancelled by user');
    });
  },
);

test(
  'a first connection that fails ends the run and writes no record',
  { skip, concurrency: true },
  async (t) => {
    const failed = new RegExp(
      `^relay session error: initial relay connection failed; ${PROGRAM} was not started\\. ` +
        'Start or check the relay, then run quillmox again: .+\\n$',
    );
    const cases = [
      { name: 'no relay', url: async () => `ws://127.0.0.1:${await closedPort()}` },
      {
        name: 'a refused upgrade',
        url: async (ctx) => {
          const relay = await ctx.startRelay();
          await relay.command('upgrade refuse 403');
          return relay.url;
        },
      },
    ];
    await table(t, cases, async (ctx, c) => {
      const url = await c.url(ctx);
      const projectDir = tempDir('quillmox-project-');
      const older = Buffer.from('{"an older record": true}\n');
      fs.mkdirSync(path.join(projectDir, '.quillmox'));
      fs.writeFileSync(recordPath(projectDir), older, { mode: 0o600 });
      const run = ctx.startChild(
        [
          'tool',
          'agent',
          '--cmd',
          PROGRAM,
          '--project',
          projectDir,
          '--relay',
          url,
          '--',
          programs.agent,
        ],
        { projectDir },
      );
      await assertFails(run, failed);
      assert.deepEqual(
        fs.readFileSync(recordPath(projectDir)),
        older,
        'the older record, byte for byte',
      );
      assert.equal(fs.existsSync(linkFilePath(projectDir, 'agent')), false);
      assert.equal(run.scanner.links.length, 0, 'no link announced');
    });
  },
);

test(
  'frames while waiting for the app: refusals end the run with their text',
  { skip, concurrency: true },
  async (t) => {
    const cases = [
      {
        name: 'error rate_limited',
        command: 'error cli rate_limited slow down',
        text: 'relay rejected connection (rate_limited retryable): slow down',
      },
      {
        name: 'error room_expired',
        command: 'error cli room_expired room is gone',
        text: 'relay rejected connection (room_expired): room is gone',
      },
      {
        name: 'error with an unknown code',
        command: 'error cli brand_new_code odd one',
        text: 'relay rejected connection: odd one',
      },
      {
        name: 'error without a code',
        command: 'error cli - plain refusal',
        text: 'relay rejected connection: plain refusal',
      },
      {
        name: 'announcement of role cli',
        command: 'forge cli cli_role',
        text: 'expected app peer, got Cli',
      },
      {
        name: 'announcement without a salt',
        command: 'forge cli no_salt',
        text: /^relay session error: missing connection salt: .+\n$/,
      },
      {
        name: 'announcement with a bad proof',
        command: 'forge cli bad_proof',
        text: 'invalid pairing token proof',
      },
      {
        name: 'garbage binary',
        command: 'inject cli c1ffee',
        text: /^relay session error: failed to decode relay frame: .+\n$/,
      },
    ];
    await table(t, cases, async (ctx, c) => {
      const relay = await ctx.startRelay();
      const run = startAgentChild(ctx, relay.url);
      await run.waitForLink({ timeoutMs: 30000 });
      // The link follows the join's sending, not its admission: until the relay has admitted it,
      // "cli" names no connection and a command to it goes nowhere.
      await firstJoin(relay);
      await relay.command(c.command);
      await assertFails(run, c.text);
      assert.ok(fs.existsSync(recordPath(run.projectDir)), 'the saved record stays');
    });
  },
);

test('frames while waiting for the app: the rest is ignored', { skip }, () =>
  withSession(async (ctx) => {
    const relay = await ctx.startRelay();
    const run = startAgentChild(ctx, relay.url);
    await run.waitForLink({ timeoutMs: 30000 });
    await firstJoin(relay);
    for (const kind of [
      'join_accepted',
      'evicted',
      'ping',
      'pong',
      'ack',
      'peer_left_cli',
      'peer_left_app',
    ]) {
      await relay.command(`frame cli ${kind}`);
    }
    await relay.command('inject-text cli some text');
    // Still waiting on the same connection: a last refusal is what ends it.
    await relay.command('error cli - after the ignored frames');
    await assertFails(run, 'relay rejected connection: after the ignored frames');
    assert.equal(joins(relay).length, 1, 'no reconnect');
  }),
);

test(
  'a closure before the app joins: the same join after a 1 s pause, every time; SIGINT cancels',
  { skip },
  () =>
    withSession(async (ctx) => {
      const relay = await ctx.startRelay();
      const run = startAgentChild(ctx, relay.url);
      const link = await run.waitForLink({ timeoutMs: 30000 });
      const first = await firstJoin(relay);
      let previous = first;
      for (let closure = 1; closure <= 2; closure++) {
        const dropped = Date.now();
        await relay.command('drop cli');
        const again = await relay.waitFor(
          (e) =>
            e.event === 'frame' &&
            e.role === 'cli' &&
            e.kind === 'join' &&
            e.connection > previous.connection,
          { timeoutMs: 30000, what: `join ${closure + 1}` },
        );
        previous = again;
        // The pause is at least 1 s whatever the load; only a lower bound is checked.
        assert.ok(Date.now() - dropped >= 800, `reconnected after ${Date.now() - dropped} ms`);
        assert.equal(again.hex, first.hex, 'the same room, proofs and salt');
      }
      assert.equal(run.scanner.links.length, 1, 'the link is not announced again');
      assert.equal(await fileText(linkFilePath(run.projectDir, 'agent')), link.text);
      const log = fs.readFileSync(path.join(run.projectDir, '.quillmox', 'cli.log'), 'utf8');
      assert.equal(
        log.split(
          'relay transport closed before app joined; reconnecting and keeping pairing QR active',
        ).length - 1,
        2,
      );
      run.child.kill('SIGINT');
      await assertFails(run, 'cancelled by user');
    }),
);
