import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { change, english, GIT_SCRIPT, gitPage } from './git_stub.mjs';
import { skipReason, startHarness } from './page_harness.mjs';

const PROJECT = '/work/proj';

describe('the git view on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  // A page whose clock stands still (no 3 s ticks unless a test runs the clock), with the panel
  // open in mode git on PROJECT after its first refresh with `git`.
  async function open(git = {}, { mode = 'git', script = '' } = {}) {
    const page = await harness.openPage({
      storage: english,
      script: GIT_SCRIPT + script,
      clock: true,
    });
    await harness.load(page);
    await page.clock.runFor(1000);
    const g = gitPage(page);
    await g.setGit(git);
    const id = await page.evaluate(
      (project) => __quillmoxTest.launchSession('shell', project, null),
      PROJECT,
    );
    await page.evaluate(([id, mode]) => __quillmoxTest.setSidePanelMode(id, mode), [id, mode]);
    if (mode === 'git')
      await page.waitForFunction(
        () =>
          !document
            .querySelector('#workspace-git-list > .ws-state')
            ?.textContent.startsWith('Loading'),
      );
    return g;
  }
  const refresh = (g, silent = false) =>
    g.page.evaluate((silent) => __quillmoxTest.workspace.views.git.refresh(silent), silent);
  const rows = (g) =>
    g.page.evaluate(() =>
      [...document.querySelectorAll('#workspace-git-list .ws-git-row')].map(
        (row) =>
          `${row.dataset.changeKey ?? '(leaving)'} ${row.querySelector('.ws-git-status').textContent}${row.classList.contains('ws-row-leave') ? ' leave' : ''}`,
      ),
    );
  const sections = (g) =>
    g.page.evaluate(() =>
      [...document.querySelectorAll('#workspace-git-list .ws-git-section')].map(
        (s) =>
          `${s.dataset.gitSection}:${s.querySelector('.ws-git-section-title').textContent}${s.hidden ? ' hidden' : ''}`,
      ),
    );
  const listText = (g) => g.text('#workspace-git-list');
  const controls = (g) =>
    g.page.evaluate(() =>
      Object.fromEntries(
        [
          'workspace-fetch',
          'workspace-pull',
          'workspace-push',
          'workspace-branch',
          'workspace-stage-all',
          'workspace-unstage-all',
          'workspace-commit',
          'workspace-commit-push',
        ]
          .map((id) => [id.replace('workspace-', ''), document.getElementById(id).disabled])
          .concat([
            ['launcher', !document.getElementById('workspace-commit-launcher').hidden],
            ['form', !document.getElementById('workspace-commit-box').hidden],
          ]),
      ),
    );
  const rowAction = async (g, key, text) => {
    const row = g.page.locator(`.ws-git-row[data-change-key="${key}"]`);
    await row.hover();
    await row.locator(`.ws-row-action:text-is("${text}")`).click();
  };

  test('the summary, the labels, the selector and the history filter, the rows and their sections', async () => {
    const g = await open({
      status: {
        is_repo: true,
        branch: 'main',
        changes: [
          change('both.txt', 'M', 'M'),
          change('new.txt', null, '?'),
          change('lib/a.js', 'A', null),
        ],
      },
      summary: {
        is_repo: true,
        branch: 'main',
        upstream: 'origin/main',
        ahead: 2,
        behind: 0,
        operation: 'merge',
      },
      refs: [
        { name: 'v1', kind: 'tag', current: false },
        { name: 'origin/main', kind: 'remote', current: false },
        { name: 'main', kind: 'local', current: true },
        { name: 'dev', kind: 'local', current: false },
      ],
    });
    assert.equal(await g.text('#workspace-git-meta'), '⎇ main · origin/main · ↑2 ↓0 · merge');
    assert.deepEqual(
      [
        await g.text('#workspace-pull'),
        await g.text('#workspace-push'),
        await g.text('#workspace-fetch'),
      ],
      ['Pull', 'Push(2)', 'Fetch'],
    );
    assert.deepEqual(
      await g.page.evaluate(() =>
        [...document.getElementById('workspace-branch').children].map((group) => [
          group.label,
          ...[...group.children].map((o) => `${o.value}/${o.dataset.kind}${o.selected ? '*' : ''}`),
        ]),
      ),
      [
        ['Local', 'main/local*', 'dev/local'],
        ['Remote', 'origin/main/remote'],
      ],
    );
    assert.deepEqual(
      await g.page.evaluate(() =>
        [...document.getElementById('workspace-history-ref').options].map(
          (o) => `${o.value}=${o.textContent}`,
        ),
      ),
      ['=All branches', 'origin/main=origin/main', 'main=main', 'dev=dev'],
    );
    assert.deepEqual(await sections(g), ['staged:Staged (2)', 'unstaged:Unstaged (2)']);
    assert.deepEqual(await rows(g), [
      'staged:both.txt M',
      'staged:lib/a.js A',
      'unstaged:both.txt M',
      'unstaged:new.txt ?',
    ]);
    assert.deepEqual(
      await g.page.evaluate(() =>
        [...document.querySelectorAll('.ws-git-row')].map((r) => [
          r.title,
          [...r.querySelectorAll('.ws-row-action')]
            .map((b) => `${b.textContent}:${b.title}${b.classList.contains('danger') ? '!' : ''}`)
            .join(' '),
        ]),
      ),
      [
        ['both.txt', '−:Unstage'],
        ['lib/a.js', '−:Unstage'],
        ['both.txt', '+:Stage ×:Discard!'],
        ['new.txt', '+:Stage ×:Discard!'],
      ],
    );
    // The history filter's choice is dropped by the next refresh that renders.
    await g.page.evaluate(() => {
      document.getElementById('workspace-history-ref').value = 'dev';
    });
    await g.setGit({
      refs: [{ name: 'main', kind: 'local', current: true }],
      summary: {
        is_repo: true,
        branch: null,
        upstream: null,
        ahead: 0,
        behind: 4,
        operation: 'cherry_pick',
      },
    });
    await refresh(g);
    assert.equal(await g.text('#workspace-git-meta'), '⎇ DETACHED · ↑0 ↓4 · cherry_pick');
    assert.deepEqual(
      [await g.text('#workspace-pull'), await g.text('#workspace-push')],
      ['Pull(4)', 'Push'],
    );
    assert.deepEqual(
      await g.page.evaluate(() => [
        document.getElementById('workspace-history-ref').value,
        document.getElementById('workspace-history-ref').options.length,
      ]),
      ['', 2],
    );
    assert.deepEqual(
      await g.page.evaluate(() =>
        [...document.getElementById('workspace-branch').children].map((group) => group.label),
      ),
      ['Local'],
    );
    // Unstaging the last staged file hides the section and the launcher.
    await g.setGit({
      status: { is_repo: true, branch: 'main', changes: [change('new.txt', null, '?')] },
    });
    await refresh(g);
    assert.deepEqual(await sections(g), ['staged:Staged (0) hidden', 'unstaged:Unstaged (1)']);
    assert.equal((await controls(g)).launcher, false);
    await g.setGit({ status: { is_repo: true, branch: 'main', changes: [] } });
    await refresh(g);
    assert.equal(await listText(g), 'No Git changes in the workspace');
  });

  test('an unchanged fingerprint keeps the rows; new rows enter, gone rows leave after 140 ms', async () => {
    const g = await open({
      status: {
        is_repo: true,
        branch: 'main',
        changes: [change('a.txt', null, 'M'), change('b.txt', 'M', null)],
      },
    });
    await g.page.waitForFunction(() => document.querySelectorAll('.ws-row-enter').length === 0);
    await g.page.evaluate(() =>
      document.querySelectorAll('.ws-git-row').forEach((row, i) => {
        row.__mark = i;
      }),
    );
    const marks = () =>
      g.page.evaluate(() =>
        [...document.querySelectorAll('.ws-git-row')].map((r) => [r.__mark ?? null, r.className]),
      );
    const kept = await marks();
    // From here on an entering row keeps its class.
    await g.page.addStyleTag({
      content: '.ws-row-enter { animation-play-state: paused !important; }',
    });
    await refresh(g, false);
    await refresh(g, true);
    assert.deepEqual(await marks(), kept);
    assert.deepEqual(kept, [
      [0, 'ws-git-row'],
      [1, 'ws-git-row'],
    ]);
    // b.txt leaves, c.txt comes, a.txt moves below it and keeps its element.
    await g.setGit({
      status: {
        is_repo: true,
        branch: 'main',
        changes: [change('c.txt', null, 'D'), change('a.txt', null, 'A')],
      },
    });
    await refresh(g, true);
    assert.deepEqual(await rows(g), ['(leaving) M leave', 'unstaged:c.txt D', 'unstaged:a.txt A']);
    assert.deepEqual(
      await g.page.evaluate(() =>
        [...document.querySelectorAll('.ws-git-section-rows .ws-git-row')].map((r) => [
          r.__mark ?? null,
          r.classList.contains('ws-row-enter'),
        ]),
      ),
      [
        [0, false],
        [null, true],
        [1, false],
      ],
    );
    await g.page.clock.runFor(139);
    assert.equal((await rows(g)).length, 3);
    await g.page.clock.runFor(2);
    assert.deepEqual(await rows(g), ['unstaged:c.txt D', 'unstaged:a.txt A']);
  });

  test('a failed visible refresh, one with unchanged data after it, git missing, no repository, a silent failure', async () => {
    const changes = [change('a.txt', null, 'M')];
    const g = await open({ status: { is_repo: true, branch: 'main', changes } });
    await g.fail('git_list_refs', 'fatal: bad <b>object</b>');
    assert.equal(await refresh(g), false);
    assert.equal(await listText(g), 'Failed to load: fatal: bad <b>object</b>');
    assert.equal(await g.page.locator('#workspace-git-list b').count(), 0);
    await g.fail('git_list_refs', null);
    assert.equal(await refresh(g), true);
    assert.deepEqual(await rows(g), ['unstaged:a.txt M']);
    // A silent failure only logs.
    await g.fail('git_workspace_status', 'boom');
    const before = g.page.qmx.consoleLines.length;
    assert.equal(await refresh(g, true), false);
    assert.deepEqual(await rows(g), ['unstaged:a.txt M']);
    assert.ok(
      g.page.qmx.consoleLines
        .slice(before)
        .some(
          (line) => line.startsWith('error: workspace git refresh failed') && line.includes('boom'),
        ),
    );
    await g.fail('git_workspace_status', 'failed to run git: git_not_installed');
    await refresh(g);
    assert.equal(
      await listText(g),
      'Git was not detected. Install Git before using workspace Git features.',
    );
    await g.fail('git_workspace_status', null);
    // Outside a repository git refuses to list refs; the status's answer wins.
    await g.setGit({
      status: { is_repo: false, branch: null, changes: [] },
      summary: {
        is_repo: false,
        branch: null,
        upstream: null,
        ahead: 3,
        behind: 1,
        operation: null,
      },
    });
    await g.fail(
      'git_list_refs',
      'fatal: not a git repository (or any of the parent directories): .git',
    );
    assert.equal(await refresh(g), true);
    assert.equal(await listText(g), 'The current project is not a Git repository');
    assert.deepEqual(
      [
        await g.text('#workspace-git-meta'),
        await g.text('#workspace-pull'),
        await g.text('#workspace-push'),
      ],
      ['', 'Pull', 'Push'],
    );
    assert.deepEqual(await controls(g), {
      fetch: false,
      pull: false,
      push: false,
      branch: false,
      'stage-all': true,
      'unstage-all': true,
      commit: true,
      'commit-push': true,
      launcher: false,
      form: false,
    });
  });

  test('of two quick refreshes only the later is rendered, and a project change drops both', async () => {
    const g = await open({
      status: { is_repo: true, branch: 'main', changes: [change('first.txt', null, 'M')] },
    });
    await g.hold('git_workspace_status');
    const first = refresh(g);
    await g.waitWaiting('git_workspace_status', 1);
    const second = refresh(g);
    await g.waitWaiting('git_workspace_status', 2);
    await g.answer('git_workspace_status', 1, {
      is_repo: true,
      branch: 'main',
      changes: [change('later.txt', null, 'M')],
    });
    assert.equal(await second, true);
    await g.answer('git_workspace_status', 0, {
      is_repo: true,
      branch: 'main',
      changes: [change('earlier.txt', null, 'M')],
    });
    assert.equal(await first, true);
    assert.deepEqual(
      (await rows(g)).filter((r) => !r.includes('leave')),
      ['unstaged:later.txt M'],
    );
    const third = refresh(g);
    await g.waitWaiting('git_workspace_status', 3);
    await g.page.evaluate(() => __quillmoxTest.workspace.setProject('/work/other'));
    await g.answer('git_workspace_status', 2, {
      is_repo: true,
      branch: 'main',
      changes: [change('stale.txt', null, 'M')],
    });
    assert.equal(await third, true);
    assert.equal(await listText(g), 'Loading…');
  });

  test('a slow status: the 3 s tick waits for the refresh that still runs, whose answer then shows', async () => {
    const g = await open({
      status: { is_repo: true, branch: 'main', changes: [change('a.txt', null, 'M')] },
    });
    await g.hold('git_workspace_status');
    const before = await g.callCount('git_workspace_status');
    await g.page.clock.runFor(3000);
    await g.waitWaiting('git_workspace_status', 1);
    await g.page.clock.runFor(9000);
    assert.equal(await g.callCount('git_workspace_status'), before + 1);
    await g.answer('git_workspace_status', 0, {
      is_repo: true,
      branch: 'main',
      changes: [change('slow.txt', null, '?')],
    });
    await g.page.waitForFunction(() =>
      document.querySelector('[data-change-key="unstaged:slow.txt"]'),
    );
    await g.release('git_workspace_status');
    await g.page.clock.runFor(3000);
    await g.waitCalls('git_workspace_status', before + 2);
  });

  test('the busy flag: Push while a stage runs sends nothing; quiet commands show only failures', async () => {
    const g = await open({
      status: { is_repo: true, branch: 'main', changes: [change('a.txt', null, 'M')] },
      summary: {
        is_repo: true,
        branch: 'main',
        upstream: 'origin/main',
        ahead: 3,
        behind: 0,
        operation: null,
      },
    });
    await g.hold('git_stage_paths');
    await rowAction(g, 'unstaged:a.txt', '+');
    await g.waitWaiting('git_stage_paths', 1);
    assert.deepEqual(await g.calls('git_stage_paths'), [{ project: PROJECT, paths: ['a.txt'] }]);
    assert.equal((await g.banner()).text, '');
    assert.equal((await controls(g)).push, true);
    await g.page.evaluate(() => {
      document.getElementById('workspace-push').click();
      document.getElementById('workspace-stage-all').click();
    });
    // The auto-refresh skips its tick while busy.
    const statuses = await g.callCount('git_workspace_status');
    await g.page.clock.runFor(3000);
    assert.equal(await g.callCount('git_workspace_status'), statuses);
    assert.equal(await g.callCount('git_remote_operation'), 0);
    assert.equal(await g.callCount('git_stage_paths'), 1);
    await g.answer('git_stage_paths', 0, null, 'fatal: pathspec <i>a.txt</i>');
    await g.page.waitForFunction(() => !document.getElementById('workspace-push').disabled);
    assert.deepEqual(await g.banner(), {
      classes: 'ws-operation show',
      text: 'fatal: pathspec <i>a.txt</i>',
    });
    // A successful quiet command takes the failure away and refreshes silently.
    await g.release('git_stage_paths');
    await rowAction(g, 'unstaged:a.txt', '+');
    await g.waitCalls('git_workspace_status', statuses + 1);
    assert.deepEqual(await g.banner(), { classes: 'ws-operation', text: '' });
  });

  test('remote operations: Push(3) and its banner, a push without output, a failed pull, Fetch', async () => {
    const g = await open({
      summary: {
        is_repo: true,
        branch: 'main',
        upstream: 'origin/main',
        ahead: 3,
        behind: 2,
        operation: null,
      },
    });
    assert.equal(await g.text('#workspace-push'), 'Push(3)');
    await g.hold('git_remote_operation');
    await g.page.click('#workspace-push');
    await g.waitWaiting('git_remote_operation', 1);
    assert.deepEqual(await g.calls('git_remote_operation'), [
      { project: PROJECT, operation: 'push', forceWithLease: false },
    ]);
    const banner = () =>
      g.page.evaluate(() => {
        const b = document.getElementById('workspace-operation');
        const log = b.querySelector('.ws-operation-log');
        return {
          classes: b.className,
          icon: b.querySelector('.ws-operation-icon')?.textContent,
          title: b.querySelector('.ws-operation-title')?.textContent,
          detail: b.querySelector('.ws-operation-detail')?.textContent ?? null,
          bar: Boolean(b.querySelector('.ws-operation-progress > .ws-operation-progress-bar')),
          log: log?.textContent,
          atEnd: log ? log.scrollTop + log.clientHeight >= log.scrollHeight - 1 : null,
        };
      });
    assert.deepEqual(await banner(), {
      classes: 'ws-operation show running',
      icon: '●',
      title: 'Running Push(3)',
      detail: 'Expected to process 3 commits',
      bar: true,
      log: '$ git push --progress\n\nGit started and is connecting to the remote and transferring data…',
      atEnd: true,
    });
    assert.equal(
      await g.page.evaluate(
        () => getComputedStyle(document.querySelector('.ws-operation-progress-bar')).animationName,
      ),
      'ws-operation-progress',
    );
    const histories = await g.callCount('git_workspace_history');
    await g.answer('git_remote_operation', 0, '');
    await g.waitCalls('git_workspace_history', histories + 1);
    assert.deepEqual(await banner(), {
      classes: 'ws-operation show success',
      icon: '✓',
      title: 'Push(3) completed',
      detail: 'Expected to process 3 commits',
      bar: true,
      log: '$ git push --progress\n\nGit completed successfully without additional remote output.',
      atEnd: true,
    });
    await g.page.click('#workspace-pull');
    await g.waitWaiting('git_remote_operation', 2);
    const long = Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\r\n');
    await g.answer(
      'git_remote_operation',
      1,
      null,
      `fatal: Not possible to fast-forward\r${long}\r\n`,
    );
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').classList.contains('error'),
    );
    const failed = await banner();
    assert.deepEqual(
      { ...failed, log: failed.log.split('\n').slice(0, 4) },
      {
        classes: 'ws-operation show error',
        icon: '×',
        title: 'Pull(2) failed',
        detail: 'Expected to process 2 commits',
        bar: true,
        log: ['$ git pull --progress', '', 'fatal: Not possible to fast-forward', 'line 0'],
        atEnd: true,
      },
    );
    assert.ok(failed.log.endsWith('line 39'));
    assert.equal(
      await g.page.evaluate(() => document.querySelector('.ws-operation-log').scrollTop > 0),
      true,
    );
    assert.equal(await g.callCount('git_workspace_history'), histories + 1);
    await g.release('git_remote_operation');
    await g.setGit({ results: { git_remote_operation: 'From origin\r\n * branch main' } });
    await g.page.click('#workspace-fetch');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').classList.contains('success'),
    );
    assert.deepEqual(
      { ...(await banner()), atEnd: null },
      {
        classes: 'ws-operation show success',
        icon: '✓',
        title: 'Fetch completed',
        detail: null,
        bar: true,
        log: '$ git fetch --progress\n\nFrom origin\n * branch main',
        atEnd: null,
      },
    );
  });

  test('discard asks first; the branch selector tracks remote branches only', async () => {
    const g = await open({
      status: { is_repo: true, branch: 'main', changes: [change('a.txt', null, 'M')] },
      refs: [
        { name: 'main', kind: 'local', current: true },
        { name: 'dev', kind: 'local', current: false },
        { name: 'origin/dev', kind: 'remote', current: false },
      ],
    });
    await rowAction(g, 'unstaged:a.txt', '×');
    await g.page.locator('#ov-confirm.show').waitFor();
    assert.equal(
      await g.text('#confirm-message'),
      'Discard local changes in a.txt? This cannot be undone.',
    );
    await g.page.click('#confirm-cancel');
    await g.page.locator('#ov-confirm.show').waitFor({ state: 'hidden' });
    assert.equal(await g.callCount('git_discard_paths'), 0);
    await rowAction(g, 'unstaged:a.txt', '×');
    await g.page.click('#confirm-ok');
    await g.waitCalls('git_discard_paths', 1);
    assert.deepEqual(await g.calls('git_discard_paths'), [{ project: PROJECT, paths: ['a.txt'] }]);

    const histories = await g.callCount('git_workspace_history');
    await g.page.selectOption('#workspace-branch', 'origin/dev');
    await g.waitCalls('git_workspace_history', histories + 1);
    await g.page.selectOption('#workspace-branch', 'dev');
    await g.waitCalls('git_checkout_ref', 2);
    assert.deepEqual(await g.calls('git_checkout_ref'), [
      { project: PROJECT, reference: 'origin/dev', track: true },
      { project: PROJECT, reference: 'dev', track: false },
    ]);
    await g.page.waitForFunction(
      () => document.getElementById('workspace-operation').textContent === 'dev',
    );
    // A refused checkout shows git's text; the history is not reloaded.
    await g.waitCalls('git_workspace_history', histories + 2);
    await g.fail('git_checkout_ref', 'fatal: invalid reference: x<b>y');
    await g.page.selectOption('#workspace-branch', 'main');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.startsWith('fatal'),
    );
    assert.equal(await g.text('#workspace-operation'), 'fatal: invalid reference: x<b>y');
    assert.equal(await g.callCount('git_workspace_history'), histories + 2);
  });

  test('the commit form: the launcher, the rules, Commit & Push, and a project change', async () => {
    const g = await open({
      status: { is_repo: true, branch: 'main', changes: [change('a.txt', 'M', null)] },
      results: { git_create_commit: '[main 1234567] fix' },
    });
    assert.deepEqual(await controls(g), {
      fetch: false,
      pull: false,
      push: false,
      branch: false,
      'stage-all': true,
      'unstage-all': false,
      commit: true,
      'commit-push': true,
      launcher: true,
      form: false,
    });
    assert.equal(await g.text('#workspace-commit-launcher'), '✓');
    await g.page.click('#workspace-commit-launcher');
    assert.equal(
      await g.page.evaluate(() => document.activeElement.id),
      'workspace-commit-message',
    );
    assert.deepEqual([(await controls(g)).launcher, (await controls(g)).form], [false, true]);
    await g.page.fill('#workspace-commit-message', '   ');
    assert.equal((await controls(g)).commit, true);
    const message = '  fix: the <b>thing</b>\n\nbody  ';
    await g.page.fill('#workspace-commit-message', message);
    assert.equal((await controls(g)).commit, false);
    await g.page.check('#workspace-amend');
    await g.hold('git_remote_operation');
    const histories = await g.callCount('git_workspace_history');
    await g.page.click('#workspace-commit-push');
    await g.waitWaiting('git_remote_operation', 1);
    assert.deepEqual(await g.calls('git_create_commit'), [
      { project: PROJECT, message, amend: true },
    ]);
    assert.equal(await g.callCount('git_workspace_history'), histories + 1);
    assert.deepEqual(
      await g.page.evaluate(() => [
        document.getElementById('workspace-commit-message').value,
        document.getElementById('workspace-amend').checked,
      ]),
      ['', false],
    );
    assert.deepEqual([(await controls(g)).launcher, (await controls(g)).form], [true, false]);
    assert.equal(await g.text('.ws-operation-title'), 'Running Push');
    await g.answer('git_remote_operation', 0, 'done');
    await g.waitCalls('git_workspace_history', histories + 2);

    // With nothing staged, amend alone allows a commit but the form stays hidden.
    await g.page.click('#workspace-commit-launcher');
    await g.setGit({
      status: { is_repo: true, branch: 'main', changes: [change('a.txt', null, 'M')] },
    });
    await refresh(g);
    assert.deepEqual([(await controls(g)).launcher, (await controls(g)).form], [false, false]);
    await g.page.evaluate(() => {
      document.getElementById('workspace-amend').checked = true;
    });
    await g.page.evaluate(() => __quillmoxTest.workspace.setProject('/work/other'));
    assert.deepEqual(
      await g.page.evaluate(() => [
        document.getElementById('workspace-amend').checked,
        document.getElementById('workspace-operation').className,
        document.getElementById('workspace-pull').textContent,
        document.getElementById('workspace-git-list').textContent,
      ]),
      [false, 'ws-operation', 'Pull', 'Loading…'],
    );
  });

  test('a result for another project shows nothing', async () => {
    const g = await open({
      status: { is_repo: true, branch: 'main', changes: [change('a.txt', null, 'M')] },
    });
    await g.hold('git_discard_paths', 'git_remote_operation');
    await rowAction(g, 'unstaged:a.txt', '×');
    await g.page.click('#confirm-ok');
    await g.waitWaiting('git_discard_paths', 1);
    assert.equal(await g.text('#workspace-operation'), 'Running Discard…');
    await g.page.evaluate(() => __quillmoxTest.workspace.setProject('/work/other'));
    const statuses = await g.callCount('git_workspace_status');
    await g.answer('git_discard_paths', 0, 'done');
    await g.page.waitForFunction(() => !document.getElementById('workspace-push').disabled);
    assert.deepEqual(await g.banner(), { classes: 'ws-operation', text: '' });
    assert.equal(await g.callCount('git_workspace_status'), statuses);
  });

  // ---- diffs and hunk staging

  const THREE_HUNKS = [
    'diff --git a/src/main.rs b/src/main.rs',
    'index 1111111..2222222 100644',
    '--- a/src/main.rs',
    '+++ b/src/main.rs',
    '@@ -1,2 +1,2 @@',
    '-one',
    '+uno',
    ' two',
    '@@ -1,2 +1,2 @@',
    '-one',
    '+uno',
    ' two',
    '@@ -10,3 +10,4 @@ fn main',
    ' a',
    '-b',
    '+c',
    '+d',
    ' e',
    '',
  ].join('\n');

  const diffButtons = (g) =>
    g.page.evaluate(() =>
      [...document.querySelectorAll('#workspace-preview-actions button')].map(
        (b) => `${b.textContent}${b.disabled ? ' (off)' : ''}`,
      ),
    );
  const selectableAt = (g) =>
    g.page.evaluate(() =>
      [...document.getElementById('workspace-preview-code').children]
        .map((line, i) =>
          line.classList.contains('selectable')
            ? `${i}${line.classList.contains('selected') ? '*' : ''}`
            : null,
        )
        .filter(Boolean),
    );
  const clickLine = (g, n) =>
    g.page.evaluate(
      (n) => document.getElementById('workspace-preview-code').children[n].click(),
      n,
    );

  test('a diff with three hunks: six buttons, line selection with identical headers, the patches sent', async () => {
    const g = await open({
      status: {
        is_repo: true,
        branch: 'main',
        changes: [change('src/main.rs', 'M', 'M'), change('new.txt', null, '?')],
      },
      diffs: {
        'U:src/main.rs': {
          kind: 'text',
          content: THREE_HUNKS,
          mime_type: 'text/x-diff',
          size_bytes: 1,
        },
        'S:src/main.rs': {
          kind: 'text',
          content: THREE_HUNKS,
          mime_type: 'text/x-diff',
          size_bytes: 1,
        },
      },
    });
    await g.page.click('.ws-git-row[data-change-key="unstaged:src/main.rs"] .ws-git-row-main');
    await g.page.locator('#workspace-preview-actions button').first().waitFor();
    assert.deepEqual(await g.calls('git_workspace_diff'), [
      { project: PROJECT, relativePath: 'src/main.rs', staged: false },
    ]);
    assert.equal(await g.text('#workspace-preview-title'), 'src/main.rs');
    assert.equal(await g.page.getAttribute('#workspace-preview-title', 'aria-expanded'), 'true');
    assert.deepEqual(await diffButtons(g), [
      'Stage hunk 1',
      'Apply selected lines 1 (off)',
      'Stage hunk 2',
      'Apply selected lines 2 (off)',
      'Stage hunk 3',
      'Apply selected lines 3 (off)',
    ]);
    assert.deepEqual(await selectableAt(g), ['5', '6', '9', '10', '14', '15', '16']);
    // The second hunk's lines are its own, not the first one's.
    await clickLine(g, 10);
    assert.deepEqual(await selectableAt(g), ['5', '6', '9', '10*', '14', '15', '16']);
    assert.deepEqual(await diffButtons(g), [
      'Stage hunk 1',
      'Apply selected lines 1 (off)',
      'Stage hunk 2',
      'Apply selected lines 2',
      'Stage hunk 3',
      'Apply selected lines 3 (off)',
    ]);
    await clickLine(g, 10);
    assert.equal((await diffButtons(g))[3], 'Apply selected lines 2 (off)');
    await clickLine(g, 7); // context: not selectable
    assert.deepEqual(await selectableAt(g), ['5', '6', '9', '10', '14', '15', '16']);
    await clickLine(g, 14);
    await g.page.click('#workspace-preview-actions button:text-is("Apply selected lines 3")');
    await g.waitCalls('git_apply_patch', 1);
    const header =
      'diff --git a/src/main.rs b/src/main.rs\nindex 1111111..2222222 100644\n--- a/src/main.rs\n+++ b/src/main.rs';
    assert.deepEqual(await g.calls('git_apply_patch'), [
      {
        project: PROJECT,
        patch: `${header}\n@@ -10,3 +10,2 @@ fn main\n a\n-b\n e\n`,
        cached: true,
        reverse: false,
      },
    ]);
    // The diff is fetched again, and drawn afresh with nothing picked.
    await g.page.waitForFunction(() => !document.getElementById('workspace-push').disabled);
    assert.deepEqual(
      await g.calls('git_workspace_diff'),
      Array(2).fill({ project: PROJECT, relativePath: 'src/main.rs', staged: false }),
    );
    assert.deepEqual(await selectableAt(g), ['5', '6', '9', '10', '14', '15', '16']);
    assert.deepEqual(await g.banner(), { classes: 'ws-operation', text: '' });
    await g.page.click('#workspace-preview-actions button:text-is("Stage hunk 2")');
    await g.waitCalls('git_apply_patch', 2);
    assert.equal(
      (await g.calls('git_apply_patch'))[1].patch,
      `${header}\n@@ -1,2 +1,2 @@\n-one\n+uno\n two\n`,
    );

    // A staged row unstages, in reverse; a refused patch shows git's text.
    await g.fail('git_apply_patch', 'error: patch failed: src/main.rs:10');
    await g.page.click('.ws-git-row[data-change-key="staged:src/main.rs"] .ws-git-row-main');
    await g.page.locator('#workspace-preview-actions button:text-is("Unstage hunk 1")').waitFor();
    await clickLine(g, 15);
    await g.page.click('#workspace-preview-actions button:text-is("Apply selected lines 3")');
    await g.page.waitForFunction(() =>
      document.getElementById('workspace-operation').textContent.startsWith('error'),
    );
    const last = (await g.calls('git_apply_patch'))[2];
    assert.deepEqual(
      { ...last, patch: last.patch.split('\n').slice(4) },
      {
        project: PROJECT,
        cached: true,
        reverse: true,
        patch: ['@@ -10,3 +10,4 @@ fn main', ' a', '+c', ' d', ' e', ''],
      },
    );
    assert.equal(await g.text('#workspace-operation'), 'error: patch failed: src/main.rs:10');

    // An untracked file opens its contents, without buttons.
    await g.page.click('.ws-git-row[data-change-key="unstaged:new.txt"] .ws-git-row-main');
    await g.page.waitForFunction(
      () => document.getElementById('workspace-preview-code').textContent === 'contents of new.txt',
    );
    assert.equal(await g.text('#workspace-preview-title'), 'new.txt · Untracked file contents');
    assert.deepEqual(await diffButtons(g), []);
    // Opening each diff and each applied hunk fetched one; the refused one none.
    assert.equal(await g.callCount('git_workspace_diff'), 4);
  });

  test('diff answers: too large, empty, failed, late, and no file section', async () => {
    const g = await open({
      status: {
        is_repo: true,
        branch: 'main',
        changes: [
          change('big', null, 'M'),
          change('empty', null, 'M'),
          change('bad', null, 'M'),
          change('plain', null, 'M'),
          change('<img src=x onerror=window.__pwned=1>', null, 'M'),
        ],
      },
      diffs: {
        'U:big': { kind: 'too_large', content: '', mime_type: 'text/x-diff', size_bytes: 2097152 },
        'U:plain': {
          kind: 'text',
          content: '@@ -1 +1 @@\n-a\n+b\n',
          mime_type: 'text/x-diff',
          size_bytes: 1,
        },
      },
    });
    const openRow = async (path, until) => {
      await g.page.click(`.ws-git-row[data-change-key="unstaged:${path}"] .ws-git-row-main`);
      await g.page.waitForFunction(until);
    };
    await openRow('big', () =>
      document.getElementById('workspace-preview-notice').classList.contains('show'),
    );
    assert.equal(
      await g.text('#workspace-preview-notice'),
      'File is too large to preview (2.0 MiB)',
    );
    assert.deepEqual(await diffButtons(g), []);
    await openRow(
      'empty',
      () =>
        document.getElementById('workspace-preview-code').textContent ===
        'No diff is available for this file',
    );
    assert.deepEqual(await diffButtons(g), []);
    await g.fail('git_workspace_diff', 'fatal: <b>bad</b> path');
    await openRow('bad', () =>
      document.getElementById('workspace-preview-code').textContent.startsWith('Failed'),
    );
    assert.equal(await g.text('#workspace-preview-code'), 'Failed to load: fatal: <b>bad</b> path');
    await g.fail('git_workspace_diff', null);
    await openRow('plain', () => document.querySelectorAll('.ws-diff-line').length === 4);
    assert.deepEqual(await diffButtons(g), []);
    assert.deepEqual(await selectableAt(g), []);
    // A diff answered after another row was opened is dropped.
    await g.hold('git_workspace_diff');
    await g.page.click('.ws-git-row[data-change-key="unstaged:big"] .ws-git-row-main');
    await g.page.click('.ws-git-row[data-change-key="unstaged:plain"] .ws-git-row-main');
    await g.waitWaiting('git_workspace_diff', 2);
    await g.answer('git_workspace_diff', 1, {
      kind: 'text',
      content: THREE_HUNKS,
      mime_type: 'text/x-diff',
      size_bytes: 1,
    });
    await g.page.locator('#workspace-preview-actions button').first().waitFor();
    await g.answer('git_workspace_diff', 0, {
      kind: 'too_large',
      content: '',
      mime_type: 'text/x-diff',
      size_bytes: 9,
    });
    await g.page.clock.runFor(10);
    assert.equal(await g.text('#workspace-preview-title'), 'plain');
    assert.equal((await diffButtons(g)).length, 6);
    // Hostile names show as text.
    assert.equal(
      await g.page.evaluate(() =>
        [...document.querySelectorAll('.ws-git-path')].map((p) => p.textContent).at(-1),
      ),
      '<img src=x onerror=window.__pwned=1>',
    );
    assert.equal(
      await g.page.locator('#workspace-panel img:not(#workspace-preview-image)').count(),
      0,
    );
    assert.equal(await g.page.evaluate(() => window.__pwned ?? null), null);
  });

  test('the styles of the operation box, rows, fields, commit box and launcher', async () => {
    const g = await open({
      status: { is_repo: true, branch: 'main', changes: [change('a.txt', 'M', null)] },
    });
    const look = await g.page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      document.getElementById('workspace-operation').classList.add('show', 'success');
      document.getElementById('workspace-operation').innerHTML =
        '<div class="ws-operation-progress"><div class="ws-operation-progress-bar"></div></div>';
      const launcher = document.getElementById('workspace-commit-launcher').getBoundingClientRect();
      const viewBox = document.getElementById('workspace-git-view');
      const view = viewBox.getBoundingClientRect();
      const border = parseFloat(getComputedStyle(viewBox).borderBottomWidth);
      return {
        operation: [
          style('#workspace-operation').display,
          style('#workspace-operation').fontSize,
          style('#workspace-operation').borderRadius,
          style('.ws-operation-progress-bar').width === style('.ws-operation-progress').width,
        ],
        meta: [
          style('#workspace-git-meta').fontSize,
          style('#workspace-git-meta').textOverflow,
          style('#workspace-git-meta').padding,
        ],
        select: [style('#workspace-branch').height, style('#workspace-branch').borderRadius],
        row: [
          style('.ws-git-row').height,
          style('.ws-git-status').width,
          style('.ws-git-status').fontWeight,
          style('.ws-row-actions').display,
          style('.ws-git-section-title').textTransform,
        ],
        launcher: [
          launcher.width,
          Math.round(view.right - launcher.right),
          Math.round(view.bottom - border - launcher.bottom),
          style('#workspace-commit-launcher').borderRadius,
        ],
        listPadding: style('#workspace-git-list').paddingBottom,
      };
    });
    assert.deepEqual(look, {
      operation: ['block', '10.5px', '5px', true],
      meta: ['11px', 'ellipsis', '4px 12px 8px'],
      select: ['27px', '5px'],
      row: ['28px', '18px', '700', 'none', 'uppercase'],
      launcher: [38, 10, 10, '50%'],
      listPadding: '52px',
    });
    await g.page.hover('.ws-git-row');
    assert.equal(
      await g.page.evaluate(
        () => getComputedStyle(document.querySelector('.ws-row-actions')).display,
      ),
      'flex',
    );
    await g.page.click('#workspace-commit-launcher');
    assert.deepEqual(
      await g.page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        return [
          style('.ws-commit-header').height,
          style('.ws-commit-message').minHeight,
          style('.ws-commit-message').resize,
          style('#workspace-commit').backgroundColor ===
            style('.ws-commit-launcher').backgroundColor,
        ];
      }),
      ['32px', '54px', 'vertical', true],
    );
  });
});
