// The workspace panel's git and history modes against the real desktop on the loopback host, on
// repositories made here with the real git: the change list, staging, discarding, line staging,
// commits, Commit & Push to a bare origin, history pages, badges and filters, the commit menu,
// a host without git, and hostile names, subjects and branches shown as text.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { tempDir } from '../e2e/harness.mjs';
import { loopbackTest } from './harness.mjs';

const HOSTILE = '<img src=x onerror=window.__pwned=1>';
const DATE = '2026-01-02T03:04:05+00:00';
const gitHome = tempDir('quillmox-git-home-');
// The same git settings for the test's own runs and for the desktop's.
const GIT_ENV = {
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Ada',
  GIT_AUTHOR_EMAIL: 'ada@example.invalid',
  GIT_COMMITTER_NAME: 'Ada',
  GIT_COMMITTER_EMAIL: 'ada@example.invalid',
  GIT_AUTHOR_DATE: DATE,
  GIT_COMMITTER_DATE: DATE,
};

function git(cwd, args, { input, env = {} } = {}) {
  return execFileSync('git', args, {
    cwd,
    input,
    encoding: 'utf8',
    env: { ...process.env, HOME: gitHome, ...GIT_ENV, ...env },
  });
}

function write(dir, name, content) {
  fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
  fs.writeFileSync(path.join(dir, name), content);
}

function repository(files = { 'README.md': 'hello\n' }) {
  const dir = tempDir('quillmox-git-repo-');
  git(dir, ['init', '-q', '-b', 'main']);
  for (const [name, content] of Object.entries(files)) write(dir, name, content);
  git(dir, ['add', '-A']);
  git(dir, ['commit', '-q', '-m', 'first']);
  return dir;
}

// The rows git's own status gives: X (staged) and Y (unstaged) of porcelain v1, NUL-separated.
function expectedRows(dir) {
  const out = git(dir, ['status', '--porcelain=v1', '-z', '--untracked-files=all']);
  const rows = { staged: [], unstaged: [] };
  const fields = out.split('\0').filter(Boolean);
  for (let i = 0; i < fields.length; i += 1) {
    const [x, y, file] = [fields[i][0], fields[i][1], fields[i].slice(3)];
    if (x === 'R' || x === 'C') i += 1;
    if (x !== ' ' && x !== '?') rows.staged.push(`staged:${file} ${x}`);
    if (y !== ' ') rows.unstaged.push(`unstaged:${file} ${y}`);
  }
  return [...rows.staged, ...rows.unstaged];
}

const seen = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1', 'quillmox.coached': '1' };
const hostEnv = { SHELL: '/bin/sh', ...GIT_ENV };

async function openPanel(browser, run, project, mode) {
  const page = await browser.open(run.url, seen);
  await page.waitForFunction(
    () => globalThis.__quillmoxTest && !document.getElementById('boot-splash'),
  );
  const id = await page.evaluate(
    (project) => __quillmoxTest.launchSession('shell', project, null),
    project,
  );
  await page.evaluate(([id, mode]) => __quillmoxTest.setSidePanelMode(id, mode), [id, mode]);
  return page;
}

const shownRows = (page) =>
  page.$$eval('#workspace-git-list .ws-git-row[data-change-key]', (rows) =>
    rows.map((r) => `${r.dataset.changeKey} ${r.querySelector('.ws-git-status').textContent}`),
  );
