import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  TEXTS,
  getCurrentLanguage,
  setLanguage,
  translate,
  translateAgain,
} from '../src/core/i18n.js';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..');
const placeholders = (text) =>
  [...text.matchAll(/\{\d+\}/g)]
    .map((m) => m[0])
    .sort()
    .join();

test('both languages hold the same 347 keys with the same placeholders', () => {
  const zh = Object.keys(TEXTS.zh);
  assert.equal(zh.length, 347);
  assert.deepEqual(Object.keys(TEXTS.en).sort(), [...zh].sort());
  for (const key of zh) {
    assert.equal(placeholders(TEXTS.en[key]), placeholders(TEXTS.zh[key]), key);
    assert.match(key, /^[a-z][a-z0-9_]*$/);
  }
});

test('texts are one line of plain text', () => {
  for (const lang of ['zh', 'en']) {
    for (const [key, text] of Object.entries(TEXTS[lang])) {
      assert.ok(text.length > 0, `${lang}.${key} is empty`);
      assert.doesNotMatch(text, /[\r\n\u2028\u2029]/, `${lang}.${key}`);
      assert.doesNotMatch(text, /<[a-zA-Z/!]|&[a-zA-Z#0-9]+;/, `${lang}.${key}`);
    }
  }
});

test('characters that are easy to lose survive', () => {
  assert.equal(TEXTS.zh.nav_split_title, '分屏 (Ctrl+\\)');
  assert.equal(TEXTS.en.nav_split_title, 'Split view (Ctrl+\\)');
  assert.ok(TEXTS.en.nav_new.startsWith('\uFF0B'));
  assert.match(TEXTS.en.lp_hero_sub, /"\/goal"/);
  assert.match(TEXTS.en.set_detect_hint, /"Re-detect"/);
  assert.match(TEXTS.en.embedded_shell_close_confirm, /"\{0\}"/);
  assert.match(TEXTS.en.ob_tools_desc, /\u201cInstall guide\u201d/);
  assert.match(TEXTS.en.coach_new_body, /\u201c\uFF0B New session\u201d/);
  assert.equal(TEXTS.zh.relay_err_line, 'Relay 错误（{0}，{1}）');
  assert.equal(TEXTS.en.lp_foot_author, 'QuillMox contributors');
});

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? sourceFiles(join(dir, entry.name)) : [join(dir, entry.name)],
  );
}

test('every key the page names exists', () => {
  const used = new Set();
  for (const file of sourceFiles(join(frontend, 'src')).filter((f) => f.endsWith('.js'))) {
    const source = readFileSync(file, 'utf8');
    // The panels name the lookup `t`.
    for (const m of source.matchAll(/\b(?:translate|t)\(\s*['"`]([a-z0-9_]+)['"`]/g))
      used.add(m[1]);
    for (const m of source.matchAll(/\blabelKey:\s*['"`]([a-z0-9_]+)['"`]/g)) used.add(m[1]);
  }
  const html = readFileSync(join(frontend, 'index.html'), 'utf8');
  for (const m of html.matchAll(/\bdata-(?:i18n|i18n-ph|i18n-title|tip)="([^"]*)"/g))
    used.add(m[1]);
  assert.ok(used.size > 0);
  const missing = [...used].filter((key) => !(key in TEXTS.zh) || !(key in TEXTS.en));
  assert.deepEqual(missing, []);
});

test('translate', async (t) => {
  const saved = getCurrentLanguage();
  t.after(() => setLanguage(saved));
  const cases = [
    [
      'en',
      'tab_limit_reached',
      [24],
      'You can open up to 24 tabs at once. Close a tab before creating another.',
    ],
    ['en', 'clr_done', [2, 1, 0, 'no'], 'Cleared: 2 pairings · 1 logs · 0 records · crash log no'],
    ['en', 'relay_err_line', ['unknown', 'retryable'], 'Relay error (unknown, retryable)'],
    [
      'en',
      'relay_version_detail',
      ['{1}', '0.2.0', '0.3.0'],
      'Server 0.2.0, minimum GUI 0.2.0, minimum CLI 0.3.0',
    ],
    [
      'en',
      'launch_failed',
      ['$& and $1 and \\ and $$'],
      'Failed to start session: $& and $1 and \\ and $$',
    ],
    ['en', 'relay_failed_log', [], "Couldn't connect to {0}. Check your network or the relay URL."],
    ['en', 'proj_remove_confirm', ['/a', 'extra'], 'Remove /a from the list?'],
    ['en', 'no_such_key', [1], 'no_such_key'],
    ['zh', 'no_such_key', [], 'no_such_key'],
    ['zh', 'tab_limit_reached', [24], '最多同时打开 24 个标签，请先关闭一个标签后再新建。'],
    ['fr', 'cancel', [], '取消'],
    ['', 'ready', [], '就绪'],
  ];
  for (const [lang, key, args, expected] of cases) {
    setLanguage(lang);
    assert.equal(translate(key, ...args), expected, `${lang} ${key}`);
  }
  setLanguage('en');
  assert.equal(translate('clr_no'), 'no');
  assert.equal(translate('relay_err_retryable'), 'retryable');
});

test('a shown text made again in the other language, its table arguments too; other texts stay', async (t) => {
  const saved = getCurrentLanguage();
  t.after(() => setLanguage(saved));
  setLanguage('en');
  const shown = [
    translate('workspace_discard'),
    translate('workspace_operation_running', translate('workspace_discard')),
    translate('workspace_remote_success', 'Push (3)'),
    translate('relay_version_detail', '0.2.0', '0.1.0', '0.3.0'),
    'error: patch failed: a.txt:1',
    '',
  ];
  setLanguage('zh');
  assert.deepEqual(shown.map(translateAgain), [
    '放弃更改',
    '正在执行 放弃更改…',
    'Push (3) 已完成',
    'Server 0.2.0，最低 GUI 0.1.0，最低 CLI 0.3.0',
    'error: patch failed: a.txt:1',
    '',
  ]);
  setLanguage('en');
  assert.equal(translateAgain('正在执行 放弃更改…'), 'Running Discard…');
  assert.equal(translateAgain('Running Discard…'), 'Running Discard…');
});
