import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

// Sessions are created; listings and file reads wait until the test answers them:
// window.__waiting[cmd] holds {args, resolve, reject} in call order.
const DESK_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state']) answers[name] = null;
  window.__waiting = {};
  const defer = (cmd) => (args) =>
    new Promise((resolve, reject) => (window.__waiting[cmd] ??= []).push({ args, resolve, reject }));
  answers.list_workspace_entries = defer('list_workspace_entries');
  answers.read_workspace_file = defer('read_workspace_file');
`;

// A directory answered by the stub itself: window.__tree maps a path to its entry count (files
// named f000…), window.__fail maps "path@offset" to an error text.
const TREE_SCRIPT = `
  window.__tree = {};
  window.__fail = {};
  answers.list_workspace_entries = (args) => {
    const failure = window.__fail[args.relativePath + '@' + args.offset];
    if (failure) throw failure;
    const spec = window.__tree[args.relativePath];
    const kept = Math.min(spec.count, 1000);
    const prefix = args.relativePath ? args.relativePath + '/' : '';
    const names = spec.names ?? Array.from({ length: kept }, (_, i) => 'f' + String(i).padStart(4, '0'));
    const entries = names.slice(args.offset, args.offset + args.limit).map((name) => ({
      name, relative_path: prefix + name, is_dir: (spec.dirs ?? []).includes(name), size_bytes: 10,
      modified_unix_seconds: null }));
    for (const extra of spec.extra?.[args.offset] ?? []) entries.push(extra);
    return { entries, has_more: args.offset + args.limit < kept, capped: spec.count > 1000 };
  };
