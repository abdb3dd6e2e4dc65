// Local sessions of the built quillmox on its line host: a shell that takes input, resizes and
// ends, the events the page hears, and closing, which hangs the tool up first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, test } from 'node:test';
import path from 'node:path';
import { Desktop } from './desktop.mjs';
import { programs, tempDir } from './harness.mjs';

const started = [];

// A terminal's output ends as its child exits, a moment before the exit can be read: the code is
// then left out.
function assertExited(status, id, code) {
  if ('code' in status) assert.deepEqual(status, { id, state: 'exited', code });
  else assert.deepEqual(status, { id, state: 'exited' });
}
after(() => started.forEach((d) => d.kill()));

function desktop() {
  const d = Desktop.start({ env: { SHELL: '/bin/sh' } });
  started.push(d);
  return d;
}

test('a local shell session runs, takes input, resizes and ends with its code', async () => {
  const d = desktop();
  const created = await d.invoke('create_session', {
    opts: { id: '', tool: 'shell', project: d.home, relay: null, rows: 0, cols: 0 },
  });
  assert.deepEqual(created, { id: 's1', title: 'shell', mode: 'local', log_path: null });
  assert.equal(await d.invoke('write_session', { id: 's1', data: 'stty size; pwd\n' }), null);
  await d.waitOutput('s1', `1 1\r\n${fs.realpathSync(d.home)}\r\n`);
  assert.equal(await d.invoke('resize_session', { id: 's1', rows: 40, cols: 120 }), null);
  await d.invoke('write_session', { id: 's1', data: 'stty size; exit 5\n' });
  await d.waitOutput('s1', '40 120');
  assertExited(await d.waitEvent('session://status'), 's1', 5);
  assert.equal(await d.invoke('close_session', { id: 's1' }), null);
  await assert.rejects(d.invoke('write_session', { id: 's1', data: 'x' }), {
    message: 'unknown session s1',
  });
  assert.equal(fs.existsSync(`${d.home}/config/quillmox/recent.json`), false);
  const { code } = await d.close();
  assert.equal(code, 0, d.stderr);
});

test('closing a running session brings its status; the next id is s2', async () => {
  const d = desktop();
  const opts = { id: '', tool: 'shell', rows: 24, cols: 80 };
  assert.equal((await d.invoke('create_session', { opts })).id, 's1');
  assert.equal((await d.invoke('create_session', { opts })).id, 's2');
  await d.invoke('write_session', { id: 's2', data: 'echo two-$((1+1))\n' });
  await d.waitOutput('s2', 'two-2');
  assert.equal(await d.invoke('close_session', { id: 's1' }), null);
  // Hung up as a closed terminal's shell is: SIGHUP ends it.
  assertExited(await d.waitEvent('session://status', (p) => p.id === 's1'), 's1', 128 + 1);
  // The other session runs on.
  await d.invoke('write_session', { id: 's2', data: 'echo still-$((2+1))\n' });
  await d.waitOutput('s2', 'still-3');
  await assert.rejects(d.invoke('create_session', { opts: { ...opts, tool: 'aider' } }), {
    message: 'unknown tool `aider`',
  });
  const { code } = await d.close();
  assert.equal(code, 0, d.stderr);
});

test('closing a local session hangs its tool up first: a tool that traps it ends as it chooses', async () => {
  const d = desktop();
  const marker = path.join(tempDir('quillmox-hangup-'), 'hung-up');
  fs.mkdirSync(`${d.home}/config/quillmox`, { recursive: true });
  fs.writeFileSync(
    `${d.home}/config/quillmox/config.json`,
    JSON.stringify({
      tools: [
        { name: 'agent', cmd: '/usr/bin/python3', args: [programs.agent, '--on-hangup', marker] },
      ],
    }),
  );
  await d.invoke('create_session', {
    opts: { id: 'a', tool: 'agent', project: d.home, rows: 24, cols: 80 },
  });
  await d.waitOutput('a', 'size 80x24');
  assert.equal(await d.invoke('close_session', { id: 'a' }), null);
  // The test agent's own exit for a hang-up (testing/agent/test_agent.py).
  assertExited(await d.waitEvent('session://status', (p) => p.id === 'a'), 'a', 41);
  assert.equal(fs.readFileSync(marker, 'utf8'), 'hung up');
  const { code } = await d.close();
  assert.equal(code, 0, d.stderr);
});