// Runs visible refreshes until `done(page)` holds; a refresh is awaited in the page, then checked.
async function refreshUntil(page, done, what) {
  const deadline = Date.now() + 30000;
  for (;;) {
    await page.evaluate(() => __quillmoxTest.workspace.views.git.refresh(false));
    if (await done()) return;
    if (Date.now() > deadline) {
      const shown = await page.evaluate(() =>
        document.getElementById('workspace-git-view').textContent.slice(0, 400),
      );
      throw new Error(`the git view never showed ${what}; it shows ${JSON.stringify(shown)}`);
    }
    await new Promise((resolve) => {
      setTimeout(resolve, 200);
    }); // the poll interval
  }
}
// Refreshes until the rows equal git's own status.
async function rowsSettle(page, dir) {
  const expected = expectedRows(dir);
  await refreshUntil(
    page,
    async () => JSON.stringify(await shownRows(page)) === JSON.stringify(expected),
    JSON.stringify(expected),
  );
  return expected;
}
// Waits for the operation area to end in success or error and says which, with its text, so a
// failed run shows git's own words instead of a timeout.
async function operationEnds(page, expected) {
  const banner = () =>
    page.evaluate(() => {
      const area = document.getElementById('workspace-operation');
      return {
        state: ['success', 'error'].find((name) => area.classList.contains(name)) ?? 'none',
        text: area.textContent,
      };
    });
  try {
    await page.waitForFunction(() =>
      /\b(success|error)\b/.test(document.getElementById('workspace-operation').className),
    );
  } catch (error) {
    const last = await banner();
    throw new Error(`the operation did not end: the banner shows "${last.text}"`, { cause: error });
  }
  const last = await banner();
  assert.equal(last.state, expected, last.text);
}
const idle = (page) => page.waitForFunction(() => !__quillmoxTest.workspace.views.git.isBusy());
const rowButton = (page, key) =>
  page.locator(`.ws-git-row[data-change-key="${key}"] .ws-git-row-main`);
async function rowAction(page, key, text) {
  // The row's actions show under the pointer; a closing dialog must not be in the way.
  await page.locator('#ov-confirm.show').waitFor({ state: 'hidden' });
  // Rows that fade in or out move the others under the pointer.
  await page.waitForFunction(
    () => document.querySelectorAll('.ws-row-leave, .ws-row-enter').length === 0,
  );
  const row = page.locator(`.ws-git-row[data-change-key="${key}"]`);
  if ((await row.count()) === 0) {
    throw new Error(
      `no row ${key}: ${await page.evaluate(() =>
        JSON.stringify([
          document.getElementById('workspace-git-list').textContent.slice(0, 300),
          document.getElementById('workspace-operation').textContent,
          __quillmoxTest.workspace.isOpen(),
        ]),
      )}`,
    );
  }
  await row.hover();
  await row.locator(`.ws-row-action:text-is("${text}")`).click();
}
const fromHunk = (diff) => diff.slice(diff.indexOf('@@'));
const diffButtons = (page) =>
  page.$$eval('#workspace-preview-actions button', (buttons) =>
    buttons.map((b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`),
  );
async function buttonsBecome(page, expected) {
  try {
    await page.waitForFunction(
      (expected) =>
        JSON.stringify(
          [...document.querySelectorAll('#workspace-preview-actions button')].map(
            (b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`,
          ),
        ) === expected,
      JSON.stringify(expected),
    );
  } catch (error) {
    throw new Error(`the hunk buttons stayed ${JSON.stringify(await diffButtons(page))}`, {
      cause: error,
    });
  }
}
const operationBanner = (page) =>
  page.evaluate(() => {
    const area = document.getElementById('workspace-operation');
    return { shown: area.classList.contains('show'), text: area.textContent };
  });

