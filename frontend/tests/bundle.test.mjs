import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { PAGE_FILES } from '../build.mjs';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..');

// The folders CMake built, or fresh ones when run by hand.
function pageDir(variable, extra) {
  if (process.env[variable]) return process.env[variable];
  const out = mkdtempSync(join(tmpdir(), 'qmx-page-'));
  execFileSync(process.execPath, ['build.mjs', '--out', out, ...extra], { cwd: frontend });
  return out;
}

const TEST_HOOK_MARKERS = [
  '__QUILLMOX_STUB__',
  '__quillmoxStub',
  '__quillmoxTest',
  'kind:"stub"',
  'bufferLines',
];

test('the shipped bundle has the four files and no test hook', () => {
  const shipped = pageDir('QUILLMOX_PAGE_DIR', []);
  const testing = pageDir('QUILLMOX_PAGE_TEST_DIR', ['--test']);
  for (const name of Object.values(PAGE_FILES)) {
    assert.ok(existsSync(join(shipped, name)), name);
    assert.ok(existsSync(join(testing, name)), name);
  }
  const product = readFileSync(join(shipped, PAGE_FILES.script), 'utf8');
  const test = readFileSync(join(testing, PAGE_FILES.script), 'utf8');
  for (const marker of TEST_HOOK_MARKERS) {
    assert.ok(!product.includes(marker), `shipped bundle contains ${marker}`);
    assert.ok(test.includes(marker), `test bundle lacks ${marker}`);
  }
  const css = readFileSync(join(shipped, PAGE_FILES.styles), 'utf8');
  const xtermCss = readFileSync(join(frontend, 'node_modules/@xterm/xterm/css/xterm.css'), 'utf8');
  assert.ok(css.startsWith(xtermCss) && css.length > xtermCss.length, 'xterm.css first, then ours');
  assert.deepEqual(
    readFileSync(join(shipped, PAGE_FILES.document)),
    readFileSync(join(frontend, 'index.html')),
  );
});

test('the build refuses an output folder inside the source tree', () => {
  assert.throws(() =>
    execFileSync(process.execPath, ['build.mjs', '--out', join(frontend, 'dist')], {
      cwd: frontend,
      stdio: 'pipe',
    }),
  );
  assert.ok(!existsSync(join(frontend, 'dist')));
});
