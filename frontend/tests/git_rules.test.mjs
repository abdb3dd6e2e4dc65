import assert from 'node:assert/strict';
import { test } from 'node:test';

process.env.TZ = 'UTC';

const {
  commitMenuPosition,
  controlStates,
  filterValue,
  gitFingerprint,
  historyDate,
  normaliseOutput,
  remoteBanner,
  remoteLabel,
  remoteName,
  splitRows,
  summaryLine,
} = await import('../src/rules/git_rules.js');

const translate = (key, ...args) => `${key}(${args.join(',')})`;

test('the summary line', () => {
  const rows = [
    [
      { branch: 'main', upstream: 'origin/main', ahead: 2, behind: 0, operation: 'merge' },
      '⎇ main · origin/main · ↑2 ↓0 · merge',
    ],
    [
      { branch: null, upstream: null, ahead: 0, behind: 0, operation: 'cherry_pick' },
      '⎇ DETACHED · ↑0 ↓0 · cherry_pick',
    ],
    [{ branch: 'dev', upstream: null, ahead: 0, behind: 5, operation: null }, '⎇ dev · ↑0 ↓5'],
    [
      { branch: 'x<b>y', upstream: 'o/x', ahead: 1, behind: 1, operation: 'rebase' },
      '⎇ x<b>y · o/x · ↑1 ↓1 · rebase',
    ],
  ];
  for (const [summary, line] of rows) assert.equal(summaryLine(summary), line);
});

test('the pull and push labels and the names in the banner', () => {
  const rows = [
    ['Push', 3, 'Push(3)'],
    ['Pull', 0, 'Pull'],
    ['Pull', 2.9, 'Pull(2)'],
    ['Push', -1, 'Push'],
    ['Push', Number.NaN, 'Push'],
    ['Push', Number.POSITIVE_INFINITY, 'Push'],
    ['Push', 0.5, 'Push(0)'],
  ];
  for (const [name, count, label] of rows)
    assert.equal(remoteLabel(name, count), label, `${name} ${count}`);
  assert.deepEqual(
    [remoteName('fetch', 4), remoteName('pull', 4), remoteName('push', 0)],
    ['Fetch', 'Pull(4)', 'Push'],
  );
});

test('the fingerprint: equal data give an equal text, any change another', () => {
  const status = () => ({
    is_repo: true,
    branch: 'main',
    changes: [{ path: 'a', index_status: 'M', worktree_status: null, extra: 1 }],
  });
  const summary = () => ({
    is_repo: true,
    branch: 'main',
    upstream: null,
    ahead: 0,
    behind: 0,
    operation: null,
  });
  const refs = () => [{ name: 'main', kind: 'local', current: true }];
  const base = gitFingerprint(status(), summary(), refs());
  assert.equal(gitFingerprint(status(), summary(), refs()), base);
  // Fields other than path and the two letters are not part of the status signature.
  assert.equal(
    gitFingerprint(
      { ...status(), changes: [{ ...status().changes[0], extra: 2 }] },
      summary(),
      refs(),
    ),
    base,
  );
  const changed = [
    [{ ...status(), branch: 'dev' }, summary(), refs()],
    [
      { ...status(), changes: [{ path: 'a', index_status: 'M', worktree_status: 'M' }] },
      summary(),
      refs(),
    ],
    [status(), { ...summary(), ahead: 1 }, refs()],
    [status(), summary(), [{ name: 'main', kind: 'local', current: false }]],
  ];
  for (const args of changed) assert.notEqual(gitFingerprint(...args), base);
  assert.equal(
    base,
    JSON.stringify([JSON.stringify([true, 'main', [['a', 'M', null]]]), summary(), refs()]),
  );
});

