// The git view of the workspace panel (mode `git`): the summary line, the staged and unstaged
// change rows with their actions, the branch selector, fetch, pull and push with their banner,
// and the commit form. It also owns the routine every git mutation of the panel goes through
// (busy flag, operation banner, a silent refresh afterwards), which the diff and history views
// use. The page never runs git: every call is one of the desktop's git commands. Paths, status
// letters, branch names, git output and error texts are set as text, never as markup.
import { callCommand, commands } from '../../core/commands.js';
import { translateAgain } from '../../core/i18n.js';
import {
  controlStates,
  gitFingerprint,
  remoteBanner,
  remoteLabel,
  splitRows,
  summaryLine,
} from '../../rules/git_rules.js';
import { createDiffView } from './diff_view.js';

// These run silently: no running banner, no result text (a failure is still shown).
const QUIET_COMMANDS = new Set(['git_stage_paths', 'git_unstage_paths', 'git_apply_patch']);
const LEAVE_MS = 140;
const SECTIONS = [
  ['staged', 'workspace_staged'],
  ['unstaged', 'workspace_unstaged'],
];
const REF_GROUPS = [
  ['local', 'Local'],
  ['remote', 'Remote'],
];

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function createGitView(context) {
  const t = context.translate;
  const byId = (id) => document.getElementById(id);
  const el = {
    branch: byId('workspace-branch'),
    fetch: byId('workspace-fetch'),
    pull: byId('workspace-pull'),
    push: byId('workspace-push'),
    meta: byId('workspace-git-meta'),
    stageAll: byId('workspace-stage-all'),
    unstageAll: byId('workspace-unstage-all'),
    list: byId('workspace-git-list'),
    launcher: byId('workspace-commit-launcher'),
    box: byId('workspace-commit-box'),
    close: byId('workspace-commit-close'),
    message: byId('workspace-commit-message'),
    amend: byId('workspace-amend'),
    commit: byId('workspace-commit'),
    commitPush: byId('workspace-commit-push'),
    banner: byId('workspace-operation'),
    historyRef: byId('workspace-history-ref'),
  };

  const state = {
    busy: false,
    stagedPaths: [],
    unstagedPaths: [],
    stagedCount: 0,
    formOpen: false,
    ahead: 0,
    behind: 0,
    fingerprint: null,
    requests: 0,
    // The answers on screen, [status, summary, refs], so a language change can render them again.
    shown: null,
  };
  // The change record each row on screen opens, by row key.
  const rowChanges = new Map();

  // ---- controls and banner

  function updateControls() {
    const states = controlStates({
      busy: state.busy,
      stagedCount: state.stagedCount,
      unstagedCount: state.unstagedPaths.length,
      message: el.message.value,
      amend: el.amend.checked,
      formOpen: state.formOpen,
    });
    for (const control of [el.fetch, el.pull, el.push, el.branch])
      control.disabled = states.remoteDisabled;
    el.stageAll.disabled = states.stageAllDisabled;
    el.unstageAll.disabled = states.unstageAllDisabled;
    el.commit.disabled = states.commitDisabled;
    el.commitPush.disabled = states.commitDisabled;
    state.formOpen = states.formOpen;
    el.launcher.hidden = !states.launcherShown;
    el.box.hidden = !states.formShown;
  }

  function setBusy(busy) {
    state.busy = busy;
    updateControls();
  }

  // Whether the banner holds a failure, which the next success takes away.
  let bannerFailure = false;

  function bannerText(text, show = true) {
    bannerFailure = false;
    el.banner.className = 'ws-operation';
    el.banner.textContent = text;
    if (show && text !== '') el.banner.classList.add('show');
  }

  function showRemoteBanner(options) {
    const banner = remoteBanner(options, t);
    const head = element('div', 'ws-operation-head');
    head.append(
      element('span', 'ws-operation-icon', banner.icon),
      element('span', 'ws-operation-title', banner.title),
    );
    if (banner.detail !== null) head.append(element('span', 'ws-operation-detail', banner.detail));
    const progress = element('div', 'ws-operation-progress');
    progress.append(element('div', 'ws-operation-progress-bar'));
    const log = element('pre', 'ws-operation-log', banner.log);
    bannerFailure = banner.state === 'error';
    el.banner.className = `ws-operation show ${banner.state}`;
    el.banner.replaceChildren(head, progress, log);
    log.scrollTop = log.scrollHeight;
  }

  function setRemoteLabels() {
    el.pull.textContent = remoteLabel('Pull', state.behind);
    el.push.textContent = remoteLabel('Push', state.ahead);
  }

  // ---- mutations

  const reloadHistory = () => context.reloadHistory();

  // Reports success. Only one runs at a time; a request while one runs is dropped. A result for a
  // project that is no longer current shows nothing.
  async function runGitOperation(label, command, args) {
    const project = context.project();
    if (!project || state.busy) return false;
    const quiet = QUIET_COMMANDS.has(command);
    setBusy(true);
    if (!quiet) bannerText(t('workspace_operation_running', label));
    try {
      const result = await callCommand(command, { project, ...args });
      if (context.project() !== project) return false;
      if (!quiet) bannerText(typeof result === 'string' && result !== '' ? result : label);
      else if (bannerFailure) bannerText('', false);
      await refresh(true);
      await diffView.refreshShown();
      return true;
    } catch (error) {
      if (context.project() === project) {
        bannerText(String(error));
        bannerFailure = true;
      }
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function runGitOperationAndReloadHistory(label, command, args) {
    const succeeded = await runGitOperation(label, command, args);
    if (succeeded) await reloadHistory();
    return succeeded;
  }

  async function remoteOperation(operation) {
    const project = context.project();
    if (!project || state.busy) return false;
    const count = { push: state.ahead, pull: state.behind }[operation] ?? 0;
    setBusy(true);
    showRemoteBanner({ state: 'running', operation, count });
    try {
      const output = await commands.git_remote_operation({
        project,
        operation,
        forceWithLease: false,
      });
      if (context.project() !== project) return false;
      showRemoteBanner({ state: 'success', operation, count, output: String(output ?? '') });
      await refresh(true);
      await reloadHistory();
      return true;
    } catch (error) {
      if (context.project() === project)
        showRemoteBanner({ state: 'error', operation, count, output: String(error) });
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function commit(push) {
    const succeeded = await runGitOperation(t('workspace_commit'), 'git_create_commit', {
      message: el.message.value,
      amend: el.amend.checked,
    });
    if (!succeeded) return;
    el.message.value = '';
    el.amend.checked = false;
    state.formOpen = false;
    bannerText(t('workspace_commit_success'));
    updateControls();
    await reloadHistory();
    if (push) await remoteOperation('push');
  }

  async function checkout() {
    const reference = el.branch.value;
    if (!reference) return;
    const track = el.branch.selectedOptions[0]?.dataset.kind === 'remote';
    await runGitOperationAndReloadHistory(reference, 'git_checkout_ref', { reference, track });
  }

  async function discard(path) {
    if (state.busy) return;
    if (!(await context.confirm(t('workspace_discard_confirm', path)))) return;
    await runGitOperation(t('workspace_discard'), 'git_discard_paths', { paths: [path] });
  }

  function stagePaths(paths) {
    if (paths.length > 0) runGitOperation(t('workspace_stage_all'), 'git_stage_paths', { paths });
  }

  function unstagePaths(paths) {
    if (paths.length > 0)
      runGitOperation(t('workspace_unstage_all'), 'git_unstage_paths', { paths });
  }

  const diffView = createDiffView(context, runGitOperation);

  // ---- rows

  const ROW_ACTIONS = {
    staged: (path) => [
      [
        '−',
        'workspace_unstage',
        '',
        () => runGitOperation(t('workspace_unstage'), 'git_unstage_paths', { paths: [path] }),
      ],
    ],
    unstaged: (path) => [
      [
        '+',
        'workspace_stage',
        '',
        () => runGitOperation(t('workspace_stage'), 'git_stage_paths', { paths: [path] }),
      ],
      ['×', 'workspace_discard', ' danger', () => discard(path)],
    ],
  };

  function buildRow(row) {
    const node = element('div', 'ws-git-row ws-row-enter');
    node.dataset.changeKey = row.key;
    node.title = row.path;
    node.addEventListener('animationend', () => node.classList.remove('ws-row-enter'), {
      once: true,
    });
    const main = element('button', 'ws-git-row-main');
    main.type = 'button';
    main.append(
      element('span', 'ws-git-status', row.status),
      element('span', 'ws-git-path', row.path),
    );
    main.addEventListener('click', () => {
      const change = rowChanges.get(row.key);
      if (change) diffView.openChange(change);
    });
    const actions = element('span', 'ws-row-actions');
    for (const [text, key, extra, act] of ROW_ACTIONS[row.staged ? 'staged' : 'unstaged'](
      row.path,
    )) {
      const button = element('button', `ws-row-action${extra}`, text);
      button.type = 'button';
      // Marked so that a language change retitles kept rows too.
      button.dataset.i18nTitle = key;
      button.title = t(key);
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        act();
      });
      actions.append(button);
    }
    node.append(main, actions);
    return node;
  }

  // A gone row fades out and is removed; it loses its key at once, so that a row with the same
  // key coming back meanwhile is a new one and the fading one is not marked again.
  function leaveRow(node) {
    delete node.dataset.changeKey;
    node.classList.remove('ws-row-enter');
    node.classList.add('ws-row-leave');
    setTimeout(() => node.remove(), LEAVE_MS);
  }

  function section(name) {
    let node = el.list.querySelector(`:scope > .ws-git-section[data-git-section="${name}"]`);
    if (!node) {
      node = element('section', 'ws-git-section');
      node.dataset.gitSection = name;
      node.append(element('div', 'ws-git-section-title'), element('div', 'ws-git-section-rows'));
    }
    return node;
  }

  function renderRows(groups) {
    el.list.querySelector(':scope > .ws-state')?.remove();
    const onScreen = new Map();
    for (const node of el.list.querySelectorAll('[data-change-key]'))
      onScreen.set(node.dataset.changeKey, node);
    const wanted = new Set([...groups.staged, ...groups.unstaged].map((row) => row.key));
    for (const [key, node] of onScreen) {
      if (!wanted.has(key)) {
        leaveRow(node);
        onScreen.delete(key);
      }
    }
    rowChanges.clear();
    for (const [name, titleKey] of SECTIONS) {
      const rows = groups[name];
      const node = section(name);
      el.list.append(node);
      node.querySelector('.ws-git-section-title').textContent = `${t(titleKey)} (${rows.length})`;
      node.hidden = rows.length === 0;
      const container = node.querySelector('.ws-git-section-rows');
      for (const row of rows) {
        rowChanges.set(row.key, { path: row.path, status: row.status, staged: row.staged });
        let rowNode = onScreen.get(row.key);
        if (rowNode) rowNode.querySelector('.ws-git-status').textContent = row.status;
        else rowNode = buildRow(row);
        container.append(rowNode);
      }
    }
  }

  // ---- branch selector and the history's reference filter

  function rebuildRefs(refs) {
    el.branch.replaceChildren();
    const all = element('option', '', t('workspace_all_refs'));
    all.value = '';
    el.historyRef.replaceChildren(all);
    for (const [kind, label] of REF_GROUPS) {
      const group = element('optgroup');
      group.label = label;
      for (const ref of refs.filter((r) => r.kind === kind)) {
        const option = element('option', '', ref.name);
        option.value = ref.name;
        option.dataset.kind = kind;
        option.selected = Boolean(ref.current);
        group.append(option);
      }
      if (group.children.length > 0) el.branch.append(group);
    }
    for (const ref of refs.filter((r) => r.kind !== 'tag')) {
      const option = element('option', '', ref.name);
      option.value = ref.name;
      el.historyRef.append(option);
    }
  }

  // ---- refresh

  function showNotRepo() {
    state.stagedPaths = [];
    state.unstagedPaths = [];
    state.stagedCount = 0;
    state.ahead = 0;
    state.behind = 0;
    updateControls();
    el.meta.textContent = '';
    setRemoteLabels();
    rowChanges.clear();
    context.showStateText(el.list, t('workspace_not_repo'));
  }

  function render(status, summary, refs) {
    if (!status.is_repo) {
      showNotRepo();
      return;
    }
    state.ahead = Number(summary?.ahead) || 0;
    state.behind = Number(summary?.behind) || 0;
    el.meta.textContent = summaryLine({ ...summary, ahead: state.ahead, behind: state.behind });
    setRemoteLabels();
    rebuildRefs(Array.isArray(refs) ? refs : []);
    const groups = splitRows(status.changes);
    state.stagedPaths = groups.stagedPaths;
    state.unstagedPaths = groups.unstagedPaths;
    state.stagedCount = groups.stagedPaths.length;
    updateControls();
    if (groups.staged.length + groups.unstaged.length === 0) {
      rowChanges.clear();
      context.showStateText(el.list, t('workspace_no_changes'));
    } else renderRows(groups);
  }

  // [status, summary, refs], asked at once. Outside a repository git refuses to list refs, so a
  // status that says "no repository" stands for the whole answer whatever the other two did.
  async function readGitState(project) {
    const settled = await Promise.allSettled([
      commands.git_workspace_status({ project }),
      commands.git_repository_summary({ project }),
      commands.git_list_refs({ project }),
    ]);
    const [status] = settled;
    if (status.status === 'fulfilled' && status.value && status.value.is_repo === false)
      return [status.value, null, null];
    const failed = settled.find((result) => result.status === 'rejected');
    if (failed) throw failed.reason;
    return settled.map((result) => result.value);
  }

  // The refreshes still waiting for their answers.
  let refreshesRunning = 0;

  // Reports success; a result that a newer refresh or a project change superseded counts as one.
  async function refresh(silent) {
    refreshesRunning += 1;
    try {
      return await refreshOnce(silent);
    } finally {
      refreshesRunning -= 1;
    }
  }

  // What the panel calls. Its 3 s tick is skipped while a refresh still runs: in a repository
  // whose status takes longer than the tick, each tick would otherwise supersede the one before
  // it and no answer would ever be shown.
  function panelRefresh(silent) {
    if (silent && refreshesRunning > 0) return Promise.resolve(true);
    return refresh(silent);
  }

  async function refreshOnce(silent) {
    const project = context.project();
    if (!project) return false;
    const generation = context.generation();
    state.requests += 1;
    const request = state.requests;
    if (!silent && state.fingerprint === null) {
      context.showStateText(el.list, t('workspace_loading'));
      el.meta.textContent = '';
    }
    const stale = () => !context.isCurrent(project, generation) || request !== state.requests;
    let results;
    try {
      results = await readGitState(project);
    } catch (error) {
      if (stale()) return true;
      if (silent) {
        console.error('workspace git refresh failed', error);
        return false;
      }
      const text = String(error);
      context.showStateText(
        el.list,
        text.includes('git_not_installed')
          ? t('workspace_git_not_installed')
          : t('workspace_load_failed', text),
      );
      state.fingerprint = null;
      state.shown = null;
      return false;
    }
    if (stale()) return true;
    const fingerprint = gitFingerprint(...results);
    if (fingerprint === state.fingerprint) return true;
    state.fingerprint = fingerprint;
    state.shown = results;
    render(...results);
    return true;
  }

  // Equal data skip the render, but a new language must reach the texts made from the data, and
  // the operation banner's own texts (git's output stays as git wrote it).
  function retranslate() {
    if (state.shown) render(...state.shown);
    diffView.retranslate();
    const parts = el.banner.querySelectorAll('.ws-operation-title, .ws-operation-detail');
    for (const part of el.banner.children.length ? parts : [el.banner]) {
      part.textContent = translateAgain(part.textContent);
    }
  }

  function reset() {
    state.fingerprint = null;
    state.shown = null;
    state.requests += 1;
    state.stagedPaths = [];
    state.unstagedPaths = [];
    state.stagedCount = 0;
    state.formOpen = false;
    state.ahead = 0;
    state.behind = 0;
    rowChanges.clear();
    setRemoteLabels();
    el.message.value = '';
    el.amend.checked = false;
    updateControls();
    bannerText('', false);
  }

  // ---- wiring

  el.fetch.addEventListener('click', () => remoteOperation('fetch'));
  el.pull.addEventListener('click', () => remoteOperation('pull'));
  el.push.addEventListener('click', () => remoteOperation('push'));
  el.branch.addEventListener('change', checkout);
  el.stageAll.addEventListener('click', () => stagePaths(state.unstagedPaths));
  el.unstageAll.addEventListener('click', () => unstagePaths(state.stagedPaths));
  el.launcher.addEventListener('click', () => {
    state.formOpen = true;
    updateControls();
    el.message.focus();
  });
  el.close.addEventListener('click', () => {
    state.formOpen = false;
    el.message.blur();
    updateControls();
  });
  el.message.addEventListener('input', updateControls);
  el.amend.addEventListener('change', updateControls);
  el.commit.addEventListener('click', () => commit(false));
  el.commitPush.addEventListener('click', () => commit(true));
  updateControls();

  return {
    refresh: panelRefresh,
    reset,
    retranslate,
    isBusy: () => state.busy,
    bannerText,
    runGitOperation,
    runGitOperationAndReloadHistory,
  };
}