loopbackTest(
  'git changes on a real repository: rows, discard, stage all, lines, commits',
  {
    testPage: true,
    env: hostEnv,
    timeout: 300000,
  },
  async ({ run, browser }) => {
    const dir = repository({
      'keep.txt': 'a\nb\ne\n',
      'mirror.txt': 'a\nb\ne\n',
      'tracked.txt': 'one\n',
      'gone.txt': 'bye\n',
      'both.txt': '1\n',
    });
    write(dir, 'keep.txt', 'a\nc\ne\n');
    write(dir, 'mirror.txt', 'a\nc\ne\n');
    write(dir, 'tracked.txt', 'changed\n');
    fs.rmSync(path.join(dir, 'gone.txt'));
    write(dir, 'both.txt', '2\n');
    git(dir, ['add', 'both.txt']);
    write(dir, 'both.txt', '3\n');
    write(dir, 'deep/new.txt', 'new\n');
    write(dir, HOSTILE, 'x\n');
    const page = await openPanel(browser, run, dir, 'git');
    const expected = await rowsSettle(page, dir);
    assert.ok(
      expected.includes('unstaged:deep/new.txt ?') &&
        expected.includes('staged:both.txt M') &&
        expected.includes('unstaged:both.txt M'),
    );
    assert.equal(
      await page.textContent('#workspace-git-meta'),
      '⎇ main · ↑0 ↓0',
      await page.evaluate(() =>
        JSON.stringify([
          document.getElementById('workspace-git-list').textContent.slice(0, 200),
          __quillmoxTest.workspace.isOpen(),
          __quillmoxTest.workspace.mode(),
          document.getElementById('workspace-project').title,
        ]),
      ),
    );

    // Discarding a tracked file restores it; an untracked one is deleted.
    await rowAction(page, 'unstaged:tracked.txt', '×');
    await page.click('#confirm-ok');
    await idle(page);
    await page.waitForFunction(
      () => !document.querySelector('[data-change-key="unstaged:tracked.txt"]'),
    );
    assert.equal(fs.readFileSync(path.join(dir, 'tracked.txt'), 'utf8'), 'one\n');
    await rowAction(page, 'unstaged:deep/new.txt', '×');
    await page.click('#confirm-ok');
    await page.waitForFunction(
      () => !document.querySelector('[data-change-key="unstaged:deep/new.txt"]'),
    );
    assert.equal(fs.existsSync(path.join(dir, 'deep/new.txt')), false);
    await rowsSettle(page, dir);

    // Only the added line of keep.txt: the index gets a, b, c, e.
    await rowButton(page, 'unstaged:keep.txt').click();
    await page
      .locator('#workspace-preview-actions button:text-is("Apply selected lines 1")')
      .waitFor();
    const lineOf = (text) =>
      page.$$eval(
        '#workspace-preview-code > .ws-diff-line',
        (lines, text) => lines.findIndex((l) => l.textContent === text),
        text,
      );
    await page.evaluate(
      (n) => document.getElementById('workspace-preview-code').children[n].click(),
      await lineOf('+c'),
    );
    await page.click('#workspace-preview-actions button:text-is("Apply selected lines 1")');
    await idle(page);
    assert.equal(git(dir, ['show', ':keep.txt']), 'a\nb\nc\ne\n');
    assert.equal(
      fromHunk(git(dir, ['diff', '--cached', '--', 'keep.txt'])),
      '@@ -1,3 +1,4 @@\n a\n b\n+c\n e\n',
    );
    // mirror.txt staged whole, then only its added line unstaged: the index keeps the removal (a, e).
    await rowAction(page, 'unstaged:mirror.txt', '+');
    await idle(page);
    await rowsSettle(page, dir);
    await rowButton(page, 'staged:mirror.txt').click();
    await page.locator('#workspace-preview-actions button:text-is("Unstage hunk 1")').waitFor();
    await page.evaluate(
      (n) => document.getElementById('workspace-preview-code').children[n].click(),
      await lineOf('+c'),
    );
    await page.click('#workspace-preview-actions button:text-is("Apply selected lines 1")');
    await idle(page);
    assert.equal(git(dir, ['show', ':mirror.txt']), 'a\ne\n');
    // The staged diff on screen is the index's now: the removal alone, nothing picked.
    assert.deepEqual(await diffButtons(page), ['Unstage hunk 1', 'Apply selected lines 1 (off)']);
    const shownDiff = await page.$$eval('#workspace-preview-code > *', (lines) =>
      lines.map((l) => l.textContent).join('\n'),
    );
    assert.equal(
      fromHunk(shownDiff).trimEnd(),
      fromHunk(git(dir, ['diff', '--cached', '--', 'mirror.txt'])).trimEnd(),
    );

    // Stage all: every changed path is in the index.
    await rowsSettle(page, dir);
    await page.click('#workspace-stage-all');
    await idle(page);
    await rowsSettle(page, dir);
    assert.deepEqual(
      git(dir, ['diff', '--cached', '--name-only', '-z']).split('\0').filter(Boolean).sort(),
      ['both.txt', 'gone.txt', 'keep.txt', 'mirror.txt', HOSTILE].sort(),
    );
    assert.equal(
      await page.locator('.ws-git-section[data-git-section="unstaged"]').evaluate((s) => s.hidden),
      true,
    );

    // A commit from the form, with the message as typed.
    const message = '  Fix: the <b>thing</b>  \n\n\n  body line\t\n\n';
    await page.click('#workspace-commit-launcher');
    await page.fill('#workspace-commit-message', message);
    await page.click('#workspace-commit');
    await page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'Commit succeeded',
    );
    assert.equal(
      git(dir, ['log', '-1', '--format=%B']),
      `${git(dir, ['stripspace'], { input: message })}\n`,
    );
    await rowsSettle(page, dir);
    assert.equal(await page.textContent('#workspace-git-list'), 'No Git changes in the workspace');
    assert.equal(await page.locator('#workspace-commit-launcher').isHidden(), true);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  },
);

