// The happy path of one mirrored session: the built child runs the test agent, the fake app pairs
// and drives it. Skipped while the child still reports that the session engine is not built.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { FakeApp, linkFilePath } from '../fake_app/index.mjs';
import { programs, tempDir, withSession } from './harness.mjs';

const skip = programs.quillmox && programs.relay ? false : 'QUILLMOX_EXECUTABLE or QUILLMOX_LOOPBACK_RELAY is not set';
const NOT_BUILT = 'the relay session engine is not built yet';

async function waitUntil(condition, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('happy path: pairing files, metadata, banner, input exactly once, resize, workspace, exit code', { skip }, (t) => withSession(async (ctx) => {
  const relay = await ctx.startRelay();
  const projectDir = tempDir('quillmox-project-');
  const agentLog = path.join(projectDir, 'agent-input.log');
  const run = ctx.startChild(['tool', 'agent', '--cmd', '/usr/bin/python3', '--project', projectDir, '--relay', relay.url,
    '--', programs.agent, '--log', agentLog], { projectDir });
  const first = await Promise.race([run.waitForLink({ timeoutMs: 30000 }), run.exited.then(() => null)]);
  if (first === null && run.stderr.includes(NOT_BUILT)) {
    t.skip(NOT_BUILT);
    return;
  }
  const link = first ?? await run.waitForLink();

  const quillmoxDir = path.join(projectDir, '.quillmox');
  // The link reaches stdout just before its file is renamed into place.
  const linkFile = linkFilePath(projectDir, 'agent');
  await waitUntil(() => fs.existsSync(linkFile), 'the link file');
  assert.equal(fs.readFileSync(linkFile, 'utf8'), link.text);
  assert.equal(fs.statSync(path.join(quillmoxDir, 'session_agent.json')).mode & 0o777, 0o600);
  assert.match(fs.readFileSync(path.join(projectDir, '.gitignore'), 'utf8'), /^\.quillmox\/$/m);

  const app = new FakeApp(link, { cols: 100, rows: 30 });
  ctx.cleanups.push(() => app.close());
  await app.joinWhenReady();
  const resumed = await Promise.race([app.waitForMessage('resume_accepted_v2'), run.exited.then(() => null)]);
  if (resumed === null && run.stderr.includes(NOT_BUILT)) {
    t.skip(NOT_BUILT);
    return;
  }
  assert.equal(app.messages[0].kind, 'cli_metadata');
  const canonical = fs.realpathSync(projectDir);
  assert.equal(app.metadata.project_id, crypto.createHash('sha256').update(canonical).digest().subarray(0, 16).toString('hex'));
  await app.waitForScreen('quillmox test agent ready');

  app.type('a');
  app.type('b');
  app.sendInputRaw(2, 'b');                       // a duplicate: acknowledged, not written again
  await app.waitForAck(2);
  await app.waitFor(() => fs.existsSync(agentLog) && fs.readFileSync(agentLog, 'latin1') === 'ab', { what: 'the agent log' });

  const resizeSeq = app.resize(120, 40);
  await app.waitForMessage('resize_ack_v2', (ack) => Number(ack.resize_seq) === resizeSeq);
  await app.waitForScreen('size 120x40');

  const response = await app.workspaceRequest({ op: 'capabilities' });
  assert.ok(response.result, 'a workspace_response for the request');

  app.type(':exit 7\r');
  await app.waitFor(() => app.exit !== undefined, { what: 'process_exit' });
  assert.equal(app.exit, 7);
  assert.equal((await run.waitForExit({ timeoutMs: 30000 })).code, 0);
  app.assertClean();
}));
