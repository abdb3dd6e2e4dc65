// Start at login through the built quillmox on its line host: the XDG autostart entry it writes
// passes desktop-file-validate and its Exec line, unquoted by the Desktop Entry rules, is the
// program's own path, even one with a blank, a quote and "$".
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';
import { tempDir } from './harness.mjs';
import { Desktop } from './desktop.mjs';
import { programAt } from './program_copy.mjs';

const started = [];
after(() => started.forEach((d) => d.kill()));

const ENTRY = 'app.quillmox.desktop.desktop';
const RESERVED = ' \t\n"\'\\><~|&;$*?#()`';

// The Exec value as a program launcher reads it: the string escapes, then the quoting, then
// "%%". Throws on what the rules forbid (a reserved character unquoted or unescaped in quotes).
export function parseExec(value) {
  let text = '';
  for (let i = 0; i < value.length; i += 1) {
    if (value[i] !== '\\') {
      text += value[i];
      continue;
    }
    const next = value[++i];
    const escapes = { s: ' ', n: '\n', t: '\t', r: '\r', '\\': '\\' };
    if (!(next in escapes)) throw new Error(`bad string escape \\${next}`);
    text += escapes[next];
  }
  const args = [];
  let i = 0;
  while (i < text.length) {
    if (text[i] === ' ') {
      i += 1;
      continue;
    }
    let arg = '';
    if (text[i] === '"') {
      for (i += 1; text[i] !== '"'; i += 1) {
        if (i >= text.length) throw new Error('unterminated quote');
        if (text[i] === '\\') {
          i += 1;
          if (!'"`$\\'.includes(text[i])) throw new Error(`bad quoted escape \\${text[i]}`);
        } else if ('`$\\'.includes(text[i])) {
          throw new Error(`unescaped ${text[i]} in quotes`);
        }
        arg += text[i];
      }
      i += 1;
    } else {
      for (; i < text.length && text[i] !== ' '; i += 1) {
        if (RESERVED.includes(text[i]))
          throw new Error(`reserved ${JSON.stringify(text[i])} unquoted`);
        arg += text[i];
      }
    }
    args.push(arg.replaceAll('%%', '%'));
  }
  return args;
}

function validate(file) {
  return spawnSync('desktop-file-validate', [file], { encoding: 'utf8' });
}

function execLine(file) {
  const line = fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('Exec='));
  return line.slice('Exec='.length);
}

test('the reference parser agrees with desktop-file-validate', () => {
  const dir = tempDir('quillmox-desktop-entry-');
  const cases = [
    ['/usr/bin/quillmox', ['/usr/bin/quillmox']],
    ['"/opt/a b/q"', ['/opt/a b/q']],
    ['"/opt/\\\\$x \\\\"q\\\\"/q"', ['/opt/$x "q"/q']],
    ['"/opt/a $x/q"', null],
    ['/opt/a$x/q', null],
  ];
  for (const [exec, args] of cases) {
    const file = path.join(dir, 'case.desktop');
    fs.writeFileSync(file, `[Desktop Entry]\nType=Application\nName=Case\nExec=${exec}\n`);
    const valid = validate(file).status === 0;
    assert.equal(valid, args !== null, `${exec}: ${validate(file).stdout}`);
    if (args) assert.deepEqual(parseExec(exec), args, exec);
    else assert.throws(() => parseExec(exec), undefined, exec);
  }
});

test('enable, disable and hidden entries; the entry starts our path with no arguments', async () => {
  const program = programAt('with blank "quote" $dollar');
  const d = Desktop.start({ program });
  started.push(d);
  const file = path.join(d.home, 'config', 'autostart', ENTRY);
  assert.equal(await d.invoke('plugin:autostart|is_enabled'), false);
  assert.equal(await d.invoke('plugin:autostart|disable'), null);
  assert.equal(await d.invoke('plugin:autostart|enable'), null);
  assert.equal(await d.invoke('plugin:autostart|enable'), null);
  assert.equal(await d.invoke('plugin:autostart|is_enabled'), true);
  const checked = validate(file);
  assert.equal(checked.status, 0, checked.stdout + checked.stderr);
  assert.equal(checked.stdout, '');
  assert.deepEqual(parseExec(execLine(file)), [program]);
  assert.match(
    fs.readFileSync(file, 'utf8'),
    /^\[Desktop Entry\]\nType=Application\nName=QuillMox\nExec=/,
  );
  assert.equal((fs.statSync(file).mode & 0o777).toString(8), '644');

  fs.writeFileSync(
    file,
    '[Desktop Entry]\nType=Application\nName=QuillMox\nExec=/x\nHidden=true\n',
  );
  assert.equal(await d.invoke('plugin:autostart|is_enabled'), false);
  assert.equal(await d.invoke('plugin:autostart|disable'), null);
  assert.equal(fs.existsSync(file), false);
  assert.equal(await d.invoke('plugin:autostart|is_enabled'), false);
  assert.equal(await d.invoke('plugin:autostart|disable'), null);

  // An autostart folder that cannot be made: the error, and still not enabled.
  fs.rmSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(path.dirname(file), 'not a folder');
  await assert.rejects(d.invoke('plugin:autostart|enable'), {
    message: `cannot create ${path.dirname(file)}: Not a directory (os error 20)`,
  });
  assert.equal(await d.invoke('plugin:autostart|is_enabled'), false);
  const { code } = await d.close();
  assert.equal(code, 0, d.stderr);
});