loopbackTest(
  'Commit & Push to a bare origin, fetch, and the labels against rev-list',
  {
    testPage: true,
    env: hostEnv,
    timeout: 300000,
  },
  async ({ run, browser }) => {
    const bare = tempDir('quillmox-git-origin-');
    git(bare, ['init', '-q', '--bare', '-b', 'main']);
    const dir = repository();
    git(dir, ['remote', 'add', 'origin', bare]);
    git(dir, ['push', '-q', '-u', 'origin', 'main']);
    for (const n of [1, 2]) {
      write(dir, `local${n}.txt`, `${n}\n`);
      git(dir, ['add', '-A']);
      git(dir, ['commit', '-q', '-m', `local ${n}`]);
    }
    const page = await openPanel(browser, run, dir, 'git');
    const count = (range) => Number(git(dir, ['rev-list', '--count', range]).trim());
    const labels = () =>
      page.evaluate(() =>
        ['workspace-pull', 'workspace-push'].map((id) => document.getElementById(id).textContent),
      );
    await page.waitForFunction(
      () => document.getElementById('workspace-push').textContent === 'Push(2)',
    );
    assert.equal(count('origin/main..HEAD'), 2);
    assert.equal(await page.textContent('#workspace-git-meta'), '⎇ main · origin/main · ↑2 ↓0');

    write(dir, 'pushed.txt', 'p\n');
    await rowsSettle(page, dir);
    await rowAction(page, 'unstaged:pushed.txt', '+');
    await idle(page);
    await rowsSettle(page, dir);
    await page.click('#workspace-commit-launcher');
    await page.fill('#workspace-commit-message', 'pushed');
    await page.click('#workspace-commit-push');
    await operationEnds(page, 'success');
    await idle(page);
    assert.equal(git(bare, ['rev-parse', 'main']), git(dir, ['rev-parse', 'HEAD']));
    assert.equal(git(dir, ['rev-parse', 'origin/main']), git(dir, ['rev-parse', 'HEAD']));
    assert.equal(await page.textContent('.ws-operation-title'), 'Push(3) completed');
    assert.match(await page.textContent('.ws-operation-log'), /^\$ git push --progress\n\n/);
    assert.deepEqual(await labels(), ['Pull', 'Push']);

    // Another clone pushes a commit; Fetch shows it as behind.
    const other = tempDir('quillmox-git-other-');
    git(other, ['clone', '-q', bare, '.']);
    write(other, 'theirs.txt', 't\n');
    git(other, ['add', '-A']);
    git(other, ['commit', '-q', '-m', 'theirs']);
    git(other, ['push', '-q', 'origin', 'main']);
    await page.click('#workspace-fetch');
    await page.waitForFunction(
      () => document.getElementById('workspace-pull').textContent === 'Pull(1)',
    );
    assert.equal(count('HEAD..origin/main'), 1);
    assert.equal(await page.textContent('.ws-operation-title'), 'Fetch completed');
    await idle(page);
    await page.click('#workspace-pull');
    await page.waitForFunction(
      () => document.getElementById('workspace-pull').textContent === 'Pull',
    );
    assert.equal(git(dir, ['rev-parse', 'HEAD']), git(bare, ['rev-parse', 'main']));
    // A push that git refuses shows the error state with git's text.
    git(other, ['commit', '-q', '--allow-empty', '-m', 'again']);
    git(other, ['push', '-q', 'origin', 'main']);
    git(dir, ['commit', '-q', '--allow-empty', '-m', 'diverged']);
    await idle(page);
    await refreshUntil(
      page,
      async () => (await page.textContent('#workspace-push')) === 'Push(1)',
      'Push(1)',
    );
    await page.click('#workspace-push');
    await operationEnds(page, 'error');
    assert.equal(await page.textContent('.ws-operation-title'), 'Push(1) failed');
    assert.match(await page.textContent('.ws-operation-log'), /rejected/);
  },
);