`;

describe('workspace panel on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open({ storage = {}, script = '', ...options } = {}) {
    const page = await harness.openPage({
      storage: { ...english, ...storage },
      script: DESK_SCRIPT + script,
      ...options,
    });
    await harness.load(page);
    return page;
  }

  const launch = (page, project = '/work/proj') =>
    page.evaluate((project) => __quillmoxTest.launchSession('shell', project, null), project);
  const setMode = (page, id, mode) =>
    page.evaluate(([id, mode]) => __quillmoxTest.setSidePanelMode(id, mode), [id, mode]);
  const waitingCount = (page, cmd) =>
    page.evaluate((cmd) => window.__waiting[cmd]?.length ?? 0, cmd);
  const waitFor = (page, cmd, count) =>
    page.waitForFunction(
      ([cmd, count]) => (window.__waiting[cmd]?.length ?? 0) >= count,
      [cmd, count],
    );
  // Answers the n-th waiting call of cmd with a value, or rejects it with an error text.
  const answer = (page, cmd, index, value, error) =>
    page.evaluate(
      ([cmd, index, value, error]) => {
        const call = window.__waiting[cmd][index];
        if (error !== undefined) call.reject(error);
        else call.resolve(value);
      },
      [cmd, index, value, error],
    );
  const panelClasses = (page) =>
    page.evaluate(() =>
      [...document.getElementById('workspace-panel').classList]
        .filter((c) => !c.startsWith('refresh'))
        .sort(),
    );
  const inlineWidth = (page) =>
    page.evaluate(() => document.getElementById('workspace-panel').style.width);
  const entry = (name, isDir = false) => ({
    name,
    relative_path: name,
    is_dir: isDir,
    size_bytes: 1536,
    modified_unix_seconds: null,
  });
  const frames = (page, n = 2) =>
    page.evaluate(
      (n) =>
        new Promise((resolve) => {
          const step = (left) =>
            left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1));
          step(n);
        }),
      n,
    );

  test('widths per family with their fallbacks, and the default look', async () => {
    const page = await open({
      storage: { 'quillmox.workspacePanelWidth': '500', 'quillmox.workspacePanelWidth.git': '' },
    });
    const id = await launch(page);
    const widths = [];
    for (const mode of ['files', 'git', 'history', 'shell']) {
      await setMode(page, id, mode);
      widths.push(await inlineWidth(page));
    }
    assert.deepEqual(widths, ['500px', '280px', '280px', '440px']);
    const plain = await open();
    const other = await launch(plain);
    await setMode(plain, other, 'files');
    const look = await plain.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        width: style('#workspace-panel').width,
        header: style('.ws-header').height,
        resizer: style('#workspace-resizer').width,
        classes: [...document.querySelector('.stage').classList].sort(),
        hidden: document.getElementById('workspace-panel').getAttribute('aria-hidden'),
      };
    });
    assert.deepEqual(look, {
      width: '360px',
      header: '42px',
      resizer: '5px',
      classes: ['stage', 'workspace-files-open', 'workspace-open'],
      hidden: 'false',
    });
    await answer(plain, 'list_workspace_entries', 0, {
      entries: [entry('a')],
      has_more: false,
      capped: false,
    });
    await plain.locator('.ws-tree-row').waitFor();
    assert.equal(
      await plain.locator('.ws-tree-row').evaluate((e) => getComputedStyle(e).height),
      '28px',
    );
  });

  test('a width drag stores the rendered width as decimal text and notifies once per frame', async () => {
    const page = await open();
    const id = await launch(page);
    await setMode(page, id, 'files');
    await frames(page);
    const before = await page.evaluate(() => __quillmoxTest.workspace.layoutCalls());
    // Many moves inside one task give one notification in the next frame.
    const during = await page.evaluate(() => {
      const resizer = document.getElementById('workspace-resizer');
      const at = (type, x) =>
        resizer.dispatchEvent(new PointerEvent(type, { bubbles: true, clientX: x, pointerId: 1 }));
      at('pointerdown', innerWidth - 360);
      for (let x = innerWidth - 361; x > innerWidth - 420; x -= 3) at('pointermove', x);
      return {
        width: document.getElementById('workspace-panel').style.width,
        resizing: document.body.classList.contains('ws-resizing'),
      };
    });
    assert.deepEqual(during, { width: '418px', resizing: true });
    await frames(page);
    assert.equal(await page.evaluate(() => __quillmoxTest.workspace.layoutCalls()), before + 1);
    const stored = await page.evaluate(() => {
      document.getElementById('workspace-panel').style.width = '412.5px';
      document
        .getElementById('workspace-resizer')
        .dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1 }));
      return [
        localStorage.getItem('quillmox.workspacePanelWidth.files'),
        document.body.classList.contains('ws-resizing'),
      ];
    });
    assert.deepEqual(stored, ['412.5', false]);
    await page.reload();
    await page.waitForFunction(() => globalThis.__quillmoxTest !== undefined);
    await setMode(page, await launch(page), 'files');
    assert.equal(await inlineWidth(page), '413px');
  });

  test('the preview splitter: stored heights from 140, the 140 floor, inert while collapsed', async () => {
    const page = await open({ storage: { 'quillmox.workspacePreviewHeight': '120' } });
    const property = () =>
      page.evaluate(() =>
        document.querySelector('.ws-main').style.getPropertyValue('--workspace-preview-height'),
      );
    assert.equal(await property(), '');
    const id = await launch(page);
    await setMode(page, id, 'files');
    const drag = (y) =>
      page.evaluate((y) => {
        const splitter = document.getElementById('workspace-preview-resizer');
        const at = (type) =>
          splitter.dispatchEvent(
            new PointerEvent(type, { bubbles: true, clientY: y, pointerId: 2 }),
          );
        at('pointerdown');
        const resizing = document.body.classList.contains('ws-preview-resizing');
        at('pointermove');
        at('pointerup');
        return resizing;
      }, y);
    const box = await page.locator('.ws-main').boundingBox();
    assert.equal(await drag(box.y + box.height - 20), true);
    assert.equal(await property(), '140px');
    assert.equal(
      await page.evaluate(() => localStorage.getItem('quillmox.workspacePreviewHeight')),
      '140',
    );
    assert.equal(
      await page.locator('.ws-preview').evaluate((e) => e.getBoundingClientRect().height),
      140,
    );
    await drag(box.y + 150);
    assert.equal(
      await property(),
      `${Math.min(Math.max(140, box.height - 105), box.y + box.height - (box.y + 150))}px`,
    );
    await page.click('#workspace-preview-title');
    assert.equal(await page.getAttribute('#workspace-preview-title', 'aria-expanded'), 'false');
    const collapsed = await property();
    assert.equal(await drag(box.y + box.height - 20), false);
    assert.equal(await property(), collapsed);
    assert.equal(
      await page.locator('.ws-preview').evaluate((e) => e.getBoundingClientRect().height),
      34,
    );
    assert.equal(await page.locator('#workspace-preview-code').isVisible(), false);

    const tall = await open({ storage: { 'quillmox.workspacePreviewHeight': '300' } });
    assert.equal(
      await tall.evaluate(() =>
        document.querySelector('.ws-main').style.getPropertyValue('--workspace-preview-height'),
      ),
      '300px',
    );
  });

  test('overlapping refreshes, the indicator of the last one, and the 3 s tick only in git mode when not busy', async () => {
    const page = await open({ clock: true });
    await page.clock.runFor(1000);
    const id = await launch(page);
    await setMode(page, id, 'files');
    await waitFor(page, 'list_workspace_entries', 1);
    // The button is disabled while a refresh runs; the panel's refresh operation (a language switch
    // calls it) overlaps the first.
    await page.evaluate(() => {
      __quillmoxTest.workspace.refresh();
    });
    await waitFor(page, 'list_workspace_entries', 2);
    const refresh = () =>
      page.evaluate(() => ({
        disabled: document.getElementById('workspace-refresh').disabled,
        label: document.getElementById('workspace-refresh-progress').getAttribute('aria-label'),
        state: ['refreshing', 'refreshed', 'refresh-error'].filter((c) =>
          document.getElementById('workspace-panel').classList.contains(c),
        ),
      }));
    assert.deepEqual(await refresh(), {
      disabled: true,
      label: 'Refreshing workspace…',
      state: ['refreshing'],
    });
    await answer(page, 'list_workspace_entries', 1, {
      entries: [entry('a')],
      has_more: false,
      capped: false,
    });
    await page.locator('.ws-tree-row').waitFor();
    assert.deepEqual(await refresh(), {
      disabled: true,
      label: 'Refreshing workspace…',
      state: ['refreshing'],
    });
    await answer(page, 'list_workspace_entries', 0, null, 'permission denied');
    await page.waitForFunction(() => !document.getElementById('workspace-refresh').disabled);
    assert.deepEqual(await refresh(), {
      disabled: false,
      label: 'Workspace refresh failed',
      state: ['refresh-error'],
    });
    assert.equal(
      await page.textContent('#workspace-file-tree'),
      'Failed to load: permission denied',
    );
    await page.clock.runFor(699);
    assert.deepEqual((await refresh()).state, ['refresh-error']);
    await page.clock.runFor(2);
    assert.deepEqual(await refresh(), { disabled: false, label: null, state: [] });

    // Ticks: none in files mode; in git mode one silent refresh per 3 s unless the git view is busy.
    await page.clock.runFor(6000);
    assert.equal(await waitingCount(page, 'list_workspace_entries'), 2);
    await page.evaluate(() => {
      const git = __quillmoxTest.workspace.views.git;
      window.__gitRefreshes = [];
      window.__gitBusy = false;
      git.refresh = async (silent) => {
        window.__gitRefreshes.push(silent);
        return true;
      };
      git.isBusy = () => window.__gitBusy;
    });
    await setMode(page, id, 'git');
    // The switch and the opening each refresh visibly.
    assert.deepEqual(await page.evaluate(() => window.__gitRefreshes), [false, false]);
    await page.clock.runFor(3000);
    assert.deepEqual(await page.evaluate(() => window.__gitRefreshes), [false, false, true]);
    await page.evaluate(() => {
      window.__gitBusy = true;
    });
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => window.__gitRefreshes.length), 3);
    await page.evaluate(() => {
      window.__gitBusy = false;
    });
    await page.click('#workspace-tab-history');
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => window.__gitRefreshes.length), 3);
    await page.click('#workspace-tab-git');
    await setMode(page, id, 'shell');
    assert.ok((await panelClasses(page)).includes('shell-mode'));
    assert.deepEqual(
      await page.evaluate(() =>
        ['#workspace-refresh', '.ws-tabs', '.ws-main', '#workspace-refresh-progress'].map(
          (s) => getComputedStyle(document.querySelector(s)).display,
        ),
      ),
      ['none', 'none', 'none', 'none'],
    );
    const before = await page.evaluate(() => window.__gitRefreshes.length);
    await page.clock.runFor(6000);
    assert.equal(await page.evaluate(() => window.__gitRefreshes.length), before);
  });

  test('mode switches, re-clicking the git tab, closing, and a project change', async () => {
    const page = await open();
    const id = await launch(page, '/work/first/');
    await page.evaluate(() => {
      window.__modes = [];
      const git = __quillmoxTest.workspace.views.git;
      window.__gitRefreshes = 0;
      git.refresh = async () => {
        window.__gitRefreshes += 1;
        return true;
      };
    });
    await setMode(page, id, 'git');
    assert.deepEqual(await panelClasses(page), ['git-mode', 'open', 'workspace-panel']);
    assert.equal(await page.textContent('#workspace-project'), 'first');
    assert.equal(await page.getAttribute('#workspace-project', 'title'), '/work/first/');
    assert.equal(await page.getAttribute('#workspace-preview-title', 'aria-expanded'), 'false');
    await page.click('#workspace-preview-title');
    await page.click('#workspace-tab-git');
    assert.equal(await page.getAttribute('#workspace-preview-title', 'aria-expanded'), 'false');
    assert.equal(await page.getAttribute('#workspace-tab-git', 'aria-selected'), 'true');
    assert.equal(await page.evaluate(() => window.__gitRefreshes), 2);
    assert.equal(
      (await page.evaluate(() => __quillmoxTest.tab(__quillmoxTest.layout().activeTabId))).id,
      id,
    );
    await page.click('#workspace-tab-history');
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll('.ws-browser')].map((v) => v.hidden)),
      [true, true, false],
    );
    assert.equal(await page.getAttribute('#workspace-tab-git', 'aria-selected'), 'false');
    await page.click('#workspace-close');
    assert.equal(await page.evaluate(() => __quillmoxTest.workspace.isOpen()), false);
    // The tab forgot its mode: selecting it again keeps the panel closed.
    await page.evaluate((id) => __quillmoxTest.selectTab(id), id);
    assert.equal(await page.evaluate(() => __quillmoxTest.workspace.isOpen()), false);

    // A listing answered after the project changed leaves the new tree alone.
    await setMode(page, id, 'files');
    await waitFor(page, 'list_workspace_entries', 1);
    const second = await launch(page, '/work/second');
    await setMode(page, second, 'files');
    await waitFor(page, 'list_workspace_entries', 2);
    const calls = await page.evaluate(() =>
      window.__waiting.list_workspace_entries.map((c) => c.args),
    );
    assert.deepEqual(calls, [
      { project: '/work/first/', relativePath: '', offset: 0, limit: 100 },
      { project: '/work/second', relativePath: '', offset: 0, limit: 100 },
    ]);
    await answer(page, 'list_workspace_entries', 1, {
      entries: [entry('new.txt')],
      has_more: false,
      capped: false,
    });
    await page.locator('.ws-tree-row').waitFor();
    await answer(page, 'list_workspace_entries', 0, {
      entries: [entry('old.txt')],
      has_more: true,
      capped: false,
    });
    await frames(page);
    assert.equal(await page.textContent('#workspace-file-tree'), '·new.txt1.5 KB');
    assert.equal(await page.textContent('#workspace-project'), 'second');
    // Closing the last tab drops the project and closes the panel without the close callback.
    await page.evaluate(async () => {
      for (const tab of __quillmoxTest.tabs()) await __quillmoxTest.closeTab(tab.id, true);
    });
    assert.equal(await page.evaluate(() => __quillmoxTest.workspace.isOpen()), false);
    assert.equal(await page.textContent('#workspace-project'), '');
    assert.equal(await page.textContent('#workspace-file-tree'), '');
    assert.equal(await page.locator('#workspace-file-tree .ws-state').count(), 1);
  });

  // ---- the file tree

  async function treePage(tree, fail = {}) {
    const page = await open({ script: TREE_SCRIPT });
    await page.evaluate(
      ([tree, fail]) => {
        Object.assign(window.__tree, tree);
        Object.assign(window.__fail, fail);
      },
      [tree, fail],
    );
    const id = await launch(page);
    await setMode(page, id, 'files');
    await page.locator('#workspace-file-tree > .ws-tree-node').first().waitFor();
    return page;
  }
  const nodes = (page, prefix) =>
    page.evaluate(
      (prefix) =>
        document.querySelectorAll(`.ws-tree-node[data-workspace-path^="${prefix}"]`).length,
      prefix,
    );
  const listedOffsets = (page, path) =>
    page.evaluate(
      (path) =>
        __quillmoxStub
          .callsOf('list_workspace_entries')
          .filter((c) => c.args.relativePath === path)
          .map((c) => c.args.offset),
      path,
    );
  const row = (page, path) =>
    page.locator(`.ws-tree-node[data-workspace-path="${path}"] > .ws-tree-row`);
  // Scrolls the files view to its end until the count of nodes under the prefix reaches `count`.
  async function scrollUntil(page, prefix, count) {
    await page.waitForFunction(
      ([prefix, count]) => {
        const view = document.getElementById('workspace-files-view');
        view.scrollTop = view.scrollHeight;
        return (
          document.querySelectorAll(`.ws-tree-node[data-workspace-path^="${prefix}"]`).length >=
          count
        );
      },
      [prefix, count],
      { polling: 100 },
    );
  }

  test('a tree of pages loaded by scrolling, the cap at 1,000, and a directory listed once', async () => {
    const page = await treePage({
      '': { count: 3, names: ['big', 'huge', 'z.txt'], dirs: ['big', 'huge'] },
      big: { count: 250 },
      huge: { count: 1500 },
    });
    assert.deepEqual(
      await page.evaluate(() =>
        [...document.querySelectorAll('#workspace-file-tree > .ws-tree-node > .ws-tree-row')].map(
          (r) => [...r.children].map((c) => `${c.className}=${c.textContent}`),
        ),
      ),
      [
        ['ws-tree-arrow=›', 'ws-tree-name=big'],
        ['ws-tree-arrow=›', 'ws-tree-name=huge'],
        ['ws-tree-arrow=', 'ws-tree-icon=·', 'ws-tree-name=z.txt', 'ws-tree-meta=10 B'],
      ],
    );
    await row(page, 'big').click();
    await page.waitForFunction(
      () => document.querySelectorAll('[data-workspace-path^="big/"]').length === 100,
    );
    assert.equal(await row(page, 'big').locator('.ws-tree-arrow').textContent(), '⌄');
    assert.equal(await row(page, 'big/f0000').evaluate((r) => r.style.paddingLeft), '22px');
    await scrollUntil(page, 'big/', 250);
    await frames(page);
    assert.equal(await nodes(page, 'big/'), 250);
    assert.equal(await page.locator('[data-workspace-path="big"] .ws-directory-more').count(), 0);
    assert.deepEqual(await listedOffsets(page, 'big'), [0, 100, 200]);
    await row(page, 'big').click();
    await row(page, 'big').click();
    await row(page, 'big').click();
    assert.deepEqual(await listedOffsets(page, 'big'), [0, 100, 200]);
    await row(page, 'huge').click();
    await scrollUntil(page, 'huge/', 1000);
    await page.locator('[data-workspace-path="huge"] .ws-directory-cap').waitFor();
    assert.equal(
      await page.textContent('[data-workspace-path="huge"] .ws-directory-cap'),
      'This directory has over 1,000 entries; showing the first 1,000',
    );
    assert.equal(await nodes(page, 'huge/'), 1000);
    assert.deepEqual(
      await listedOffsets(page, 'huge'),
      [0, 100, 200, 300, 400, 500, 600, 700, 800, 900],
    );
  });

  test('a repeated entry, a failing second page, a failed directory listed again, an empty root', async () => {
    const dup = {
      name: 'f0005',
      relative_path: 'f0005',
      is_dir: false,
      size_bytes: 0,
      modified_unix_seconds: null,
    };
    const page = await treePage({
      '': { count: 150, extra: { 100: [dup] } },
      d: { count: 250 },
      e: { count: 3 },
    });
    // A click without scrolling it into view, which would let the observer load it first.
    await page.$eval('#workspace-file-tree > .ws-directory-more', (line) => line.click());
    await page.waitForFunction(
      () => !document.querySelector('#workspace-file-tree > .ws-directory-more'),
    );
    assert.equal(await page.locator('#workspace-file-tree > .ws-tree-node').count(), 150);

    await page.evaluate(() => {
      window.__tree[''] = { count: 2, names: ['d', 'e'], dirs: ['d', 'e'] };
      window.__fail['d@100'] = 'workspace I/O failed';
      window.__fail['e@0'] = 'permission denied';
    });
    await page.click('#workspace-refresh');
    await row(page, 'd').click();
    await page.waitForFunction(
      () => document.querySelectorAll('[data-workspace-path^="d/"]').length === 100,
    );
    await page.$eval('[data-workspace-path="d"] .ws-directory-more', (line) => line.click());
    await page.waitForFunction(() =>
      document
        .querySelector('[data-workspace-path="d"] > .ws-tree-children')
        .textContent.startsWith('Failed'),
    );
    assert.equal(
      await page.evaluate(
        () => document.querySelector('[data-workspace-path="d"] > .ws-tree-children').innerHTML,
      ),
      '<div class="ws-state">Failed to load: workspace I/O failed</div>',
    );
    await row(page, 'e').click();
    await page.waitForFunction(
      () =>
        document.querySelector('[data-workspace-path="e"] .ws-state')?.textContent ===
        'Failed to load: permission denied',
    );
    await row(page, 'e').click();
    await page.evaluate(() => delete window.__fail['e@0']);
    await row(page, 'e').click();
    await page.waitForFunction(
      () => document.querySelectorAll('[data-workspace-path^="e/"]').length === 3,
    );
    assert.deepEqual(await listedOffsets(page, 'e'), [0, 0]);

    await page.evaluate(() => {
      window.__tree[''] = { count: 0 };
    });
    await page.click('#workspace-refresh');
    await page.waitForFunction(
      () =>
        document.getElementById('workspace-file-tree').textContent === 'This directory is empty',
    );
  });

  // ---- the preview pane, driven directly

  async function previewPage(options = {}) {
    const page = await open(options);
    const id = await launch(page);
    await setMode(page, id, 'files');
    return page;
  }
  // renderPreview(title, record, diff, path) inside the page; the record may be given as source
  // text to build values JSON cannot carry.
  const render = (page, title, record, diff = false, path = undefined) =>
    page.evaluate(
      ([title, record, diff, path]) => {
        const value = typeof record === 'string' ? new Function(`return (${record});`)() : record;
        __quillmoxTest.workspace.preview.renderPreview(title, value, diff, path);
      },
      [title, record, diff, path],
    );
  const pane = (page) =>
    page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      const shown = [
        'workspace-preview-image',
        'workspace-markdown-preview',
        'workspace-preview-code',
      ].filter((id) => !byId(id).hidden);
      return {
        title: byId('workspace-preview-title').textContent,
        notice: byId('workspace-preview-notice').classList.contains('show')
          ? byId('workspace-preview-notice').textContent
          : null,
        shown,
        buttons: [...byId('workspace-preview-actions').querySelectorAll('button')].map(
          (b) =>
            `${b.textContent}${b.classList.contains('active') ? '*' : ''}${b.disabled ? ' (off)' : ''}`,
        ),
      };
    });
  const switchTo = (page, label) =>
    page.click(`#workspace-preview-actions button:text-is("${label}")`);

  test('Markdown: placeholders, link spans, task boxes, raw HTML as text, the switch and its limit', async () => {
    const page = await previewPage();
    await page.evaluate(() => __quillmoxTest.workspace.preview.showPreviewLoading('README.md'));
    assert.deepEqual(await pane(page), {
      title: 'README.md',
      notice: null,
      shown: ['workspace-preview-code'],
      buttons: ['Preview* (off)', 'Source (off)'],
    });
    assert.equal(await page.textContent('#workspace-preview-code'), 'Loading…');
    const text = [
      '# Title',
      '',
      '![](logo.png) ![Logo](logo.png) [docs](guide.md) <https://x.example/auto>',
      '',
      'a <b>bold</b> word',
      'next line',
      '',
      '- [x] done',
      '- [ ] open',
      '',
      'loose:',
      '',
      '- [x] one',
      '',
      '- [ ] two',
      '',
      '| a | b |',
      '|:---:|--:|',
      '| 1 | 2 |',
      '',
      '```js',
      'let x;',
      '```',
    ].join('\n');
    await render(page, 'README.md', { kind: 'text', content: text, size_bytes: text.length });
    assert.deepEqual(await pane(page), {
      title: 'README.md',
      notice: null,
      shown: ['workspace-markdown-preview'],
      buttons: ['Preview*', 'Source'],
    });
    const seen = await page.evaluate(() => {
      const view = document.getElementById('workspace-markdown-preview');
      const all = (s) => [...view.querySelectorAll(s)];
      return {
        placeholders: all('.ws-md-image-placeholder').map((e) => e.textContent),
        links: all('.ws-md-link').map((e) => e.textContent),
        anchors: all('a, img, b, br').length,
        targets: view.innerHTML.includes('guide.md') || view.innerHTML.includes('logo.png'),
        paragraph: all('p')[1].textContent,
        tasks: all('li.ws-md-task').map((li) => [
          li.querySelector('.ws-md-task-box').textContent,
          li.textContent,
        ]),
        loose: all('ul')[1].textContent.replace(/\s+/g, ' ').trim(),
        styled: all('[style]').length,
        cells: all('td').length,
        code: view.querySelector('pre code').className,
      };
    });
    assert.deepEqual(seen, {
      placeholders: ['[Image: image]', '[Image: Logo]'],
      links: ['docs', 'https://x.example/auto'],
      anchors: 0,
      targets: false,
      paragraph: 'a <b>bold</b> word\nnext line',
      tasks: [
        ['✓', '✓done'],
        ['', 'open'],
      ],
      loose: '[x] one [ ] two',
      styled: 0,
      cells: 2,
      code: 'language-js',
    });
    const html = await page.innerHTML('#workspace-markdown-preview');
    await switchTo(page, 'Source');
    assert.deepEqual((await pane(page)).shown, ['workspace-preview-code']);
    assert.equal(
      await page.locator('#workspace-preview-code > .ws-code-line').count(),
      text.split('\n').length,
    );
    assert.equal(
      await page.textContent('#workspace-preview-code .ws-code-line .ws-token.keyword'),
      '# Title',
    );
    await switchTo(page, 'Preview');
    assert.equal(await page.innerHTML('#workspace-markdown-preview'), html);

    for (const size of ['-1', 'NaN', '8388609']) {
      await render(page, 'big.md', `{ kind: 'text', content: '# big', size_bytes: ${size} }`);
      assert.deepEqual(
        await pane(page),
        {
          title: 'big.md',
          notice: 'Document is too large to render',
          shown: ['workspace-preview-code'],
          buttons: ['Preview (off)', 'Source* (off)'],
        },
        size,
      );
    }
  });

  test('tables, patches, diffs, notices, images and fallbacks', async () => {
    const page = await previewPage();
    const fields = (r) => Array.from({ length: 40 }, (_, c) => `r${r}c${c}`).join(',');
    const csv = Array.from({ length: 151 }, (_, r) => fields(r)).join('\n');
    await render(page, 'data.csv', { kind: 'text', content: csv, size_bytes: csv.length });
    const table = () =>
      page.evaluate(() => {
        const view = document.getElementById('workspace-markdown-preview');
        return {
          classes: view.className,
          th: view.querySelectorAll('thead th').length,
          rows: view.querySelectorAll('tbody tr').length,
          cells: [...view.querySelectorAll('tbody tr')].map((r) => r.children.length),
          first: view.querySelector('th')?.textContent,
        };
      });
    const big = await table();
    assert.deepEqual(
      { ...big, cells: new Set(big.cells) },
      {
        classes: 'ws-markdown-preview ws-developer-preview',
        th: 30,
        rows: 100,
        cells: new Set([30]),
        first: 'r0c0',
      },
    );
    await render(page, 'data.TSV', { kind: 'text', content: 'a\tb,c\n1\t2', size_bytes: 9 });
    assert.deepEqual(
      await page.evaluate(() =>
        [...document.querySelectorAll('.ws-table-wrap th, .ws-table-wrap td')].map(
          (c) => c.textContent,
        ),
      ),
      ['a', 'b,c', '1', '2'],
    );
    await switchTo(page, 'Source');
    assert.deepEqual(await pane(page), {
      title: 'data.TSV',
      notice: null,
      shown: ['workspace-preview-code'],
      buttons: ['Preview', 'Source*'],
    });
    for (const [path, content] of [
      ['broken.csv', '"open,a\n1,2'],
      ['x.svg', '<g/>'],
      ['blank.csv', '\n,,\n'],
    ]) {
      await render(page, path, { kind: 'text', content, size_bytes: content.length });
      assert.deepEqual((await pane(page)).buttons, [], path);
    }

    const patch =
      'diff --git a/src/main.rs b/src/main.rs\n--- a/src/main.rs\n+++ b/src/main.rs\n@@ -1 +1 @@\n-fn old() {}\n+fn main() {}\n' +
      '+++ b/tool.py\n+def f(): return 1\n fn';
    await render(page, 'fix.patch', { kind: 'text', content: patch, size_bytes: patch.length });
    const diffLines = () =>
      page.evaluate(() =>
        [...document.getElementById('workspace-preview-code').children].map((line) => [
          line.className,
          line.querySelector('.ws-diff-prefix')?.textContent ?? '',
          [...line.querySelectorAll('.ws-token.keyword')].map((k) => k.textContent).join(' '),
        ]),
      );
    const coloured = [
      ['ws-diff-line header', '', ''],
      ['ws-diff-line header', '', ''],
      ['ws-diff-line header', '', ''],
      ['ws-diff-line hunk', '', ''],
      ['ws-diff-line del', '-', 'fn'],
      ['ws-diff-line add', '+', 'fn'],
      ['ws-diff-line header', '', ''],
      ['ws-diff-line add', '+', 'def return'],
      ['ws-diff-line plain', ' ', ''],
    ];
    assert.deepEqual(await diffLines(), coloured);
    assert.deepEqual((await pane(page)).buttons, ['Preview*', 'Source']);
    await switchTo(page, 'Source');
    assert.equal(await page.locator('#workspace-preview-code > .ws-code-line').count(), 9);
    await render(
      page,
      'Commit abc',
      { kind: 'text', content: patch + '\n', size_bytes: 1 },
      true,
      'commit',
    );
    assert.deepEqual(await diffLines(), [...coloured, ['ws-diff-line plain', '', '']]);
    assert.deepEqual((await pane(page)).buttons, []);
    await render(page, 'x', { kind: 'text', content: '', size_bytes: 0 }, true);
    assert.equal(
      await page.textContent('#workspace-preview-code'),
      'No diff is available for this file',
    );
    await render(page, 'empty.txt', { kind: 'text', content: '', size_bytes: 0 });
    assert.equal(await page.textContent('#workspace-preview-code'), '');

    await render(page, 'a.bin', { kind: 'binary', content: 'ignored', size_bytes: 3 });
    assert.deepEqual(await pane(page), {
      title: 'a.bin',
      notice: 'Binary files cannot be previewed',
      shown: ['workspace-preview-code'],
      buttons: [],
    });
    await render(page, 'big.log', { kind: 'too_large', content: '', size_bytes: 5242880 });
    assert.equal((await pane(page)).notice, 'File is too large to preview (5.0 MiB)');
    const png =
      'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    await render(page, 'dot.png', { kind: 'image', content: png, size_bytes: 70 });
    assert.deepEqual(await pane(page), {
      title: 'dot.png',
      notice: null,
      shown: ['workspace-preview-image'],
      buttons: [],
    });
    assert.equal(await page.getAttribute('#workspace-preview-image', 'src'), png);
    await render(page, 'main.c', { kind: 'text', content: 'int x = 1; // c\n\n', size_bytes: 1 });
    assert.deepEqual(
      await page.evaluate(() =>
        [...document.querySelectorAll('#workspace-preview-code > .ws-code-line')].map((l) =>
          [...l.children].map((t) => `${t.className}:${t.textContent}`).join('|'),
        ),
      ),
      [
        'ws-token keyword:int|ws-token plain: x = |ws-token number:1|ws-token plain:; |ws-token comment:// c',
        'ws-token plain:',
        'ws-token plain:',
      ],
    );
    assert.equal(await page.getAttribute('#workspace-preview-image', 'src'), null);
    const listing = 'notes (table)\n  id INTEGER\n';
    await render(page, 'notes.db', { kind: 'database', content: listing, size_bytes: 8192 });
    assert.deepEqual(await pane(page), {
      title: 'notes.db',
      notice: null,
      shown: ['workspace-preview-code'],
      buttons: [],
    });
    assert.equal(await page.textContent('#workspace-preview-code'), listing);
    await render(page, 'links.7z', { kind: 'archive', content: '', size_bytes: 0 });
    assert.deepEqual(await pane(page), {
      title: 'links.7z',
      notice: null,
      shown: ['workspace-preview-code'],
      buttons: [],
    });
    assert.equal(
      await page.textContent('#workspace-preview-code'),
      'This archive has no entries to list',
    );
    await render(page, 'two.zip', { kind: 'archive', content: '4 B\tone.txt', size_bytes: 0 });
    assert.equal(await page.textContent('#workspace-preview-code'), '4 B\tone.txt');
    await render(page, 'notes.txt', { kind: 'text', content: 'a\nb', size_bytes: 3 });
    assert.deepEqual(
      await page.evaluate(() => [
        document.getElementById('workspace-preview-code').children.length,
        document.getElementById('workspace-preview-code').textContent,
      ]),
      [0, 'a\nb'],
    );
  });

  test('hostile content renders as text and runs nothing', async () => {
    const page = await previewPage();
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss().catch(() => {});
    });
    const payloads = [
      ['a.md', '<img src=x onerror="window.__pwned=1">'],
      ['b.md', '[x](javascript:window.__pwned=1) and ![x](x" onerror="window.__pwned=1)'],
      ['c.md', '<script>window.__pwned=1</script>\n\n<a href="javascript:window.__pwned=1">x</a>'],
      ['1.svg', '<svg/onload=window.__pwned=1></svg>'],
      [
        '2.svg',
        '<svg><animate attributeName="href" values="javascript:window.__pwned=1"/><a><text>x</text></a></svg>',
      ],
      ['3.svg', '<svg><set attributeName="onmouseover" to="window.__pwned=1"/></svg>'],
      ['4.svg', '<svg ONLOAD="window.__pwned=1"></svg>'],
      ['5.svg', '<svg\nonload="window.__pwned=1"></svg>'],
      ['6.svg', '<svg><foreignObject><img src=x onerror="window.__pwned=1"></foreignObject></svg>'],
      ['7.svg', '<svg><image href="x" onerror="window.__pwned=1"/></svg>'],
      ['8.svg', '<svg><a xlink:href="javascript:window.__pwned=1"><text>x</text></a></svg>'],
      ['9.svg', '<svg><script>window.__pwned=1</script><style>*{}</style></svg>'],
      [
        'cells.csv',
        'a,b\n<img src=x onerror=window.__pwned=1>,"<script>window.__pwned=1</script>"',
      ],
      ['page.js', '<script>window.__pwned=1</script><img src=x onerror=window.__pwned=1>'],
    ];
    for (const [path, content] of payloads) {
      await render(page, path, { kind: 'text', content, size_bytes: content.length });
      await frames(page, 3);
      const found = await page.evaluate(() => {
        const bad = [];
        for (const element of document.querySelectorAll('.ws-preview *')) {
          for (const { name, value } of element.attributes) {
            if (/^on/i.test(name) || /javascript:/i.test(value))
              bad.push(`${element.tagName} ${name}`);
          }
          // HTML names are upper case, SVG names keep their case.
          if (
            ['SCRIPT', 'IMG', 'A', 'IFRAME', 'script', 'foreignObject', 'animate', 'set'].includes(
              element.tagName,
            ) &&
            element.id !== 'workspace-preview-image'
          )
            bad.push(element.tagName);
        }
        return { bad, pwned: window.__pwned ?? null };
      });
      assert.deepEqual(found, { bad: [], pwned: null }, path);
    }
    assert.deepEqual(dialogs, []);
    const [, cells] = payloads.find(([path]) => path === 'cells.csv');
    await render(page, 'cells.csv', { kind: 'text', content: cells, size_bytes: cells.length });
    assert.deepEqual(
      await page.evaluate(() =>
        [...document.querySelectorAll('.ws-table-wrap td')].map((td) => td.textContent),
      ),
      ['<img src=x onerror=window.__pwned=1>', '<script>window.__pwned=1</script>'],
    );
    // A scrubbed drawing that keeps its shapes is shown as a picture.
    await render(page, 'ok.svg', {
      kind: 'text',
      content:
        '<svg width="10" height="10"><rect onclick="x()" fill="url(#g)" width="5" height="5"/></svg>',
      size_bytes: 1,
    });
    assert.equal(
      await page.innerHTML('.ws-svg-preview'),
      '<svg width="10" height="10"><rect fill="url(#g)" width="5" height="5"></rect></svg>',
    );
  });

  test('token and diff colours in both themes, with screenshots', async () => {
    const page = await previewPage();
    await render(page, 'a.js', { kind: 'text', content: 'const s = "x"; 42 // c', size_bytes: 1 });
    const colours = () =>
      page.evaluate(() => {
        const colour = (s) => getComputedStyle(document.querySelector(s)).color;
        return ['keyword', 'string', 'number', 'comment'].map((k) =>
          colour(`#workspace-preview-code .ws-token.${k}`),
        );
      });
    const gray = (page) =>
      page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.color = 'var(--gray)';
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      });
    assert.deepEqual(await colours(), [
      'rgb(199, 146, 234)',
      'rgb(236, 196, 141)',
      'rgb(247, 140, 108)',
      await gray(page),
    ]);
    assert.equal(
      await page.evaluate(
        () => getComputedStyle(document.querySelector('.ws-token.comment')).fontStyle,
      ),
      'italic',
    );
    const shots = process.env.QUILLMOX_PAGE_SCREENSHOTS;
    if (shots) mkdirSync(shots, { recursive: true });
    const shoot = async (name) => {
      if (shots)
        await page.screenshot({ path: join(shots, `${name}.png`), animations: 'disabled' });
    };
    await shoot('workspace-code-dark');
    await page.evaluate(() => document.getElementById('btn-theme').click());
    assert.deepEqual(await colours(), [
      'rgb(130, 80, 223)',
      'rgb(154, 103, 0)',
      'rgb(188, 76, 0)',
      await gray(page),
    ]);
    await shoot('workspace-code-light');
    await render(page, 'd', { kind: 'text', content: '+a\n-b', size_bytes: 1 }, true);
    assert.deepEqual(
      await page.evaluate(() =>
        ['add', 'del'].map(
          (k) => getComputedStyle(document.querySelector(`.ws-diff-line.${k}`)).backgroundColor,
        ),
      ),
      ['rgba(74, 222, 128, 0.07)', 'rgba(248, 81, 73, 0.07)'],
    );
    assert.equal(
      await page.evaluate(
        () => getComputedStyle(document.querySelector('.ws-diff-line')).minHeight,
      ),
      '17.05px',
    );
    await shoot('workspace-diff-light');
  });
});
