// Stub answers for the workspace panel's git and history views. window.__git holds the data the
// read commands answer with (status, summary, refs, history, diffs by "S:"/"U:" + path) and the
// results of the mutations by command; a command in window.__hold waits in window.__waiting[cmd]
// ({args, resolve, reject}, in call order) until the test answers it; window.__fail[cmd] makes a
// command fail with that text.
export const GIT_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state']) answers[name] = null;
  window.__waiting = {};
  window.__hold = new Set();
  window.__fail = {};
  window.__git = {
    status: { is_repo: true, branch: 'main', changes: [] },
    summary: { is_repo: true, branch: 'main', upstream: 'origin/main', ahead: 0, behind: 0, operation: null },
    refs: [{ name: 'main', kind: 'local', current: true }],
    history: [],
    diffs: {},
    results: {},
  };
  const reply = (cmd, value) => (args) => {
    if (window.__hold.has(cmd)) {
      return new Promise((resolve, reject) => (window.__waiting[cmd] ??= []).push({ args, resolve, reject }));
    }
    if (window.__fail[cmd] !== undefined) throw window.__fail[cmd];
    return value(args);
  };
  answers.git_workspace_status = reply('git_workspace_status', () => structuredClone(window.__git.status));
  answers.git_repository_summary = reply('git_repository_summary', () => structuredClone(window.__git.summary));
  answers.git_list_refs = reply('git_list_refs', () => structuredClone(window.__git.refs));
  answers.git_workspace_history = reply('git_workspace_history', (a) => window.__git.history.slice(a.skip, a.skip + a.limit));
  answers.git_workspace_diff = reply('git_workspace_diff', (a) => window.__git.diffs[(a.staged ? 'S:' : 'U:') + a.relativePath]
    ?? { kind: 'text', content: '', mime_type: 'text/x-diff', size_bytes: 0 });
  answers.git_workspace_commit_diff = reply('git_workspace_commit_diff', (a) => ({ kind: 'text',
    content: 'commit ' + a.commit + '\\ndiff --git a/x b/x\\n@@ -1 +1 @@\\n-a\\n+b\\n', mime_type: 'text/x-diff', size_bytes: 9 }));
  answers.read_workspace_file = reply('read_workspace_file', (a) => ({ kind: 'text', content: 'contents of ' + a.relativePath,
    mime_type: 'text/plain', size_bytes: 3 }));
  answers.list_workspace_entries = { entries: [], has_more: false, capped: false };
  for (const cmd of ['git_stage_paths', 'git_unstage_paths', 'git_discard_paths', 'git_apply_patch', 'git_checkout_ref',
    'git_remote_operation', 'git_create_commit', 'git_create_branch', 'git_create_tag', 'git_commit_action', 'git_reset_to']) {
    answers[cmd] = reply(cmd, () => window.__git.results[cmd] ?? null);
  }
`;

export const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

// Helpers bound to one page.
export function gitPage(page) {
  const self = {
    page,
    calls: (cmd) => page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).map((c) => c.args), cmd),
    callCount: (cmd) => page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).length, cmd),
    waitCalls: (cmd, count) =>
      page.waitForFunction(
        ([cmd, count]) => __quillmoxStub.callsOf(cmd).length >= count,
        [cmd, count],
      ),
    setGit: (patch) => page.evaluate((patch) => Object.assign(window.__git, patch), patch),
    hold: (...cmds) => page.evaluate((cmds) => cmds.forEach((c) => window.__hold.add(c)), cmds),
    release: (...cmds) =>
      page.evaluate((cmds) => cmds.forEach((c) => window.__hold.delete(c)), cmds),
    fail: (cmd, text) =>
      page.evaluate(
        ([cmd, text]) => {
          if (text === null) delete window.__fail[cmd];
          else window.__fail[cmd] = text;
        },
        [cmd, text],
      ),
    waiting: (cmd) => page.evaluate((cmd) => window.__waiting[cmd]?.length ?? 0, cmd),
    waitWaiting: (cmd, count) =>
      page.waitForFunction(
        ([cmd, count]) => (window.__waiting[cmd]?.length ?? 0) >= count,
        [cmd, count],
      ),
    // Answers the n-th held call of cmd with a value, or with the data of window.__git when the
    // value is undefined; an error text rejects it.
    answer: (cmd, index, value, error) =>
      page.evaluate(
        ([cmd, index, value, error]) => {
          const call = window.__waiting[cmd][index];
          if (error !== undefined) call.reject(error);
          else call.resolve(value);
        },
        [cmd, index, value, error],
      ),
    text: (selector) =>
      page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector),
    banner: () =>
      page.evaluate(() => {
        const banner = document.getElementById('workspace-operation');
        return { classes: banner.className, text: banner.textContent };
      }),
    frames: (n = 2) =>
      page.evaluate(
        (n) =>
          new Promise((resolve) => {
            const step = (left) =>
              left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1));
            step(n);
          }),
        n,
      ),
  };
  return self;
}

export const change = (path, index_status, worktree_status) => ({
  path,
  index_status,
  worktree_status,
});