function history(count, { merge = false } = {}) {
  const dir = repository();
  for (let n = 2; n <= count; n += 1) {
    if (merge && n === count) {
      git(dir, ['switch', '-q', '-c', 'side', 'HEAD~2']);
      write(dir, 'side.txt', 'side\n');
      git(dir, ['add', '-A']);
      git(dir, ['commit', '-q', '-m', 'side work']);
      git(dir, ['switch', '-q', 'main']);
      git(dir, ['merge', '-q', '--no-ff', '-m', 'merge side', 'side']);
      continue;
    }
    write(dir, 'log.txt', `${n}\n`);
    git(dir, ['add', '-A']);
    git(dir, ['commit', '-q', '-m', n % 5 === 0 ? `fix number ${n}` : `change ${n}`], {
      env: n % 3 === 0 ? { GIT_AUTHOR_NAME: 'Bob' } : {},
    });
  }
  return dir;
}

loopbackTest(
  'history on real repositories: pages, a merge, badges, filters and the commit menu',
  {
    testPage: true,
    env: hostEnv,
    timeout: 300000,
  },
  async ({ run, browser }) => {
    const long = history(45);
    const page = await openPanel(browser, run, long, 'history');
    const rowCount = () => page.evaluate(() => document.querySelectorAll('.ws-history-row').length);
    await page.waitForFunction(() => document.querySelectorAll('.ws-history-row').length === 20);
    for (const count of [40, 45]) {
      await page.waitForFunction(
        (count) => {
          const list = document.getElementById('workspace-history-list');
          list.scrollTop = list.scrollHeight;
          return document.querySelectorAll('.ws-history-row').length >= count;
        },
        count,
        { polling: 100 },
      );
    }
    const subjects = await page.$$eval('.ws-history-subject', (s) => s.map((e) => e.textContent));
    assert.deepEqual(subjects, git(long, ['log', '--format=%s']).trimEnd().split('\n'));
    assert.equal(await rowCount(), 45);

    // Filters against git's own counts.
    const filtered = async (query, author) => {
      await page.fill('#workspace-history-query', query);
      await page.fill('#workspace-history-author', author);
      await page.click('#workspace-history-filter');
      await page.waitForFunction(
        () => !document.getElementById('workspace-history-list').textContent.startsWith('Loading'),
      );
      return rowCount();
    };
    const gitCount = (args) =>
      git(long, ['log', '--format=%H', ...args])
        .split('\n')
        .filter(Boolean).length;
    assert.equal(await filtered('', 'Bob'), gitCount(['--author=Bob']));
    assert.equal(await filtered('fix', ''), gitCount(['--grep=fix']));
    assert.equal(await filtered('fix', 'Bob'), gitCount(['--grep=fix', '--author=Bob']));
    assert.equal(await filtered('', ''), 20);

    // The menu: a branch, a tag and a hard reset, each checked with git.
    // Names are asked in the page's own text dialog.
    const answers = [];
    const menuAction = async (index, item) => {
      await page.locator('.ws-history-row').nth(index).click({ button: 'right' });
      await page.click(`.ws-commit-menu button:text-is("${item}")`);
      if (item !== 'New branch' && item !== 'Tag') return;
      await page.locator('#ov-confirm.show #confirm-input:visible').waitFor();
      await page.fill('#confirm-input', answers.shift());
      await page.click('#confirm-ok');
    };
    // The operation, its refresh and the history's reload are over.
    const settled = () =>
      page.waitForFunction(
        () =>
          !__quillmoxTest.workspace.views.git.isBusy() &&
          document.querySelectorAll('.ws-history-row').length > 0,
      );
    const hashes = git(long, ['log', '--format=%H']).trim().split('\n');
    answers.push('bad..name');
    await menuAction(2, 'New branch');
    await page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'invalid branch name',
    );
    await settled();
    assert.equal(git(long, ['branch', '--show-current']).trim(), 'main');
    answers.push('x<b>y');
    await menuAction(2, 'New branch');
    await page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'New branch',
    );
    await settled();
    assert.equal(git(long, ['branch', '--show-current']).trim(), 'x<b>y');
    assert.equal(git(long, ['rev-parse', 'HEAD']).trim(), hashes[2]);
    answers.push('v1.0');
    await menuAction(0, 'Tag');
    await page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'Tag',
    );
    await settled();
    assert.equal(git(long, ['tag']).trim(), 'v1.0');
    answers.push('bad..name');
    await menuAction(0, 'Tag');
    await page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.includes('invalid tag name'),
    );
    await settled();
    assert.equal(git(long, ['tag']).trim(), 'v1.0');
    // All branches: main's commits stay listed on the new branch, so row 5 is main's sixth.
    await menuAction(5, 'Reset --hard');
    await page.click('#confirm-ok');
    await page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'Reset --hard',
    );
    await settled();
    assert.equal(git(long, ['rev-parse', 'HEAD']).trim(), hashes[5]);
    // Badges against git's decorations, after the history reloaded.
    await page.waitForFunction(() => document.querySelector('.ws-history-refs'));
    const badges = await page.$$eval('.ws-history-row', (rows) =>
      rows.map((r) =>
        [...r.querySelectorAll('.ws-history-ref-badge')].map((b) => b.textContent).join(', '),
      ),
    );
    assert.deepEqual(
      badges,
      git(long, ['log', '--branches', 'HEAD', '--format=%D', '-n20']).split('\n').slice(0, -1),
    );
    assert.equal(await page.locator('#workspace-history-list b').count(), 0);

    // The git view shows the hostile branch as text, in the summary and the selector.
    await page.click('#workspace-tab-git');
    await page.waitForFunction(() =>
      document.getElementById('workspace-git-meta').textContent.startsWith('⎇ x<b>y'),
    );
    assert.deepEqual(
      await page.$$eval('#workspace-branch option', (o) => o.map((e) => e.textContent)),
      ['main', 'x<b>y'],
    );
    assert.equal(await page.locator('#workspace-git-view b').count(), 0);

    // Twenty commits with a merge: ◆ for the merge, ● for the rest, one page and one empty request.
    const merged = history(20, { merge: true });
    const second = await openPanel(browser, run, merged, 'history');
    await second.waitForFunction(() => document.querySelectorAll('.ws-history-row').length === 20);
    const graphs = await second.$$eval('.ws-history-graph', (g) => g.map((e) => e.textContent));
    // The desktop's own walk: every local branch and HEAD (equal dates leave the order to git).
    const allBranches = (format) =>
      git(merged, ['log', '--branches', 'HEAD', `--format=${format}`, '-n20', '--', '.'])
        .split('\n')
        .slice(0, -1);
    const parents = allBranches('%P').map((p) => (p.split(' ').length > 1 ? '◆' : '●'));
    assert.deepEqual(graphs, parents);
    assert.ok(graphs.includes('◆'));
    assert.deepEqual(
      await second.$$eval('.ws-history-row', (rows) =>
        rows.map((r) =>
          [...r.querySelectorAll('.ws-history-ref-badge')].map((b) => b.textContent).join(', '),
        ),
      ),
      allBranches('%D'),
    );

    // A reference deleted before Filter is pressed.
    await second.click('#workspace-tab-git');
    await second.waitForFunction(() =>
      [...document.getElementById('workspace-history-ref').options].some((o) => o.value === 'side'),
    );
    await second.click('#workspace-tab-history');
    await second.waitForFunction(() => document.querySelectorAll('.ws-history-row').length === 20);
    await second.selectOption('#workspace-history-ref', 'side');
    git(merged, ['branch', '-q', '-D', 'side']);
    await second.click('#workspace-history-filter');
    await second.waitForFunction(() =>
      document.getElementById('workspace-history-list').textContent.startsWith('Failed'),
    );
    assert.equal(
      await second.textContent('#workspace-history-list'),
      'Failed to load: invalid history reference',
    );
  },
);