test('the row split: a partly staged file in both groups, an untracked one under Unstaged', () => {
  const { staged, unstaged, stagedPaths, unstagedPaths } = splitRows([
    { path: 'both.txt', index_status: 'M', worktree_status: 'M' },
    { path: 'new.txt', index_status: null, worktree_status: '?' },
    { path: 'added.txt', index_status: 'A', worktree_status: null },
    { path: 'gone.txt', index_status: '', worktree_status: 'D' },
  ]);
  assert.deepEqual(staged, [
    { key: 'staged:both.txt', path: 'both.txt', status: 'M', staged: true },
    { key: 'staged:added.txt', path: 'added.txt', status: 'A', staged: true },
  ]);
  assert.deepEqual(
    unstaged.map((r) => [r.key, r.status]),
    [
      ['unstaged:both.txt', 'M'],
      ['unstaged:new.txt', '?'],
      ['unstaged:gone.txt', 'D'],
    ],
  );
  assert.deepEqual(
    [stagedPaths, unstagedPaths],
    [
      ['both.txt', 'added.txt'],
      ['both.txt', 'new.txt', 'gone.txt'],
    ],
  );
  assert.deepEqual(
    splitRows([
      { path: 'x', index_status: 'M', worktree_status: null },
      { path: 'x', index_status: 'M', worktree_status: null },
    ]).stagedPaths,
    ['x'],
  );
  assert.deepEqual(splitRows(undefined).staged, []);
});

test('the controls: a trimmed message and something staged or amend; the form only with staged paths', () => {
  const base = {
    busy: false,
    stagedCount: 1,
    unstagedCount: 1,
    message: 'fix',
    amend: false,
    formOpen: false,
  };
  const rows = [
    [{}, { commitDisabled: false, launcherShown: true, formShown: false }],
    [{ message: '   ' }, { commitDisabled: true }],
    [
      { stagedCount: 0, amend: true },
      { commitDisabled: false, launcherShown: false, formShown: false, formOpen: false },
    ],
    [
      { stagedCount: 0, amend: true, formOpen: true },
      { formShown: false, formOpen: false, launcherShown: false },
    ],
    [{ stagedCount: 0 }, { commitDisabled: true, unstageAllDisabled: true }],
    [{ formOpen: true }, { launcherShown: false, formShown: true, formOpen: true }],
    [
      { busy: true },
      {
        remoteDisabled: true,
        stageAllDisabled: true,
        unstageAllDisabled: true,
        commitDisabled: true,
      },
    ],
    [{ unstagedCount: 0 }, { stageAllDisabled: true, unstageAllDisabled: false }],
  ];
  for (const [change, expected] of rows) {
    const states = controlStates({ ...base, ...change });
    for (const [name, value] of Object.entries(expected))
      assert.equal(states[name], value, `${JSON.stringify(change)} ${name}`);
  }
});

test('the remote banner: titles, the detail, the log and its fallbacks', () => {
  const rows = [
    [
      { state: 'running', operation: 'push', count: 3 },
      {
        icon: '●',
        title: 'workspace_remote_running(Push(3))',
        detail: 'workspace_remote_commits(3)',
        log: '$ git push --progress\n\nworkspace_remote_connecting()',
      },
    ],
    [
      { state: 'success', operation: 'push', count: 0, output: '' },
      {
        icon: '✓',
        title: 'workspace_remote_success(Push)',
        detail: null,
        log: '$ git push --progress\n\nworkspace_remote_no_output()',
      },
    ],
    [
      { state: 'success', operation: 'fetch', count: 0, output: '\r\nFrom o\r\n * main\rdone\r\n' },
      {
        icon: '✓',
        title: 'workspace_remote_success(Fetch)',
        detail: null,
        log: '$ git fetch --progress\n\nFrom o\n * main\ndone',
      },
    ],
    [
      { state: 'error', operation: 'pull', count: 2, output: 'fatal: no <b>' },
      {
        icon: '×',
        title: 'workspace_remote_error(Pull(2))',
        detail: 'workspace_remote_commits(2)',
        log: '$ git pull --progress\n\nfatal: no <b>',
      },
    ],
  ];
  for (const [options, expected] of rows) {
    const { state, ...rest } = remoteBanner(options, translate);
    assert.equal(state, options.state);
    assert.deepEqual(rest, expected);
  }
  assert.equal(normaliseOutput('a\r\r\nb\r'), 'a\n\nb');
});

test('history dates, filter values and the menu position', () => {
  assert.equal(historyDate('not a date'), 'not a date');
  assert.equal(historyDate('2026-01-02T03:04:05+00:00'), '2026-01-02 03:04');
  assert.deepEqual(['  ', '', ' a b ', null, undefined].map(filterValue), [
    null,
    null,
    'a b',
    null,
    null,
  ]);
  assert.deepEqual(commitMenuPosition(1000, 690, 1040, 700), { left: 860, top: 400 });
  assert.deepEqual(commitMenuPosition(20, 30, 1040, 700), { left: 20, top: 30 });
});
