// The git view's refresh rules over 10,000 changes: the fingerprint of status, summary and refs,
// and the split into staged and unstaged rows, timed in node (median of 25 runs after a warm-up).
// With a page-test folder and chromium it also times, once, a silent refresh of the real view
// with unchanged data over 10,000 rows, and checks that it touched no element.
//   node bench/page_git.mjs [page-test-dir]
import { gitFingerprint, splitRows } from '../frontend/src/rules/git_rules.js';

const CHANGES = 10000;
const RUNS = 25;
const LETTERS = ['M', 'A', 'D', 'R'];

// One row per change: untracked, staged only or changed in the worktree only, in turn.
function changes(count) {
  return Array.from({ length: count }, (_, i) => {
    const path = `src/module_${Math.floor(i / 100)}/file_${i}.ts`;
    if (i % 3 === 0) return { path, index_status: null, worktree_status: '?' };
    const letter = LETTERS[i % LETTERS.length];
    return i % 3 === 1
      ? { path, index_status: letter, worktree_status: null }
      : { path, index_status: null, worktree_status: letter };
  });
}

const status = { is_repo: true, branch: 'main', changes: changes(CHANGES) };
const summary = {
  is_repo: true,
  branch: 'main',
  upstream: 'origin/main',
  ahead: 2,
  behind: 0,
  operation: null,
};
const refs = Array.from({ length: 50 }, (_, i) => ({
  name: `branch-${i}`,
  kind: i < 40 ? 'local' : 'remote',
  current: i === 0,
}));

function median(run) {
  run();
  const times = [];
  for (let i = 0; i < RUNS; i += 1) {
    const start = process.hrtime.bigint();
    run();
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return times.sort((a, b) => a - b)[Math.floor(RUNS / 2)];
}

const fingerprint = median(() => gitFingerprint(status, summary, refs));
const split = median(() => splitRows(status.changes));
const rows = splitRows(status.changes);
console.log(`fingerprint of ${CHANGES} changes: ${fingerprint.toFixed(2)} ms (median of ${RUNS})`);
console.log(
  `row split of ${CHANGES} changes (${rows.staged.length} staged, ${rows.unstaged.length} unstaged rows): ` +
    `${split.toFixed(2)} ms (median of ${RUNS})`,
);

if (process.argv[2]) {
  process.env.QUILLMOX_PAGE_TEST_DIR = process.argv[2];
  const { startHarness } = await import('../frontend/tests/browser/page_harness.mjs');
  const { GIT_SCRIPT } = await import('../frontend/tests/browser/git_stub.mjs');
  const harness = await startHarness();
  try {
    const page = await harness.openPage({
      storage: { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' },
      script: GIT_SCRIPT,
    });
    await harness.load(page);
    await page.evaluate((data) => Object.assign(window.__git, data), { status, summary, refs });
    const id = await page.evaluate(() =>
      __quillmoxTest.launchSession('shell', '/work/bench', null),
    );
    await page.evaluate((id) => __quillmoxTest.setSidePanelMode(id, 'git'), id);
    await page.waitForFunction(
      (count) => document.querySelectorAll('.ws-git-row').length === count,
      rows.staged.length + rows.unstaged.length,
      { timeout: 120000 },
    );
    // The panel's own 3 s ticks may run too; with unchanged data they touch nothing either.
    const result = await page.evaluate(async () => {
      const panel = document.getElementById('workspace-panel');
      let mutations = 0;
      const observer = new MutationObserver((records) => {
        mutations += records.length;
      });
      observer.observe(panel, {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
      const start = performance.now();
      await __quillmoxTest.workspace.views.git.refresh(true);
      const ms = performance.now() - start;
      mutations += observer.takeRecords().length;
      observer.disconnect();
      return { ms, mutations, rows: document.querySelectorAll('.ws-git-row').length };
    });
    console.log(
      `silent refresh with unchanged data over ${result.rows} rows in chromium: ${result.ms.toFixed(1)} ms, ` +
        `${result.mutations} element changes`,
    );
    if (result.mutations !== 0) process.exitCode = 1;
  } finally {
    await harness.stop();
  }
}