loopbackTest(
  'a hunk staged twice, a refused patch then a success, a commit: the diff on screen follows the index',
  {
    testPage: true,
    env: hostEnv,
    timeout: 300000,
  },
  async ({ run, browser }) => {
    const lines = Array.from({ length: 30 }, (_, n) => `line ${n + 1}`);
    const dir = repository({
      'two.txt': `${lines.join('\n')}\n`,
      'other.txt': 'a\n',
      'third.txt': 'x\n',
    });
    const changed = lines.map((line, n) => (n === 1 || n === 27 ? `${line} changed` : line));
    write(dir, 'two.txt', `${changed.join('\n')}\n`);
    const page = await openPanel(browser, run, dir, 'git');
    await rowsSettle(page, dir);

    // Stage hunk 1, twice: the first stages the top change, the second the bottom one.
    await rowButton(page, 'unstaged:two.txt').click();
    await buttonsBecome(page, [
      'Stage hunk 1',
      'Apply selected lines 1 (off)',
      'Stage hunk 2',
      'Apply selected lines 2 (off)',
    ]);
    await page.click('#workspace-preview-actions button:text-is("Stage hunk 1")');
    await idle(page);
    await buttonsBecome(page, ['Stage hunk 1', 'Apply selected lines 1 (off)']);
    assert.equal(
      git(dir, ['show', ':two.txt']),
      `${changed.map((line, n) => (n === 27 ? lines[n] : line)).join('\n')}\n`,
    );
    await page.click('#workspace-preview-actions button:text-is("Stage hunk 1")');
    await idle(page);
    await buttonsBecome(page, []);
    assert.equal(git(dir, ['show', ':two.txt']), `${changed.join('\n')}\n`);
    assert.equal(
      await page.textContent('#workspace-preview-code'),
      'No diff is available for this file',
    );
    assert.deepEqual(await operationBanner(page), { shown: false, text: '' });

    // The index moves on behind the page: git refuses the hunk and says so, until the next success.
    write(dir, 'other.txt', 'b\n');
    await rowsSettle(page, dir);
    await rowButton(page, 'unstaged:other.txt').click();
    await buttonsBecome(page, ['Stage hunk 1', 'Apply selected lines 1 (off)']);
    git(dir, ['add', 'other.txt']);
    const index = git(dir, ['diff', '--cached']);
    await page.click('#workspace-preview-actions button:text-is("Stage hunk 1")');
    await idle(page);
    const refused = await operationBanner(page);
    assert.ok(refused.shown && /patch/.test(refused.text), JSON.stringify(refused));
    assert.equal(git(dir, ['diff', '--cached']), index);
    write(dir, 'third.txt', 'y\n');
    await rowsSettle(page, dir);
    await rowAction(page, 'unstaged:third.txt', '+');
    await idle(page);
    assert.deepEqual(await operationBanner(page), { shown: false, text: '' });

    // A commit: the staged diff on screen goes with it.
    await rowsSettle(page, dir);
    await rowButton(page, 'staged:two.txt').click();
    await buttonsBecome(page, [
      'Unstage hunk 1',
      'Apply selected lines 1 (off)',
      'Unstage hunk 2',
      'Apply selected lines 2 (off)',
    ]);
    await page.click('#workspace-commit-launcher');
    await page.fill('#workspace-commit-message', 'both hunks');
    await page.click('#workspace-commit');
    await page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'Commit succeeded',
    );
    await buttonsBecome(page, []);
    assert.equal(
      await page.textContent('#workspace-preview-code'),
      'No diff is available for this file',
    );
    assert.equal(git(dir, ['log', '-1', '--format=%s']).trim(), 'both hunks');
    assert.equal(git(dir, ['diff', 'HEAD', '--', 'two.txt']), '');
  },
);

