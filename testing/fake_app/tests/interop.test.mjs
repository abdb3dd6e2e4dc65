// The fake app against our C++ over the loopback relay program: relay_cli_probe joins as the
// CLI with our pairing, proofs and sealed frames; the app pairs from its output and drives it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import test from 'node:test';
import { programs, tempDir, withSession } from '../../e2e/harness.mjs';
import { FakeApp, linkFilePath } from '../index.mjs';

const skip =
  programs.relay && programs.cliProbe
    ? false
    : 'QUILLMOX_LOOPBACK_RELAY or QUILLMOX_CLI_PROBE is not set';
const probeSaid = (probe, line) => probe.waitForOutput(new RegExp(`^${line}$`, 'm'));
const countOf = (probe, line) =>
  probe
    .stdoutText()
    .split('\n')
    .filter((l) => l === line).length;

// A relay, the probe as the CLI and a joined app.
async function paired(ctx, appOptions = {}) {
  const relay = await ctx.startRelay();
  const projectDir = tempDir('quillmox-project-');
  const probe = ctx.startProgram(programs.cliProbe, [relay.url, projectDir], { projectDir });
  const link = await probe.waitForLink();
  const app = new FakeApp(link, { autoResize: false, ...appOptions });
  ctx.cleanups.push(() => app.close());
  await app.joinWhenReady();
  await probeSaid(probe, 'joined new');
  return { relay, probe, link, app };
}

test(
  'pairing from the OSC link, keys both ways, hello, resume and acknowledged input',
  { skip },
  () =>
    withSession(async (ctx) => {
      const { relay, probe, link, app } = await paired(ctx);
      assert.equal(
        fs.readFileSync(linkFilePath(probe.projectDir, 'shell'), 'utf8'),
        link.text,
        'the link file holds the OSC link',
      );
      await app.waitForMessage('hello_ack_v2');
      await app.waitForMessage('resume_accepted_v2');
      assert.equal(app.messages[0].kind, 'cli_metadata');
      assert.equal(app.metadata.project_path, probe.projectDir);
      assert.deepEqual(app.messagesOf('hello_ack_v2')[0].capabilities, app.options.capabilities);
      for (const key of ['a', 'b', 'c']) app.type(key);
      await app.waitForAck(3);
      assert.equal(app.input.outbox.size, 0);
      app.heartbeat();
      await app.waitForMessage('heartbeat');
      await probeSaid(probe, 'recv heartbeat');
      assert.equal(countOf(probe, 'recv input_event_v2'), 3);
      // The relay saw the app's join in the canonical form: 32-byte fields as arrays.
      const join = relay.frames((f) => f.role === 'app' && f.kind === 'join')[0];
      assert.match(join.hex, /6465766963655f7075626b6579dc0020/);
      app.assertClean();
    }),
);

test('a join with the 32-byte fields as bin is admitted the same', { skip }, () =>
  withSession(async (ctx) => {
    const { app } = await paired(ctx, { bin: true });
    await app.waitForMessage('resume_accepted_v2');
    app.type('x');
    await app.waitForAck(1);
    app.assertClean();
  }),
);

test('a rejoin with the same keys keeps the channels; new keys start afresh', { skip }, () =>
  withSession(async (ctx) => {
    const { probe, app } = await paired(ctx);
    await app.waitForMessage('resume_accepted_v2');
    app.type('1');
    await app.waitForAck(1);
    const seqBefore = app.channel.nextSendSeq;
    await app.rejoin();
    await probeSaid(probe, 'joined same');
    assert.ok(app.channel.nextSendSeq > seqBefore, 'the app seq goes on');
    app.type('2');
    await app.waitForAck(2);

    const metadataBefore = app.messagesOf('cli_metadata').length;
    await app.rejoin({ newKeys: true });
    await app.waitFor(() => countOf(probe, 'joined new') === 2, { what: 'a second new join' });
    await app.waitFor(() => app.messagesOf('cli_metadata').length === metadataBefore + 1, {
      what: 'cli_metadata again',
    });
    assert.equal(
      app.messages.findLast((m) => m.kind === 'cli_metadata').seq,
      1n,
      'the CLI seq restarts at 1',
    );
    app.type('3');
    await app.waitForAck(3);
    app.assertClean();
  }),
);

test('input the CLI never saw is resent from the last ack after a rejoin', { skip }, () =>
  withSession(async (ctx) => {
    const { relay, probe, app } = await paired(ctx);
    await app.waitForMessage('resume_accepted_v2');
    app.type('a');
    await app.waitForAck(1);
    await relay.command('stall app on');
    // The read already in flight takes one more message; after it the relay reads nothing.
    app.heartbeat();
    await probeSaid(probe, 'recv heartbeat');
    app.type('b');
    app.type('c');
    await app.rejoin({ hard: true, intent: 'takeover' });
    await app.waitForAck(3);
    assert.equal(countOf(probe, 'recv input_event_v2'), 3, 'each input reached the CLI once');
    app.assertClean();
  }),
);

test('reflected frames of its own direction are left unopened', { skip }, () =>
  withSession(async (ctx) => {
    const { relay, app } = await paired(ctx);
    await app.waitForMessage('resume_accepted_v2');
    await relay.command('reflect on');
    app.heartbeat();
    await app.waitFor(() => app.foreignFrames > 0, { what: 'a reflected frame' });
    app.type('r');
    await app.waitForAck(1);
    app.assertClean();
  }),
);

test('forged announcements are refused on both sides', { skip }, () =>
  withSession(async (ctx) => {
    const { relay, probe, app } = await paired(ctx);
    await relay.command('forge cli cli_role');
    await relay.command('forge cli no_salt');
    await relay.command('forge cli bad_proof');
    await probeSaid(probe, 'refused expected app peer, got Cli');
    await probe.waitForOutput(/^refused missing connection salt: /m);
    await probeSaid(probe, 'refused invalid pairing token proof');
    await relay.command('forge app bad_proof');
    await relay.command('forge app cli_role');
    await app.waitFor(() => app.violations.length === 2, { what: 'the forged announcements' });
    assert.match(app.violations[0], /expected cli peer, got app/);
    assert.match(app.violations[1], /the CLI's key differs from the link's/);
  }),
);

test('the app records relay error frames with known and unknown codes', { skip }, () =>
  withSession(async (ctx) => {
    const { relay, app } = await paired(ctx);
    await relay.command('error app rate_limited slow down');
    await relay.command('error app no_such_code odd');
    await relay.command('error app - bare');
    await app.waitFor(() => app.relayFrames.filter((f) => f.error).length === 3, {
      what: 'three error frames',
    });
    assert.deepEqual(
      app.relayFrames.filter((f) => f.error).map((f) => [f.error.code, f.error.message]),
      [
        ['rate_limited', 'slow down'],
        ['no_such_code', 'odd'],
        [undefined, 'bare'],
      ],
    );
  }),
);
