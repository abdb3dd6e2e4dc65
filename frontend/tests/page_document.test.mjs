import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { TEXTS } from '../src/core/i18n.js';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..');
const html = readFileSync(join(frontend, 'index.html'), 'utf8');

const VOID = new Set(['meta', 'link', 'img', 'input', 'br', 'hr', 'path', 'circle']);

// The document's elements in order, each with its attributes, parent index and child count.
function parseElements(source) {
  const elements = [];
  const stack = [];
  const body = source.replace(/<script>[\s\S]*?<\/script>|<style>[\s\S]*?<\/style>/g, '');
  for (const m of body.matchAll(
    /<(\/?)([a-zA-Z][a-zA-Z0-9]*)((?:\s+[^\s=>/]+(?:="[^"]*")?)*)\s*(\/?)>/g,
  )) {
    const [, closing, rawTag, rawAttributes, selfClosing] = m;
    const tag = rawTag.toLowerCase();
    if (closing) {
      const open = stack.pop();
      assert.equal(elements[open].tag, tag, `mismatched </${tag}> at ${m.index}`);
      continue;
    }
    const attributes = Object.fromEntries(
      [...rawAttributes.matchAll(/([^\s=]+)(?:="([^"]*)")?/g)].map((a) => [a[1], a[2] ?? '']),
    );
    const parent = stack.at(-1);
    if (parent !== undefined) elements[parent].children += 1;
    elements.push({ tag, attributes, parent, children: 0 });
    if (!VOID.has(tag) && !selfClosing) stack.push(elements.length - 1);
  }
  assert.deepEqual(stack, [], 'unclosed elements');
  return elements;
}

const elements = parseElements(html);
const ids = elements.map((e) => e.attributes.id).filter(Boolean);
const byId = new Map(elements.map((e) => [e.attributes.id, e]));

const REGION_IDS =
  `boot-splash btn-new btn-split btn-help btn-about btn-settings btn-theme update-banner
  btn-tab-scroll-left tabbar btn-tab-scroll-right btn-newtab terminal-stage terminals empty empty-new
  empty-recent-btn lp-android-version lp-android-download lp-android-qr workspace-resizer workspace-panel
  workspace-project workspace-refresh workspace-close workspace-refresh-progress workspace-tab-git
  workspace-tab-history workspace-operation workspace-files-view workspace-file-tree workspace-git-view
  workspace-branch workspace-fetch workspace-pull workspace-push workspace-git-meta workspace-stage-all
  workspace-unstage-all workspace-git-list workspace-commit-launcher workspace-commit-box
  workspace-commit-close workspace-commit-message workspace-amend workspace-commit workspace-commit-push
  workspace-history-view workspace-history-query workspace-history-author workspace-history-ref
  workspace-history-filter workspace-history-list workspace-preview-resizer workspace-preview-title
  workspace-preview-actions workspace-preview-notice workspace-preview-image workspace-markdown-preview
  workspace-preview-code embedded-shell-panel embedded-shell-scroll-left embedded-shell-tabs
  embedded-shell-scroll-right embedded-shell-add embedded-shell-terminals statusbar`.split(/\s+/);

const OVERLAYS = [
  ['ov-new', 'ns-tool-check tool-chips proj-list proj-input btn-browse relay-input btn-launch'],
  ['ov-recent', 'empty-recent recent-empty'],
  [
    'ov-pair',
    'pair-heading pair-connecting pair-connecting-log pair-error pair-error-title pair-error-log pair-main qrbox qr-svg pair-url pair-copy pair-status pair-success pair-countdown pair-retry',
  ],
  ['ov-diag', 'diag-info diag-log diag-export-status btn-diag-export'],
  [
    'ov-about',
    'about-app-version about-cli-version btn-check-update btn-install-update about-update-status about-update-notes about-licenses',
  ],
  [
    'ov-settings',
    'set-tabs set-default-tool set-default-relay set-return set-autostart set-tray set-lang set-theme set-fontsize set-tools set-tool-name set-tool-cmd set-tool-args btn-add-tool set-favorites set-detect-list btn-redetect btn-open-devices btn-open-clear btn-open-diag btn-open-about',
  ],
  ['ov-onboard', 'ob-get-app ob-relay ob-tools ob-skip ob-dots ob-back ob-next'],
  [
    'ov-help',
    'help-guide help-shortcuts help-licenses help-docs help-detect help-feedback help-about',
  ],
  ['ov-licenses', 'lic-text'],
  ['ov-devices', 'dev-list'],
  ['ov-clear', 'clr-pairings clr-recents clr-logs clr-crash clr-status btn-clear-confirm'],
  ['ov-confirm', 'confirm-title confirm-message confirm-input confirm-cancel confirm-ok'],
  ['ov-shortcuts', 'sc-list'],
];

function insideOf(element, ancestorId) {
  for (let e = element; e; e = elements[e.parent]) if (e.attributes.id === ancestorId) return true;
  return false;
}

test('ids are unique and every region and overlay control exists', () => {
  assert.deepEqual(
    ids.filter((id, i) => ids.indexOf(id) !== i),
    [],
  );
  for (const id of REGION_IDS) assert.ok(byId.has(id), id);
  for (const [overlay, controls] of OVERLAYS) {
    for (const id of controls.split(' '))
      assert.ok(byId.has(id) && insideOf(byId.get(id), overlay), `${overlay} ${id}`);
  }
  const panel = elements.indexOf(byId.get('workspace-panel'));
  const panelChildren = elements.filter((e) => e.parent === panel);
  assert.equal(panelChildren.at(-1).attributes.id, 'embedded-shell-panel');
});

test('the overlays: order, structure, parents and closing buttons', () => {
  const overlays = elements.filter((e) =>
    (e.attributes.class ?? '').split(' ').includes('overlay'),
  );
  assert.deepEqual(
    overlays.map((o) => o.attributes.id),
    OVERLAYS.map(([id]) => id),
  );
  const appIndex = elements.findIndex((e) => e.attributes.class === 'app');
  assert.ok(
    overlays.every((o) => elements.indexOf(o) > appIndex && o.parent === elements[appIndex].parent),
  );
  for (const overlay of overlays) {
    const index = elements.indexOf(overlay);
    const children = elements.filter((e) => e.parent === index);
    assert.equal(children.length, 1, overlay.attributes.id);
    assert.match(children[0].attributes.class, /^card\b/);
    const closers = elements.filter(
      (e) => 'data-close' in e.attributes && insideOf(e, overlay.attributes.id),
    );
    const expectClosers = !['ov-onboard', 'ov-confirm'].includes(overlay.attributes.id);
    assert.equal(closers.length > 0, expectClosers, overlay.attributes.id);
  }
  const parents = overlays
    .filter((o) => o.attributes['data-parent'])
    .map((o) => [o.attributes.id, o.attributes['data-parent']]);
  assert.deepEqual(parents, [
    ['ov-diag', 'ov-settings'],
    ['ov-devices', 'ov-settings'],
    ['ov-clear', 'ov-settings'],
  ]);
  assert.match(byId.get('ov-settings').attributes.class, /\bsettings\b/);
  const cardClass = (id) => elements[elements.indexOf(byId.get(id)) + 1].attributes.class;
  assert.deepEqual(
    ['ov-diag', 'ov-about', 'ov-settings', 'ov-onboard', 'ov-help', 'ov-confirm'].map(cardClass),
    ['card wide', 'card big', 'card wide', 'card onboard big', 'card big', 'card confirm'],
  );
});

test('marked elements hold text only and name existing keys; tips sit in settings', () => {
  for (const element of elements) {
    const a = element.attributes;
    if ('data-i18n' in a)
      assert.equal(element.children, 0, `data-i18n="${a['data-i18n']}" has child elements`);
    for (const name of ['data-i18n', 'data-i18n-ph', 'data-i18n-title', 'data-tip']) {
      if (name in a) assert.ok(a[name] in TEXTS.zh && a[name] in TEXTS.en, `${name}="${a[name]}"`);
    }
  }
  const tips = elements.filter((e) => 'data-tip' in e.attributes);
  assert.deepEqual(
    tips.map((t) => t.attributes['data-tip']),
    [
      'tip_default_tool',
      'tip_default_relay',
      'tip_return',
      'tip_autostart',
      'tip_tray',
      'tip_language',
      'tip_theme',
      'tip_fontsize',
    ],
  );
  assert.ok(tips.every((t) => t.attributes.class === 'tip' && insideOf(t, 'ov-settings')));
  const options = (id) =>
    elements.filter((e) => e.tag === 'option' && e.parent === elements.indexOf(byId.get(id)));
  assert.deepEqual(
    options('set-theme').map((o) => o.attributes.value),
    ['dark', 'light'],
  );
  assert.deepEqual(
    options('set-fontsize').map((o) => [o.attributes.value, 'selected' in o.attributes]),
    [
      ['12', false],
      ['13', false],
      ['14', true],
      ['16', false],
    ],
  );
  for (const id of [
    'btn-tab-scroll-left',
    'btn-tab-scroll-right',
    'workspace-git-view',
    'workspace-history-view',
    'workspace-commit-launcher',
    'workspace-commit-box',
    'workspace-preview-image',
    'workspace-markdown-preview',
    'embedded-shell-scroll-left',
    'embedded-shell-scroll-right',
    'pair-retry',
    'btn-install-update',
    'about-update-notes',
    'ob-back',
  ]) {
    assert.ok('hidden' in byId.get(id).attributes, `${id} starts hidden`);
  }
});

test('head: lang, first style, boot script, then the module and the style sheet', () => {
  assert.match(html, /^<!doctype html>\n<html lang="zh">\n<head>\n<style>/);
  const order = [
    '<style>',
    '<meta charset="UTF-8">',
    'name="viewport" content="width=device-width, initial-scale=1.0"',
    '<title>QuillMox</title>',
    '<script>',
    'src="/assets/index-BBVCVm5h.js"',
    'href="/assets/index-QaBvS5ol.css"',
  ];
  const positions = order.map((s) => html.indexOf(s));
  assert.ok(
    positions.every((p, i) => p >= 0 && (i === 0 || p > positions[i - 1])),
    String(positions),
  );
  assert.match(
    html,
    /<script type="module" crossorigin src="\/assets\/index-BBVCVm5h.js"><\/script>/,
  );
});

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory()
      ? sources(join(dir, e.name))
      : e.name.endsWith('.js')
        ? [join(dir, e.name)]
        : [],
  );
}

test('every id a page module looks up by a literal exists in the document', () => {
  const looked = new Set();
  for (const file of sources(join(frontend, 'src'))) {
    const source = readFileSync(file, 'utf8');
    for (const m of source.matchAll(/\b(?:getElementById|byId)\(\s*['"`]([^'"`$]+)['"`]\s*\)/g))
      looked.add(m[1]);
    for (const m of source.matchAll(/\bquerySelector(?:All)?\(\s*['"`]#([A-Za-z][\w-]*)['"`]/g))
      looked.add(m[1]);
    for (const m of source.matchAll(/\b(?:openOverlay)\(\s*['"`]([^'"`$]+)['"`]\s*\)/g))
      looked.add(m[1]);
    for (const m of source.matchAll(/\bconst [A-Z_]+_ID = ['"`]([^'"`]+)['"`]/g)) looked.add(m[1]);
  }
  assert.ok(looked.size > 5);
  assert.deepEqual(
    [...looked].filter((id) => !byId.has(id)),
    [],
  );
});

// A pictograph of the older blocks (☕), which text fonts draw too, shows as a grey glyph beside
// colour emoji unless the emoji presentation selector follows it.
test("the landing page's emoji ask for their emoji presentation", () => {
  const emoji = [...html.matchAll(/<div class="lp-ft-emoji">([^<]*)<\/div>/g)].map((m) => m[1]);
  assert.equal(emoji.length, 3);
  for (const text of emoji) {
    assert.match(
      text,
      /^(?:[\u{1F000}-\u{1FFFF}]\uFE0F?|\p{Extended_Pictographic}\uFE0F)$/u,
      JSON.stringify(text),
    );
  }
});