loopbackTest(
  'All branches lists every local branch: on feature/login a commit only on main shows; one branch chosen lists that one',
  {
    testPage: true,
    env: hostEnv,
    timeout: 120000,
  },
  async ({ run, browser }) => {
    const dir = repository();
    const commit = (file, subject) => {
      write(dir, file, `${subject}\n`);
      git(dir, ['add', '-A']);
      git(dir, ['commit', '-q', '-m', subject]);
    };
    git(dir, ['switch', '-q', '-c', 'feature/login']);
    commit('login.txt', 'login form');
    git(dir, ['switch', '-q', 'main']);
    commit('main.txt', 'only on main');
    git(dir, ['switch', '-q', 'feature/login']);
    const page = await openPanel(browser, run, dir, 'git');
    await page.waitForFunction(() =>
      [...document.getElementById('workspace-history-ref').options].some(
        (o) => o.value === 'feature/login',
      ),
    );
    await page.click('#workspace-tab-history');
    const subjects = () => page.$$eval('.ws-history-subject', (s) => s.map((e) => e.textContent));
    const listed = (expected) =>
      page.waitForFunction(
        (count) =>
          !document.getElementById('workspace-history-list').textContent.startsWith('Loading') &&
          document.querySelectorAll('.ws-history-row').length === count,
        expected.length,
      );
    const all = git(dir, ['log', '--branches', '--format=%s']).trimEnd().split('\n');
    await listed(all);
    assert.deepEqual(await subjects(), all);
    assert.ok(all.includes('only on main') && all.includes('login form'));
    await page.selectOption('#workspace-history-ref', 'feature/login');
    await page.click('#workspace-history-filter');
    const own = git(dir, ['log', 'feature/login', '--format=%s']).trimEnd().split('\n');
    await listed(own);
    assert.deepEqual(await subjects(), own);
    assert.ok(!own.includes('only on main'));
  },
);

