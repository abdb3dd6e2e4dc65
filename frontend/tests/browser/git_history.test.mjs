import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { english, GIT_SCRIPT, gitPage } from './git_stub.mjs';
import { skipReason, startHarness } from './page_harness.mjs';

const PROJECT = '/work/proj';

// n commits, newest first; every seventh a merge, the first with two refs.
function commits(n) {
  return Array.from({ length: n }, (_, i) => ({
    hash: `${String(n - i).padStart(4, '0')}${'a'.repeat(36)}`,
    short_hash: `${String(n - i).padStart(4, '0')}aaa`,
    parents: i % 7 === 3 ? ['p1', 'p2'] : ['p1'],
    refs: i === 0 ? ['HEAD -> main', 'tag: v1'] : [],
    author: 'Ada',
    date: '2026-01-02T03:04:05+00:00',
    subject: `commit ${n - i}`,
  }));
}

describe('the history view on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open(git = {}) {
    const page = await harness.openPage({ storage: english, script: GIT_SCRIPT, clock: true });
    await harness.load(page);
    await page.clock.runFor(1000);
    const g = gitPage(page);
    await g.setGit(git);
    const id = await page.evaluate(
      (project) => __quillmoxTest.launchSession('shell', project, null),
      PROJECT,
    );
    await page.evaluate((id) => __quillmoxTest.setSidePanelMode(id, 'history'), id);
    await page.waitForFunction(
      () =>
        !document
          .querySelector('#workspace-history-list > .ws-state')
          ?.textContent.startsWith('Loading'),
    );
    return g;
  }
  const rowCount = (g) =>
    g.page.evaluate(() => document.querySelectorAll('.ws-history-row').length);
  const historyCalls = (g) => g.calls('git_workspace_history');
  // Scrolls the list to its end until `count` rows are shown.
  const scrollTo = (g, count) =>
    g.page.waitForFunction(
      (count) => {
        const list = document.getElementById('workspace-history-list');
        list.scrollTop = list.scrollHeight;
        return document.querySelectorAll('.ws-history-row').length >= count;
      },
      count,
      { polling: 100 },
    );
  const scrollEnd = (g) =>
    g.page.evaluate(() => {
      const list = document.getElementById('workspace-history-list');
      list.scrollTop = list.scrollHeight;
      list.dispatchEvent(new Event('scroll'));
    });
  const menuOn = (g, index, x, y) =>
    g.page.evaluate(
      ([index, x, y]) => {
        document.querySelectorAll('.ws-history-row')[index].dispatchEvent(
          new MouseEvent('contextmenu', {
            bubbles: true,
            cancelable: true,
            clientX: x,
            clientY: y,
          }),
        );
      },
      [index, x, y],
    );
  const chooseItem = (g, text) => g.page.click(`.ws-commit-menu button:text-is("${text}")`);

  test('pages of 20 while scrolling: 20, 40, 45 and no request after; exactly 20 asks once more', async () => {
    const g = await open({ history: commits(45) });
    assert.equal(await rowCount(g), 20);
    // Outside mode history the scroll loads nothing; coming back reloads.
    await g.page.click('#workspace-tab-git');
    await scrollEnd(g);
    await g.page.clock.runFor(100);
    assert.equal(await g.callCount('git_workspace_history'), 1);
    await g.page.click('#workspace-tab-history');
    await g.waitCalls('git_workspace_history', 2);
    await g.page.waitForFunction(() => document.querySelectorAll('.ws-history-row').length === 20);
    await scrollTo(g, 40);
    await scrollTo(g, 45);
    await scrollEnd(g);
    await g.page.clock.runFor(100);
    assert.deepEqual(
      (await historyCalls(g)).map((c) => c.skip),
      [0, 0, 20, 40],
    );
    assert.deepEqual((await historyCalls(g))[0], {
      project: PROJECT,
      skip: 0,
      limit: 20,
      query: null,
      author: null,
      reference: null,
    });
    assert.deepEqual((await g.calls('git_workspace_status')).slice(-1), [{ project: PROJECT }]);

    const exact = await open({ history: commits(20) });
    await scrollEnd(exact);
    await exact.waitCalls('git_workspace_history', 2);
    await scrollEnd(exact);
    await exact.page.clock.runFor(100);
    assert.deepEqual(
      (await historyCalls(exact)).map((c) => c.skip),
      [0, 20],
    );
    assert.equal(await rowCount(exact), 20);
  });

  test('the filter: read at reload, blank as null, Enter, ignored during a load, the reference only with it', async () => {
    const g = await open({
      history: commits(3),
      refs: [
        { name: 'main', kind: 'local', current: true },
        { name: 'dev', kind: 'local', current: false },
      ],
    });
    await g.page.click('#workspace-tab-git');
    await g.page.waitForFunction(
      () => document.getElementById('workspace-history-ref').options.length === 3,
    );
    await g.page.click('#workspace-tab-history');
    await g.waitCalls('git_workspace_history', 2);
    await g.page.selectOption('#workspace-history-ref', 'dev');
    await g.page.fill('#workspace-history-query', '   ');
    await g.page.fill('#workspace-history-author', ' Ada ');
    await g.page.clock.runFor(100);
    assert.equal(await g.callCount('git_workspace_history'), 2);
    await g.page.press('#workspace-history-query', 'Enter');
    await g.waitCalls('git_workspace_history', 3);
    assert.deepEqual((await historyCalls(g))[2], {
      project: PROJECT,
      skip: 0,
      limit: 20,
      query: null,
      author: 'Ada',
      reference: 'dev',
    });
    await g.hold('git_workspace_history');
    await g.page.fill('#workspace-history-query', 'fix');
    await g.page.click('#workspace-history-filter');
    await g.waitWaiting('git_workspace_history', 1);
    assert.equal(await g.text('#workspace-history-list'), 'Loading…');
    await g.page.fill('#workspace-history-query', 'other');
    await g.page.click('#workspace-history-filter');
    await g.page.press('#workspace-history-author', 'Enter');
    await g.page.clock.runFor(100);
    assert.equal(await g.callCount('git_workspace_history'), 4);
    await g.answer('git_workspace_history', 0, commits(2));
    await g.page.waitForFunction(() => document.querySelectorAll('.ws-history-row').length === 2);
    await g.release('git_workspace_history');
    await g.page.click('#workspace-history-filter');
    await g.waitCalls('git_workspace_history', 5);
    assert.deepEqual(
      (await historyCalls(g)).slice(3).map((c) => c.query),
      ['fix', 'other'],
    );
    // A failing reference replaces the rows; no page follows under the failure.
    await g.fail('git_workspace_history', 'invalid history reference');
    await g.page.click('#workspace-history-filter');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-history-list').textContent.startsWith('Failed'),
    );
    assert.equal(
      await g.text('#workspace-history-list'),
      'Failed to load: invalid history reference',
    );
    assert.equal(await rowCount(g), 0);
    await g.fail('git_workspace_history', null);
    await g.setGit({ history: [] });
    await g.page.click('#workspace-history-filter');
    await g.page.waitForFunction(
      () =>
        document.getElementById('workspace-history-list').textContent ===
        'This project has no commit history yet',
    );
    await g.setGit({ status: { is_repo: false, branch: null, changes: [] } });
    const before = await g.callCount('git_workspace_history');
    await g.page.click('#workspace-history-filter');
    await g.page.waitForFunction(
      () =>
        document.getElementById('workspace-history-list').textContent ===
        'The current project is not a Git repository',
    );
    assert.equal(await g.callCount('git_workspace_history'), before);
  });

  test('rows: ◆ and ●, badges only with refs, the date, hostile subjects as text; a click shows the commit', async () => {
    const hostile = '<img src=x onerror=window.__pwned=1>';
    const g = await open({
      history: [
        {
          hash: 'abcdef1234567890',
          short_hash: 'abcdef1',
          parents: ['a', 'b'],
          refs: ['HEAD -> x<b>y', 'origin/main'],
          author: 'Ada <b>',
          date: '2026-01-02T03:04:05+00:00',
          subject: hostile,
        },
        {
          hash: '1234567abcdef',
          short_hash: '1234567',
          parents: [],
          refs: [],
          author: 'Bob',
          date: 'not a date',
          subject: 'root',
        },
      ],
    });
    const shown = await g.page.evaluate(() =>
      [...document.querySelectorAll('.ws-history-row')].map((row) => ({
        title: row.title,
        graph: `${row.querySelector('.ws-history-graph').textContent} ${row.querySelector('.ws-history-graph').title}`,
        subject: row.querySelector('.ws-history-subject').textContent,
        meta: row.querySelector('.ws-history-meta').textContent,
        refs: row.querySelector('.ws-history-refs')
          ? [...row.querySelectorAll('.ws-history-ref-badge')].map((b) => b.textContent)
          : null,
      })),
    );
    // The page's one date style: the local date and the 24-hour time to the minute.
    const localDate = await g.page.evaluate(() => {
      const date = new Date('2026-01-02T03:04:05+00:00');
      const two = (n) => String(n).padStart(2, '0');
      return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
    });
    assert.deepEqual(shown, [
      {
        title: hostile,
        graph: '◆ abcdef1',
        subject: hostile,
        meta: `Ada <b> · ${localDate}`,
        refs: ['HEAD -> x<b>y', 'origin/main'],
      },
      { title: 'root', graph: '● 1234567', subject: 'root', meta: 'Bob · not a date', refs: null },
    ]);
    assert.equal(
      await g.page.locator('#workspace-history-list img, #workspace-history-list b').count(),
      0,
    );
    await g.page.click('.ws-history-row >> nth=1');
    await g.page.waitForFunction(
      () => document.querySelectorAll('#workspace-preview-code .ws-diff-line').length > 1,
    );
    assert.deepEqual(await g.calls('git_workspace_commit_diff'), [
      { project: PROJECT, commit: '1234567abcdef' },
    ]);
    assert.equal(await g.text('#workspace-preview-title'), 'Commit 1234567');
    assert.equal(await g.page.locator('#workspace-preview-actions button').count(), 0);
    assert.equal(await g.page.locator('#workspace-preview-code .selectable').count(), 0);
    await g.fail('git_workspace_commit_diff', 'invalid commit id');
    await g.page.click('.ws-history-row >> nth=0');
    await g.page.waitForFunction(
      () =>
        document.getElementById('workspace-preview-code').textContent ===
        'Failed to load: invalid commit id',
    );
    assert.equal(await g.page.evaluate(() => window.__pwned ?? null), null);
    const look = await g.page.evaluate(() => {
      const style = (s) => getComputedStyle(document.querySelector(s));
      return [
        style('.ws-history-row').gridTemplateColumns.split(' ')[0],
        style('.ws-history-ref-badge').fontSize,
        style('.ws-history-filters').position,
        style('.ws-history-filters').gridTemplateColumns.split(' ')[1],
        style('#workspace-history-query').height,
      ];
    });
    assert.deepEqual(look, ['58px', '9px', 'sticky', '80px', '27px']);
  });

  test('the commit menu: its items, its place near the corner, what closes it, and its actions', async () => {
    const g = await open({ history: commits(3) });
    const { hash } = commits(3)[0];
    await menuOn(g, 0, 1035, 695);
    const menu = await g.page.evaluate(() => {
      const node = document.querySelector('.ws-commit-menu');
      return {
        parent: node.parentElement.tagName,
        left: node.style.left,
        top: node.style.top,
        position: getComputedStyle(node).position,
        items: [...node.querySelectorAll('button')].map(
          (b) => `${b.textContent}${b.classList.contains('danger') ? '!' : ''}`,
        ),
        count: document.querySelectorAll('.ws-commit-menu').length,
      };
    });
    assert.deepEqual(menu, {
      parent: 'BODY',
      left: '860px',
      top: '400px',
      position: 'fixed',
      count: 1,
      items: [
        'Copy commit hash',
        'New branch',
        'Tag',
        'Cherry-pick',
        'Revert!',
        'Reset --soft',
        'Reset --mixed',
        'Reset --hard!',
      ],
    });
    // Escape and scrolling leave it; another right click replaces it; a press outside removes it.
    await g.page.keyboard.press('Escape');
    await g.page.evaluate(() =>
      document.getElementById('workspace-history-list').dispatchEvent(new Event('scroll')),
    );
    assert.equal(await g.page.locator('.ws-commit-menu').count(), 1);
    await menuOn(g, 1, 30, 40);
    assert.deepEqual(
      await g.page.evaluate(() => [
        document.querySelectorAll('.ws-commit-menu').length,
        document.querySelector('.ws-commit-menu').style.left,
      ]),
      [1, '30px'],
    );
    await g.page.mouse.click(600, 20);
    assert.equal(await g.page.locator('.ws-commit-menu').count(), 0);

    // The page's own text dialog, never the web view's prompt: Escape and an empty answer send
    // nothing; a name creates the branch and reloads.
    const nativeDialogs = [];
    g.page.on('dialog', (dialog) => {
      nativeDialogs.push(dialog.type());
      dialog.dismiss().catch(() => {});
    });
    const answer = async (text, how) => {
      await g.page.locator('#ov-confirm.show #confirm-input:visible').waitFor();
      assert.equal(await g.page.evaluate(() => document.activeElement.id), 'confirm-input');
      await g.page.keyboard.type(text);
      await g.page.keyboard.press(how);
      await g.page.waitForFunction(
        () => !document.getElementById('ov-confirm').classList.contains('show'),
      );
    };
    await menuOn(g, 0, 50, 50);
    await chooseItem(g, 'New branch');
    await g.page.locator('#ov-confirm.show').waitFor();
    assert.deepEqual(
      [
        await g.text('#confirm-title'),
        await g.text('#confirm-message'),
        await g.text('#confirm-ok'),
        await g.text('#confirm-cancel'),
      ],
      ['New branch', 'Enter the new branch name', 'OK', 'Cancel'],
    );
    await answer('typed then dropped', 'Escape');
    await menuOn(g, 0, 50, 50);
    await chooseItem(g, 'New branch');
    await answer('', 'Enter');
    await g.page.clock.runFor(100);
    assert.equal(await g.callCount('git_create_branch'), 0);
    const histories = await g.callCount('git_workspace_history');
    await menuOn(g, 0, 50, 50);
    await chooseItem(g, 'New branch');
    // The field starts empty each time.
    await answer('feature/x', 'Enter');
    await g.waitCalls('git_workspace_history', histories + 1);
    assert.deepEqual(await g.calls('git_create_branch'), [
      { project: PROJECT, name: 'feature/x', startPoint: hash, checkout: true },
    ]);
    assert.equal(await g.text('#workspace-operation'), 'New branch');
    assert.equal(await g.page.locator('#confirm-input').isHidden(), true);

    // Reset --hard: declined sends nothing; accepted resets and reloads.
    await menuOn(g, 0, 50, 50);
    await chooseItem(g, 'Reset --hard');
    await g.page.locator('#ov-confirm.show').waitFor();
    assert.equal(
      await g.text('#confirm-message'),
      'Run Reset --hard? Check the current workspace state first.',
    );
    await g.page.click('#confirm-cancel');
    await g.page.clock.runFor(100);
    assert.equal(await g.callCount('git_reset_to'), 0);
    await menuOn(g, 0, 50, 50);
    await chooseItem(g, 'Reset --hard');
    await g.page.click('#confirm-ok');
    await g.waitCalls('git_workspace_history', histories + 2);
    assert.deepEqual(await g.calls('git_reset_to'), [
      { project: PROJECT, commit: hash, mode: 'hard' },
    ]);

    // Cherry-pick asks nothing and shows git's output; a failed revert shows its error and does not reload.
    await g.setGit({ results: { git_commit_action: '[main 89abcde] picked' } });
    await menuOn(g, 1, 50, 50);
    await chooseItem(g, 'Cherry-pick');
    await g.waitCalls('git_workspace_history', histories + 3);
    assert.deepEqual((await g.calls('git_commit_action'))[0], {
      project: PROJECT,
      action: 'cherry_pick',
      commit: commits(3)[1].hash,
    });
    assert.equal(await g.text('#workspace-operation'), '[main 89abcde] picked');
    await g.fail('git_commit_action', 'error: could not revert <b>');
    await menuOn(g, 1, 50, 50);
    await chooseItem(g, 'Revert');
    await g.page.click('#confirm-ok');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.startsWith('error'),
    );
    assert.equal(await g.text('#workspace-operation'), 'error: could not revert <b>');
    assert.equal(await g.callCount('git_workspace_history'), histories + 3);
    await g.fail('git_create_tag', "fatal: 'bad..name' is not a valid tag name");
    await menuOn(g, 2, 50, 50);
    await chooseItem(g, 'Tag');
    assert.deepEqual(
      [await g.text('#confirm-title'), await g.text('#confirm-message')],
      ['Tag', 'Enter the tag name'],
    );
    await answer('bad..name', 'Enter');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.startsWith('fatal'),
    );
    assert.deepEqual(await g.calls('git_create_tag'), [
      { project: PROJECT, name: 'bad..name', target: commits(3)[2].hash },
    ]);
    assert.deepEqual(nativeDialogs, []);

    // A project change removes an open menu.
    await menuOn(g, 0, 50, 50);
    await g.page.evaluate(() => __quillmoxTest.workspace.setProject('/work/other'));
    assert.equal(await g.page.locator('.ws-commit-menu').count(), 0);
    const style = await g.page.evaluate(() => {
      const menu = document.createElement('div');
      menu.className = 'ws-commit-menu';
      menu.innerHTML = '<button class="danger">x</button>';
      document.body.append(menu);
      const s = getComputedStyle(menu);
      const out = [
        s.zIndex,
        s.minWidth,
        s.borderRadius,
        getComputedStyle(menu.firstChild).textAlign,
      ];
      menu.remove();
      return out;
    });
    assert.deepEqual(style, ['1000', '150px', '7px', 'left']);
  });

  test('a project change drops a load in progress', async () => {
    const g = await open({ history: commits(3) });
    await g.hold('git_workspace_history');
    await g.page.click('#workspace-history-filter');
    await g.waitWaiting('git_workspace_history', 1);
    await g.page.evaluate(() => __quillmoxTest.workspace.setProject('/work/other'));
    await g.answer('git_workspace_history', 0, commits(3));
    await g.page.clock.runFor(100);
    assert.equal(await g.text('#workspace-history-list'), 'Loading…');
    // Not loading any more: the next reload goes out.
    await g.release('git_workspace_history');
    await g.page.evaluate(() => __quillmoxTest.workspace.refresh());
    await g.page.waitForFunction(() => document.querySelectorAll('.ws-history-row').length === 3);
    assert.equal((await g.calls('git_workspace_history')).at(-1).project, '/work/other');
  });
});
