// The workspace lists and texts as a user meets them: a language change reaches the git view and
// the preview, the row actions and the size/date column stay in view beside very long names, the
// branch selector's text is readable, and git's errors keep their lines; hostile names, subjects
// and errors are shown as text and nothing in them runs.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { change, english, GIT_SCRIPT, gitPage } from './git_stub.mjs';
import { skipReason, startHarness } from './page_harness.mjs';

const PROJECT = '/work/proj';
const LONG = `${'very-long-folder-name/'.repeat(14)}file.txt`;
const HOSTILE = '<img src=x onerror="window.__ran=1">\u0007\u001b[31m';
// The file tree answers what window.__entries holds.
const TREE_SCRIPT = `answers.list_workspace_entries = () => window.__entries ?? { entries: [], has_more: false, capped: false };`;

describe('workspace rows and texts on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open(git, mode = 'git') {
    const page = await harness.openPage({ storage: english, script: GIT_SCRIPT + TREE_SCRIPT });
    await harness.load(page);
    const g = gitPage(page);
    await g.setGit(git);
    const id = await page.evaluate(
      (project) => __quillmoxTest.launchSession('shell', project, null),
      PROJECT,
    );
    await page.evaluate(([id, mode]) => __quillmoxTest.setSidePanelMode(id, mode), [id, mode]);
    if (mode === 'git') await page.waitForSelector('#workspace-git-list .ws-git-row');
    return g;
  }

  const changes = (...list) => ({ status: { is_repo: true, branch: 'main', changes: list } });
  const translate = (g, key) => g.page.evaluate((key) => __quillmoxTest.translate(key), key);
  const sectionTitles = (g) =>
    g.page.evaluate(() =>
      [
        ...document.querySelectorAll(
          '#workspace-git-list .ws-git-section:not([hidden]) .ws-git-section-title',
        ),
      ].map((s) => s.textContent),
    );
  const actionTitles = (g) =>
    g.page.evaluate(() => [...document.querySelectorAll('.ws-row-action')].map((b) => b.title));

  test('a language change renders the sections, the row tooltips, the preview title and the hunk buttons again', async () => {
    const g = await open({
      ...changes(
        change('a.txt', 'M', null),
        change('b.txt', null, 'M'),
        change('new.txt', null, '?'),
      ),
      diffs: {
        'S:a.txt': {
          kind: 'text',
          content: 'diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+y\n',
          mime_type: 'text/x-diff',
          size_bytes: 9,
        },
      },
    });
    assert.deepEqual(await sectionTitles(g), ['Staged (1)', 'Unstaged (2)']);
    assert.equal(await g.text('#workspace-preview-title'), 'Preview');
    await g.page.evaluate(() => __quillmoxTest.setLanguage('zh'));
    const zh = Object.fromEntries(
      await Promise.all(
        [
          'workspace_staged',
          'workspace_unstaged',
          'workspace_unstage',
          'workspace_stage',
          'workspace_discard',
          'workspace_preview',
          'workspace_untracked_preview',
          'workspace_hunk_unstage',
        ].map(async (k) => [k, await translate(g, k)]),
      ),
    );
    assert.notEqual(zh.workspace_staged, 'Staged');
    assert.deepEqual(await sectionTitles(g), [
      `${zh.workspace_staged} (1)`,
      `${zh.workspace_unstaged} (2)`,
    ]);
    assert.deepEqual(await actionTitles(g), [
      zh.workspace_unstage,
      zh.workspace_stage,
      zh.workspace_discard,
      zh.workspace_stage,
      zh.workspace_discard,
    ]);
    assert.equal(await g.text('#workspace-preview-title'), zh.workspace_preview);

    // A title with a translated part, and the hunk buttons of a diff, follow the language too.
    await g.page.click('.ws-git-row[data-change-key="unstaged:new.txt"] .ws-git-row-main');
    await g.page.waitForFunction(
      () => document.getElementById('workspace-preview-code').textContent === 'contents of new.txt',
    );
    assert.equal(
      await g.text('#workspace-preview-title'),
      `new.txt · ${zh.workspace_untracked_preview}`,
    );
    await g.page.evaluate(() => __quillmoxTest.setLanguage('en'));
    assert.equal(await g.text('#workspace-preview-title'), 'new.txt · Untracked file contents');
    await g.page.click('.ws-git-row[data-change-key="staged:a.txt"] .ws-git-row-main');
    await g.page.waitForSelector('#workspace-preview-actions button');
    assert.equal(await g.text('#workspace-preview-actions button'), 'Unstage hunk 1');
    await g.page.evaluate(() => __quillmoxTest.setLanguage('zh'));
    assert.equal(
      await g.text('#workspace-preview-actions button'),
      zh.workspace_hunk_unstage.replace('{0}', '1'),
    );
  });

  test("the operation banner says its text again in a new language; git's own output stays", async () => {
    const g = await open(changes(change('b.txt', null, 'M')));
    await g.page.hover('.ws-git-row[data-change-key="unstaged:b.txt"]');
    await g.page.click(
      '.ws-git-row[data-change-key="unstaged:b.txt"] .ws-row-action[title="Discard"]',
    );
    await g.page.click('#confirm-ok');
    await g.page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'Discard',
    );
    await g.page.evaluate(() => __quillmoxTest.setLanguage('zh'));
    assert.equal(await g.text('#workspace-operation'), await translate(g, 'workspace_discard'));
    await g.page.evaluate(() => __quillmoxTest.setLanguage('en'));
    assert.equal(await g.text('#workspace-operation'), 'Discard');
    await g.fail('git_discard_paths', 'error: pathspec did not match');
    await g.page.hover('.ws-git-row[data-change-key="unstaged:b.txt"]');
    await g.page.click(
      '.ws-git-row[data-change-key="unstaged:b.txt"] .ws-row-action[title="Discard"]',
    );
    await g.page.click('#confirm-ok');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.startsWith('error'),
    );
    await g.page.evaluate(() => __quillmoxTest.setLanguage('zh'));
    assert.equal(await g.text('#workspace-operation'), 'error: pathspec did not match');
  });

  // The box of `selector` (the first match) against the visible box of the list `view`.
  const boxes = (g, selector, view) =>
    g.page.evaluate(
      ([selector, view]) => {
        const box = (node) => {
          const r = node.getBoundingClientRect();
          return { left: Math.round(r.left), right: Math.round(r.right) };
        };
        return {
          item: box(document.querySelector(selector)),
          view: box(document.querySelector(view)),
        };
      },
      [selector, view],
    );
  const inside = ({ item, view }) => item.left >= view.left && item.right <= view.right;

  test('beside a very long path, each row keeps its actions in view; the list still scrolls to the whole name', async () => {
    const g = await open(changes(change(LONG, null, 'M'), change('a.txt', null, 'M')));
    const row = g.page.locator('.ws-git-row[data-change-key="unstaged:a.txt"]');
    await row.hover();
    const placed = await boxes(
      g,
      '.ws-git-row[data-change-key="unstaged:a.txt"] .ws-row-actions',
      '#workspace-git-list',
    );
    assert.ok(inside(placed), JSON.stringify(placed));
    await row.locator('.ws-row-action:text-is("+")').click();
    await g.waitCalls('git_stage_paths', 1);
    assert.deepEqual(await g.calls('git_stage_paths'), [{ project: PROJECT, paths: ['a.txt'] }]);
    const widths = await g.page.evaluate(() => {
      const list = document.getElementById('workspace-git-list');
      return { scroll: list.scrollWidth, client: list.clientWidth };
    });
    assert.ok(widths.scroll > widths.client, JSON.stringify(widths));
  });

  test('beside a very long name, the file tree keeps every size and date in view', async () => {
    const g = await open(changes(), 'files');
    const entry = (name) => ({
      name,
      relative_path: name,
      is_dir: false,
      size_bytes: 2048,
      modified_unix_seconds: 1700000000,
    });
    await g.page.evaluate(
      (entries) => {
        window.__entries = { entries, has_more: false, capped: false };
      },
      [entry(LONG.replaceAll('/', '-')), entry('a.txt')],
    );
    await g.page.evaluate(() => __quillmoxTest.workspace.refresh());
    await g.page.waitForSelector('[data-workspace-path="a.txt"] .ws-tree-meta');
    const placed = await boxes(
      g,
      '[data-workspace-path="a.txt"] .ws-tree-meta',
      '#workspace-files-view',
    );
    assert.ok(inside(placed), JSON.stringify(placed));
  });

  test('the branch selector draws its own face: its chosen text is readable in either theme', async () => {
    const g = await open(changes(change('a.txt', null, 'M')));
    const face = () =>
      g.page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('workspace-branch'));
        return {
          appearance: style.appearance,
          color: style.color,
          background: style.backgroundColor,
        };
      });
    const dark = await face();
    await g.page.click('#btn-theme');
    const light = await face();
    for (const shown of [dark, light]) {
      assert.equal(shown.appearance, 'none');
      assert.notEqual(shown.color, shown.background, JSON.stringify(shown));
    }
    assert.notEqual(dark.background, light.background);
  });

  // The number of lines the text of `selector` takes on screen.
  const shownLines = (g, selector) =>
    g.page.evaluate((selector) => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector(selector));
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    }, selector);

  test("git's multi-line error keeps its lines; a very long one wraps inside the panel", async () => {
    const g = await open(changes(change('a.txt', null, 'M')));
    await g.fail('git_stage_paths', 'error: one\nerror: two\nfatal: three');
    await g.page.click('#workspace-stage-all');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.startsWith('error: one'),
    );
    assert.equal(await shownLines(g, '#workspace-operation'), 3);
    await g.fail('git_stage_paths', `fatal: ${'x'.repeat(3000)}`);
    await g.page.click('#workspace-stage-all');
    await g.page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent.length > 3000,
    );
    const banner = await g.page.evaluate(() => {
      const node = document.getElementById('workspace-operation');
      return { scroll: node.scrollWidth, client: node.clientWidth };
    });
    assert.ok(banner.scroll <= banner.client, JSON.stringify(banner));
  });

  test('markup and control characters in names, subjects and errors are shown as text and run nothing', async () => {
    const g = await open({
      ...changes(change(HOSTILE, null, 'M'), change('a.txt', null, 'M')),
      history: [
        {
          hash: 'a'.repeat(40),
          short_hash: 'aaaaaaa',
          subject: HOSTILE,
          author: HOSTILE,
          date: 'x',
          parents: [],
          refs: [HOSTILE],
        },
      ],
      refs: [{ name: HOSTILE, kind: 'local', current: true }],
    });
    await g.fail('git_unstage_paths', `error: ${HOSTILE}`);
    await g.setGit(changes(change(HOSTILE, 'M', null)));
    await g.page.evaluate(() => __quillmoxTest.workspace.views.git.refresh(false));
    await g.page.waitForSelector('#workspace-git-list .ws-git-row[data-change-key^="staged:"]');
    await g.page.click('#workspace-unstage-all');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.startsWith('error: '),
    );
    assert.equal(await g.text('#workspace-operation'), `error: ${HOSTILE}`);
    assert.equal(await g.text('.ws-git-path'), HOSTILE);
    assert.equal(
      await g.page.evaluate(
        () => document.getElementById('workspace-branch').selectedOptions[0].textContent,
      ),
      HOSTILE,
    );
    await g.page.click('#workspace-tab-history');
    await g.page.waitForSelector('.ws-history-row');
    assert.equal(await g.text('.ws-history-subject'), HOSTILE);
    assert.equal(await g.text('.ws-history-ref-badge'), HOSTILE);
    assert.equal(
      await g.page.evaluate(() => document.querySelectorAll('#workspace-panel img').length),
      1,
    ); // the preview's own
    assert.equal(await g.page.evaluate(() => window.__ran), undefined);
  });
});
