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
    const page = await harness.openPage({ storage: { ...english, ...storage }, script: DESK_SCRIPT + script, ...options });
    await harness.load(page);
    return page;
  }

  const launch = (page, project = '/work/proj') =>
    page.evaluate((project) => __quillmoxTest.launchSession('shell', project, null), project);
  const setMode = (page, id, mode) => page.evaluate(([id, mode]) => __quillmoxTest.setSidePanelMode(id, mode), [id, mode]);
  const waitingCount = (page, cmd) => page.evaluate((cmd) => window.__waiting[cmd]?.length ?? 0, cmd);
  const waitFor = (page, cmd, count) =>
    page.waitForFunction(([cmd, count]) => (window.__waiting[cmd]?.length ?? 0) >= count, [cmd, count]);
  // Answers the n-th waiting call of cmd with a value, or rejects it with an error text.
  const answer = (page, cmd, index, value, error) =>
    page.evaluate(([cmd, index, value, error]) => {
      const call = window.__waiting[cmd][index];
      if (error !== undefined) call.reject(error);
      else call.resolve(value);
    }, [cmd, index, value, error]);
  const panelClasses = (page) =>
    page.evaluate(() => [...document.getElementById('workspace-panel').classList].filter((c) => !c.startsWith('refresh')).sort());
  const inlineWidth = (page) => page.evaluate(() => document.getElementById('workspace-panel').style.width);
  const entry = (name, isDir = false) => ({ name, relative_path: name, is_dir: isDir, size_bytes: 1536, modified_unix_seconds: null });
  const frames = (page, n = 2) =>
    page.evaluate((n) => new Promise((resolve) => {
      const step = (left) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
      step(n);
    }), n);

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
      width: '360px', header: '42px', resizer: '5px', classes: ['stage', 'workspace-files-open', 'workspace-open'], hidden: 'false',
    });
    await answer(plain, 'list_workspace_entries', 0, { entries: [entry('a')], has_more: false, capped: false });
    await plain.locator('.ws-tree-row').waitFor();
    assert.equal(await plain.locator('.ws-tree-row').evaluate((e) => getComputedStyle(e).height), '28px');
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
      const at = (type, x) => resizer.dispatchEvent(new PointerEvent(type, { bubbles: true, clientX: x, pointerId: 1 }));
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
      document.getElementById('workspace-resizer').dispatchEvent(new PointerEvent('pointerup', { bubbles: true, pointerId: 1 }));
      return [localStorage.getItem('quillmox.workspacePanelWidth.files'), document.body.classList.contains('ws-resizing')];
    });
    assert.deepEqual(stored, ['412.5', false]);
    await page.reload();
    await page.waitForFunction(() => globalThis.__quillmoxTest !== undefined);
    await setMode(page, await launch(page), 'files');
    assert.equal(await inlineWidth(page), '413px');
  });

  test('the preview splitter: stored heights from 140, the 140 floor, inert while collapsed', async () => {
    const page = await open({ storage: { 'quillmox.workspacePreviewHeight': '120' } });
    const property = () => page.evaluate(() => document.querySelector('.ws-main').style.getPropertyValue('--workspace-preview-height'));
    assert.equal(await property(), '');
    const id = await launch(page);
    await setMode(page, id, 'files');
    const drag = (y) =>
      page.evaluate((y) => {
        const splitter = document.getElementById('workspace-preview-resizer');
        const at = (type) => splitter.dispatchEvent(new PointerEvent(type, { bubbles: true, clientY: y, pointerId: 2 }));
        at('pointerdown');
        const resizing = document.body.classList.contains('ws-preview-resizing');
        at('pointermove');
        at('pointerup');
        return resizing;
      }, y);
    const box = await page.locator('.ws-main').boundingBox();
    assert.equal(await drag(box.y + box.height - 20), true);
    assert.equal(await property(), '140px');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.workspacePreviewHeight')), '140');
    assert.equal(await page.locator('.ws-preview').evaluate((e) => e.getBoundingClientRect().height), 140);
    await drag(box.y + 150);
    assert.equal(await property(), `${Math.min(Math.max(140, box.height - 105), box.y + box.height - (box.y + 150))}px`);
    await page.click('#workspace-preview-title');
    assert.equal(await page.getAttribute('#workspace-preview-title', 'aria-expanded'), 'false');
    const collapsed = await property();
    assert.equal(await drag(box.y + box.height - 20), false);
    assert.equal(await property(), collapsed);
    assert.equal(await page.locator('.ws-preview').evaluate((e) => e.getBoundingClientRect().height), 34);
    assert.equal(await page.locator('#workspace-preview-code').isVisible(), false);

    const tall = await open({ storage: { 'quillmox.workspacePreviewHeight': '300' } });
    assert.equal(await tall.evaluate(() => document.querySelector('.ws-main').style.getPropertyValue('--workspace-preview-height')), '300px');
  });

  test('overlapping refreshes, the indicator of the last one, and the 3 s tick only in git mode when not busy', async () => {
    const page = await open({ clock: true });
    await page.clock.runFor(1000);
    const id = await launch(page);
    await setMode(page, id, 'files');
    await waitFor(page, 'list_workspace_entries', 1);
    // The button is disabled while a refresh runs; the panel's refresh operation (a language switch
    // calls it) overlaps the first.
    await page.evaluate(() => __quillmoxTest.workspace.refresh());
    await waitFor(page, 'list_workspace_entries', 2);
    const refresh = () => page.evaluate(() => ({
      disabled: document.getElementById('workspace-refresh').disabled,
      label: document.getElementById('workspace-refresh-progress').getAttribute('aria-label'),
      state: ['refreshing', 'refreshed', 'refresh-error'].filter((c) => document.getElementById('workspace-panel').classList.contains(c)),
    }));
    assert.deepEqual(await refresh(), { disabled: true, label: 'Refreshing workspace…', state: ['refreshing'] });
    await answer(page, 'list_workspace_entries', 1, { entries: [entry('a')], has_more: false, capped: false });
    await page.locator('.ws-tree-row').waitFor();
    assert.deepEqual(await refresh(), { disabled: true, label: 'Refreshing workspace…', state: ['refreshing'] });
    await answer(page, 'list_workspace_entries', 0, null, 'permission denied');
    await page.waitForFunction(() => !document.getElementById('workspace-refresh').disabled);
    assert.deepEqual(await refresh(), { disabled: false, label: 'Workspace refresh failed', state: ['refresh-error'] });
    assert.equal(await page.textContent('#workspace-file-tree'), 'Failed to load: permission denied');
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
    await page.evaluate(() => { window.__gitBusy = true; });
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => window.__gitRefreshes.length), 3);
    await page.evaluate(() => { window.__gitBusy = false; });
    await page.click('#workspace-tab-history');
    await page.clock.runFor(3000);
    assert.equal(await page.evaluate(() => window.__gitRefreshes.length), 3);
    await page.click('#workspace-tab-git');
    await setMode(page, id, 'shell');
    assert.ok((await panelClasses(page)).includes('shell-mode'));
    assert.deepEqual(await page.evaluate(() => ['#workspace-refresh', '.ws-tabs', '.ws-main', '#workspace-refresh-progress']
      .map((s) => getComputedStyle(document.querySelector(s)).display)), ['none', 'none', 'none', 'none']);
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
      git.refresh = async () => { window.__gitRefreshes += 1; return true; };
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
    assert.equal((await page.evaluate(() => __quillmoxTest.tab(__quillmoxTest.layout().activeTabId))).id, id);
    await page.click('#workspace-tab-history');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.ws-browser')].map((v) => v.hidden)), [true, true, false]);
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
    const calls = await page.evaluate(() => window.__waiting.list_workspace_entries.map((c) => c.args));
    assert.deepEqual(calls, [
      { project: '/work/first/', relativePath: '', offset: 0, limit: 100 },
      { project: '/work/second', relativePath: '', offset: 0, limit: 100 },
    ]);
    await answer(page, 'list_workspace_entries', 1, { entries: [entry('new.txt')], has_more: false, capped: false });
    await page.locator('.ws-tree-row').waitFor();
    await answer(page, 'list_workspace_entries', 0, { entries: [entry('old.txt')], has_more: true, capped: false });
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
});
