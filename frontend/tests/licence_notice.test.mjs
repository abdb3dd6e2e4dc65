import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  licenceNotice,
  NATIVE_LIST_FILE,
  PAGE_LOCK_FILE,
  pageComponents,
  wrap,
} from '../licences/licence_notice.mjs';

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));
const fixtureLock = readJson(new URL('./fixtures/licence_lock.json', import.meta.url));
const native = {
  components: [
    { name: 'libz', version: '1.3', spdx: 'Zlib' },
    { name: 'libc', version: '2.36', spdx: 'LGPL-2.1-or-later' },
  ],
};

test('the notice of a small lock file, byte for byte', () => {
  const expected = [
    'QuillMox Desktop — Third-Party Open-Source Licenses',
    '='.repeat(52),
    '',
    'QuillMox Desktop is built with the open-source software listed below.',
    'We thank the authors and contributors of every one of these projects.',
    'Each component is distributed under its own license, whose SPDX',
    'identifier stands next to the component; the full license texts are',
    "available from each project's repository.",
    '',
    '',
    'Page components (bundled into the desktop web page)',
    '-'.repeat(52),
    '  @scope/alpha 2.0.0 — (MPL-2.0 OR Apache-2.0)',
    '  beta 0.3.1 — ISC',
    '  zeta 1.0.0 — MIT',
    '(3 components)',
    '',
    '',
    'Native components (libraries the desktop executable links)',
    '-'.repeat(52),
    '  libc 2.36 — LGPL-2.1-or-later',
    '  libz 1.3 — Zlib',
    '(2 components)',
    '',
    '',
    "This list is generated from the project's lockfiles at release time.",
    '',
  ]
    .map((line) => `${line}\r\n`)
    .join('');
  const notice = licenceNotice(fixtureLock, native);
  assert.equal(notice, expected);
  assert.ok(!notice.replaceAll('\r\n', '').includes('\n'), 'no bare line feed');
});

test('wrapping keeps whole words within the width', () => {
  assert.deepEqual(wrap('aa bb cc', 5), ['aa bb', 'cc']);
  assert.deepEqual(wrap('  a   b  ', 70), ['a b']);
  assert.deepEqual(wrap('longerthanfive x', 5), ['longerthanfive', 'x']);
});

test('the real lock file: every package the page can bundle is listed, no dev-only tool', () => {
  const lock = readJson(PAGE_LOCK_FILE);
  const listed = pageComponents(lock).map((c) => c.name);
  const runtime = Object.keys(readJson(new URL('../package.json', import.meta.url)).dependencies);
  for (const name of runtime) assert.ok(listed.includes(name), `${name} is listed`);
  for (const [path, entry] of Object.entries(lock.packages)) {
    if (entry.dev)
      assert.ok(!listed.includes(path.replace(/^.*node_modules\//, '')), `${path} is dev-only`);
  }
  assert.ok(!listed.includes('esbuild'));
  const notice = licenceNotice(lock, readJson(NATIVE_LIST_FILE));
  assert.match(notice, /\r\n {2}@xterm\/xterm 5\.5\.0 — MIT\r\n/);
  assert.match(notice, /\r\n {2}libwebkit2gtk-4\.1-0 [\d.]+ — /);
});
