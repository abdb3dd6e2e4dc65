// plugin:process|restart through the built quillmox on its line host: the program is started
// again by the path it was started with (where an update puts the new file) and with its
// arguments, detached, and this process exits with 0.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { fileText } from './harness.mjs';
import { Desktop } from './desktop.mjs';
import { programAt } from './program_copy.mjs';

const started = [];
after(() => started.forEach((d) => d.kill()));

test('restart starts the recorded path with the original arguments, then exits with 0', async () => {
  const program = programAt('restart here');
  const d = Desktop.start({ program, args: ['--first', 'two words'] });
  started.push(d);
  assert.equal(await d.invoke('plugin:app|version'), '0.1.8');
  // What an update does: a new file renamed over the running one.
  const record = path.join(path.dirname(program), 'argv.txt');
  const script = `${program}.new`;
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$0" "$@" > '${record}'\n`, { mode: 0o755 });
  fs.renameSync(script, program);

  assert.equal(await d.invoke('plugin:process|restart'), null);
  const { code } = await d.exited;
  assert.equal(code, 0, d.stderr);
  assert.equal(await fileText(record), `${program}\n--first\ntwo words\n`);
});

test('a restart that cannot start the program answers why and goes on', async () => {
  const program = programAt('restart gone');
  const d = Desktop.start({ program });
  started.push(d);
  assert.equal(await d.invoke('plugin:app|version'), '0.1.8');
  fs.rmSync(program);
  await assert.rejects(d.invoke('plugin:process|restart'), {
    message: `cannot restart ${program}: No such file or directory (os error 2)`,
  });
  assert.equal(await d.invoke('plugin:app|version'), '0.1.8');
  const { code } = await d.close();
  assert.equal(code, 0, d.stderr);
});