loopbackTest(
  'hostile subjects and file names render as text, and nothing runs',
  {
    testPage: true,
    env: hostEnv,
    timeout: 300000,
  },
  async ({ run, browser }) => {
    const dir = repository();
    write(dir, HOSTILE, 'x\n');
    git(dir, ['add', '-A']);
    git(dir, ['commit', '-q', '-m', HOSTILE]);
    write(dir, HOSTILE, 'y\n');
    const page = await openPanel(browser, run, dir, 'git');
    await rowsSettle(page, dir);
    assert.equal(await page.textContent('.ws-git-path'), HOSTILE);
    await rowButton(page, `unstaged:${HOSTILE}`).click();
    await page.locator('#workspace-preview-actions button').first().waitFor();
    assert.ok((await page.textContent('#workspace-preview-code')).includes(`+++ b/${HOSTILE}`));
    await page.click('#workspace-tab-history');
    await page.waitForFunction(() => document.querySelectorAll('.ws-history-row').length === 2);
    assert.equal(await page.textContent('.ws-history-subject'), HOSTILE);
    await page.locator('.ws-history-row').first().click();
    await page.waitForFunction(() =>
      document.getElementById('workspace-preview-title').textContent.startsWith('Commit '),
    );
    await page.waitForFunction(() => document.querySelectorAll('.ws-diff-line').length > 3);
    assert.equal(
      await page.locator('.workspace-panel img:not(#workspace-preview-image)').count(),
      0,
    );
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  },
);

const noGit = tempDir('quillmox-no-git-path-');

loopbackTest(
  'a host whose PATH has no git shows the install text; a plain folder is no repository',
  {
    testPage: true,
    env: { ...hostEnv, PATH: noGit },
    timeout: 120000,
  },
  async ({ run, browser }) => {
    const page = await openPanel(browser, run, tempDir('quillmox-git-plain-'), 'git');
    await page.waitForFunction(() =>
      document.getElementById('workspace-git-list').textContent.startsWith('Git was not'),
    );
    assert.equal(
      await page.textContent('#workspace-git-list'),
      'Git was not detected. Install Git before using workspace Git features.',
    );
  },
);

loopbackTest(
  'a folder that is no repository says so in both views',
  {
    testPage: true,
    env: hostEnv,
    timeout: 120000,
  },
  async ({ run, browser }) => {
    const page = await openPanel(browser, run, tempDir('quillmox-git-plain-'), 'git');
    const notRepo = 'The current project is not a Git repository';
    await page.waitForFunction(
      (text) => document.getElementById('workspace-git-list').textContent === text,
      notRepo,
    );
    await page.click('#workspace-tab-history');
    await page.waitForFunction(
      (text) => document.getElementById('workspace-history-list').textContent === text,
      notRepo,
    );
  },
);
