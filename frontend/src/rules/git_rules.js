// The DOM-free rules of the git and history views: the summary line, the remote labels, the
// fingerprint of a refresh, the split of the changes into rows, the controls' states, the texts
// of the remote-operation banner, the history row's date and the commit menu's place.
import { localDateTimeText } from './dates.js';

/** "⎇ main · origin/main · ↑2 ↓0 · merge"; "DETACHED" stands for a null branch. */
export function summaryLine(summary) {
  const parts = [`⎇ ${summary.branch ?? 'DETACHED'}`];
  if (summary.upstream) parts.push(summary.upstream);
  parts.push(`↑${summary.ahead} ↓${summary.behind}`);
  if (summary.operation) parts.push(summary.operation);
  return parts.join(' · ');
}

/** "Pull(n)" / "Push(n)" for a finite n above 0 (rounded down), else the plain name. */
export function remoteLabel(name, count) {
  return Number.isFinite(count) && count > 0 ? `${name}(${Math.floor(count)})` : name;
}

const REMOTE_NAMES = { fetch: 'Fetch', pull: 'Pull', push: 'Push' };

/** The name an operation carries in its banner: Fetch always plain, pull and push with their count. */
export function remoteName(operation, count) {
  return operation === 'fetch' ? REMOTE_NAMES.fetch : remoteLabel(REMOTE_NAMES[operation], count);
}

/** The text that identifies what the change list shows: equal data give an equal text. */
export function gitFingerprint(status, summary, refs) {
  const changes = (status?.changes ?? []).map((c) => [c.path, c.index_status, c.worktree_status]);
  const signature = JSON.stringify([status?.is_repo, status?.branch, changes]);
  return JSON.stringify([signature, summary, refs]);
}

const hasStatus = (letter) => typeof letter === 'string' && letter !== '';

/** A change with an index status is a staged row, one with a worktree status an unstaged row; a
 *  partly staged file is in both. Rows are {key, path, status, staged}; the paths are distinct. */
export function splitRows(changes) {
  const staged = [];
  const unstaged = [];
  for (const change of changes ?? []) {
    if (hasStatus(change.index_status)) {
      staged.push({
        key: `staged:${change.path}`,
        path: change.path,
        status: change.index_status,
        staged: true,
      });
    }
    if (hasStatus(change.worktree_status)) {
      unstaged.push({
        key: `unstaged:${change.path}`,
        path: change.path,
        status: change.worktree_status,
        staged: false,
      });
    }
  }
  const distinct = (rows) => [...new Set(rows.map((row) => row.path))];
  return { staged, unstaged, stagedPaths: distinct(staged), unstagedPaths: distinct(unstaged) };
}

/** Which controls are enabled or shown, from the view's state. */
export function controlStates({ busy, stagedCount, unstagedCount, message, amend, formOpen }) {
  const commitAllowed = message.trim() !== '' && (stagedCount > 0 || amend);
  const open = stagedCount > 0 && formOpen;
  return {
    remoteDisabled: busy,
    stageAllDisabled: busy || unstagedCount === 0,
    unstageAllDisabled: busy || stagedCount === 0,
    commitDisabled: busy || !commitAllowed,
    formOpen: open,
    launcherShown: stagedCount > 0 && !open,
    formShown: open,
  };
}

const BANNER_ICONS = { running: '●', success: '✓', error: '×' };
const BANNER_TITLES = {
  running: 'workspace_remote_running',
  success: 'workspace_remote_success',
  error: 'workspace_remote_error',
};

/** Git's output with CR LF and lone CR made LF, trimmed. */
export function normaliseOutput(text) {
  return String(text ?? '')
    .replace(/\r\n?/g, '\n')
    .trim();
}

/** The content of the remote-operation banner: {state, icon, title, detail|null, log}. */
export function remoteBanner({ state, operation, count, output = '' }, translate) {
  const name = remoteName(operation, count);
  const fallback = {
    running: translate('workspace_remote_connecting'),
    success: translate('workspace_remote_no_output'),
    error: output,
  }[state];
  const body = normaliseOutput(output) || fallback;
  return {
    state,
    icon: BANNER_ICONS[state],
    title: translate(BANNER_TITLES[state], name),
    detail: count > 0 ? translate('workspace_remote_commits', count) : null,
    log: `$ git ${operation} --progress\n\n${body}`,
  };
}

/** A history row's date: the local date and time in the page's one style, or the text itself when unreadable. */
export function historyDate(text) {
  return localDateTimeText(new Date(text)) || String(text);
}

export const MENU_WIDTH_ROOM = 180;
export const MENU_HEIGHT_ROOM = 300;

/** Where the commit menu goes for a pointer at (x, y) in a window of the given inner size. */
export function commitMenuPosition(x, y, innerWidth, innerHeight) {
  return {
    left: Math.min(x, innerWidth - MENU_WIDTH_ROOM),
    top: Math.min(y, innerHeight - MENU_HEIGHT_ROOM),
  };
}

/** A filter field's value as sent: trimmed, null when blank. */
export function filterValue(text) {
  const value = String(text ?? '').trim();
  return value === '' ? null : value;
}
