// The built quillmox on its line host: calls, refusals, unreadable lines and the end of input.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { after, test } from 'node:test';
import { programs, tempDir } from './harness.mjs';
import { Desktop } from './desktop.mjs';

const started = [];
after(() => started.forEach((d) => d.kill()));

function desktop() {
  const d = Desktop.start();
  started.push(d);
  return d;
}

test("commands answer over standard input: unknown, missing key, a body's error, bytes", async () => {
  const d = desktop();
  await assert.rejects(d.invoke('nope'), { message: 'Command nope not found' });
  await assert.rejects(d.invoke('render_qr', {}), {
    message:
      'invalid args `data` for command `render_qr`: command render_qr missing required key data',
  });
  assert.match(await d.invoke('render_qr', { data: 'x' }), /^<\?xml .*<\/svg>$/);
  await assert.rejects(d.invoke('git_list_refs', { project: '/nonexistent-qm' }), {
    message: 'No such file or directory (os error 2)',
  });
  await assert.rejects(d.invoke('git_list_refs', {}, { bytes: [1, 2] }), {
    message:
      'invalid args `project` for command `git_list_refs`: command git_list_refs expected a ' +
      'value for key project but the IPC call used a bytes payload',
  });
  const { code } = await d.close();
  assert.equal(code, 0, d.stderr);
});

test('an unreadable line gives host_error and the next call is still answered', async () => {
  const d = desktop();
  const hostError = d.nextHostError();
  d.sendLine('{"call":1,"cmd":');
  assert.match(await hostError, /line 1 column 17/);
  const second = d.nextHostError();
  d.sendLine('{"call":"two","cmd":"get_config","args":{}}');
  assert.match(await second, /^expected \{"call":N/);
  await assert.rejects(d.invoke('open_url', { url: 'https://elsewhere.example/' }), {
    message: 'blocked url',
  });
  assert.deepEqual(d.hostErrors.length, 2);
  const { code } = await d.close();
  assert.equal(code, 0, d.stderr);
  assert.equal(d.stderr, '');
});

test('without a host variable and without a display the window host reports the missing display', () => {
  const home = tempDir('quillmox-desktop-');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: `${home}/config` };
  delete env.QUILLMOX_DESKTOP_HOST;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawnSync(programs.quillmox, [], { env, encoding: 'utf8', timeout: 20000 });
  assert.equal(run.status, 101);
  assert.equal(
    run.stderr,
    'error while running QuillMox GUI: cannot open a display ' +
      '(DISPLAY and WAYLAND_DISPLAY are unset)\n',
  );
  assert.equal(run.stdout, '');
});
