// The workspace panel at the right of the stage: its four modes, opening and closing, the width
// of each mode family and its resizer, the preview splitter, the refresh button with its
// indicator, the 3-second auto-refresh and the reaction to a project change. The views of the
// modes live in their own modules and get a context from here (see `viewContext`); the project
// terminals of mode `shell` are another panel's and only shown through the `shell-mode` class.
import { createFileBrowser } from './file_browser.js';
import { createGitView } from './git_view.js';
import { createHistoryView } from './history_view.js';
import { createPreviewPane } from './preview.js';
import { readStored, store } from '../../core/storage.js';
import {
  draggedPreviewHeight,
  panelWidth,
  PREVIEW_HEIGHT_KEY,
  projectBaseName,
  storedPreviewHeight,
  storedWidth,
  widthFamily,
  WIDTH_KEYS,
} from '../../rules/workspace_rules.js';

const AUTO_REFRESH_MS = 3000;
const INDICATOR_CLEAR_MS = 700;
const NARROW_WINDOW = '(max-width: 760px)';
const PREVIEW_HEIGHT_PROPERTY = '--workspace-preview-height';

const MODE_CLASSES = {
  files: 'files-mode',
  git: 'git-mode',
  history: 'git-mode',
  shell: 'shell-mode',
};
const STAGE_MODE_CLASSES = {
  files: 'workspace-files-open',
  git: 'workspace-git-open',
  history: 'workspace-git-open',
  shell: 'workspace-shell-open',
};
const INDICATOR = {
  running: ['refreshing', 'workspace_refreshing'],
  complete: ['refreshed', 'workspace_refresh_complete'],
  error: ['refresh-error', 'workspace_refresh_failed'],
};
const VIEW_IDS = {
  files: 'workspace-files-view',
  git: 'workspace-git-view',
  history: 'workspace-history-view',
};
const LIST_IDS = ['workspace-file-tree', 'workspace-git-list', 'workspace-history-list'];

const byId = (id) => document.getElementById(id);

// A container shows a state text by holding one `ws-state` div with it.
export function showStateText(container, text) {
  const state = document.createElement('div');
  state.className = 'ws-state';
  state.textContent = text;
  container.replaceChildren(state);
}

// Starts a pointer drag on `handle`: `move(event)` per move, `end()` once on release or cancel.
function wireDrag(handle, { mayStart, start, move, end }) {
  let dragging = false;
  handle.addEventListener('pointerdown', (event) => {
    if (!mayStart()) return;
    event.preventDefault();
    dragging = true;
    start();
    try {
      handle.setPointerCapture(event.pointerId);
    } catch {
      // a pointer that is already gone has nothing to capture
    }
  });
  handle.addEventListener('pointermove', (event) => {
    if (dragging) move(event);
  });
  const finish = (event) => {
    if (!dragging) return;
    dragging = false;
    if (handle.hasPointerCapture?.(event.pointerId)) handle.releasePointerCapture(event.pointerId);
    end();
  };
  handle.addEventListener('pointerup', finish);
  handle.addEventListener('pointercancel', finish);
}

// options: {translate, afterLayoutChange, confirm, askText, onClose, onModeChange}; each is read
// when it is called.
export function createWorkspacePanel(options) {
  const panel = byId('workspace-panel');
  const stage = panel.closest('.stage');
  const resizer = byId('workspace-resizer');
  const body = panel.querySelector('.ws-main');
  const refreshButton = byId('workspace-refresh');
  const progress = byId('workspace-refresh-progress');
  const previewTitle = byId('workspace-preview-title');

  const state = {
    project: null,
    mode: 'files',
    open: false,
    generation: 0,
    manualRefreshes: 0,
    autoRefresh: null,
    layoutFrame: null,
    indicatorTimer: null,
    previewCollapsed: false,
  };

  const translate = (key, ...args) => options.translate(key, ...args);

  function requestLayout() {
    if (state.layoutFrame !== null) cancelAnimationFrame(state.layoutFrame);
    state.layoutFrame = requestAnimationFrame(() => {
      state.layoutFrame = null;
      options.afterLayoutChange?.();
    });
  }

  function setPreviewCollapsed(collapsed) {
    state.previewCollapsed = collapsed;
    body.classList.toggle('preview-collapsed', collapsed);
    previewTitle.setAttribute('aria-expanded', String(!collapsed));
    requestLayout();
  }

  const preview = createPreviewPane({ translate, expand: () => setPreviewCollapsed(false) });

  // What the views of the modes may use. Results of their calls are theirs to drop when
  // `isCurrent` no longer holds for the project and generation they captured.
  const viewContext = {
    translate,
    confirm: (message) => options.confirm(message),
    askText: (title, message) => options.askText(title, message),
    project: () => state.project,
    generation: () => state.generation,
    isCurrent: (project, generation) =>
      project === state.project && generation === state.generation,
    preview,
    openFilePreview: (path, title) => views.files.openFilePreview(path, title),
    setPreviewCollapsed,
    showStateText,
    requestLayout,
    mode: () => state.mode,
    // The git view's routine for every git mutation, and the history's reload, for the other views.
    runGitOperation: (label, command, args) => views.git.runGitOperation(label, command, args),
    runGitOperationAndReloadHistory: (label, command, args) =>
      views.git.runGitOperationAndReloadHistory(label, command, args),
    reloadHistory: () => views.history.refresh(),
  };
  const views = {
    files: createFileBrowser(viewContext),
    git: createGitView(viewContext),
    history: createHistoryView(viewContext),
  };

  function updateStageClasses() {
    const current = state.open ? STAGE_MODE_CLASSES[state.mode] : null;
    for (const name of new Set(Object.values(STAGE_MODE_CLASSES)))
      stage.classList.toggle(name, name === current);
  }

  function applyWidth(value) {
    panel.style.width = `${panelWidth(state.mode, value, window.innerWidth)}px`;
  }

  function applyStoredWidth() {
    applyWidth(storedWidth(widthFamily(state.mode), readStored));
  }

  // ---- refresh and its indicator

  function showIndicator(which) {
    clearTimeout(state.indicatorTimer);
    state.indicatorTimer = null;
    for (const [name, [className]] of Object.entries(INDICATOR))
      panel.classList.toggle(className, name === which);
    progress.setAttribute('aria-label', translate(INDICATOR[which][1]));
    if (which === 'running') return;
    state.indicatorTimer = setTimeout(() => {
      state.indicatorTimer = null;
      panel.classList.remove('refreshed', 'refresh-error');
      progress.removeAttribute('aria-label');
    }, INDICATOR_CLEAR_MS);
  }

  function refreshView(silent) {
    if (state.mode === 'files') return views.files.refresh();
    if (state.mode === 'git') return views.git.refresh(silent);
    return views.history.refresh();
  }

  async function refresh(silent) {
    if (!state.open || !state.project || state.mode === 'shell') return;
    if (!silent) {
      state.manualRefreshes += 1;
      refreshButton.disabled = true;
      showIndicator('running');
    }
    let succeeded = false;
    try {
      succeeded = Boolean(await refreshView(silent));
    } catch (error) {
      console.error('workspace refresh failed:', error);
    }
    if (silent) return;
    state.manualRefreshes -= 1;
    if (state.manualRefreshes > 0) return;
    refreshButton.disabled = false;
    showIndicator(succeeded ? 'complete' : 'error');
  }

  function stopAutoRefresh() {
    clearInterval(state.autoRefresh);
    state.autoRefresh = null;
  }

  function startAutoRefresh() {
    stopAutoRefresh();
    state.autoRefresh = setInterval(() => {
      if (state.open && state.mode === 'git' && !views.git.isBusy()) refresh(true);
    }, AUTO_REFRESH_MS);
  }

  // ---- open, close and modes

  function setOpen(wanted) {
    state.open = Boolean(wanted && state.project);
    panel.classList.toggle('open', state.open);
    stage.classList.toggle('workspace-open', state.open);
    updateStageClasses();
    panel.setAttribute('aria-hidden', String(!state.open));
    resizer.setAttribute('aria-hidden', String(!state.open));
    if (state.open && state.mode !== 'shell') {
      startAutoRefresh();
      refresh(false);
    } else stopAutoRefresh();
    requestLayout();
  }

  function switchMode(mode) {
    state.mode = mode;
    for (const name of new Set(Object.values(MODE_CLASSES)))
      panel.classList.toggle(name, MODE_CLASSES[mode] === name);
    for (const [tabMode, id] of [
      ['git', 'workspace-tab-git'],
      ['history', 'workspace-tab-history'],
    ]) {
      const tab = byId(id);
      tab.classList.toggle('active', mode === tabMode);
      tab.setAttribute('aria-selected', String(mode === tabMode));
    }
    for (const [viewMode, id] of Object.entries(VIEW_IDS)) byId(id).hidden = viewMode !== mode;
    applyStoredWidth();
    options.onModeChange?.(mode);
    updateStageClasses();
    if (mode === 'shell') {
      stopAutoRefresh();
      return;
    }
    preview.clearPreview();
    setPreviewCollapsed(mode === 'git');
    if (state.open) {
      startAutoRefresh();
      refresh(false);
    }
  }

  function show(mode) {
    if (mode === null || mode === undefined) {
      setOpen(false);
      return;
    }
    if (mode !== state.mode) switchMode(mode);
    setOpen(true);
  }

  function close() {
    setOpen(false);
    options.onClose?.();
  }

  function showListStates() {
    const text = state.project ? translate('workspace_loading') : '';
    for (const id of LIST_IDS) showStateText(byId(id), text);
    byId('workspace-git-meta').textContent = '';
  }

  function setProject(project) {
    const next = project ?? null;
    if (next === state.project) return;
    state.project = next;
    state.generation += 1;
    views.files.reset();
    views.git.reset();
    views.history.reset();
    const name = byId('workspace-project');
    name.textContent = projectBaseName(next);
    name.title = next ?? '';
    preview.clearPreview();
    setPreviewCollapsed(state.mode === 'git');
    showListStates();
    if (!next) setOpen(false);
  }

  // ---- resizers

  function wireWidthResizer() {
    wireDrag(resizer, {
      mayStart: () => !window.matchMedia(NARROW_WINDOW).matches,
      start: () => document.body.classList.add('ws-resizing'),
      move: (event) => {
        applyWidth(window.innerWidth - event.clientX);
        requestLayout();
      },
      end: () => {
        document.body.classList.remove('ws-resizing');
        store(WIDTH_KEYS[widthFamily(state.mode)], String(panel.getBoundingClientRect().width));
        requestLayout();
      },
    });
  }

  function wirePreviewSplitter() {
    const splitter = byId('workspace-preview-resizer');
    wireDrag(splitter, {
      mayStart: () => !state.previewCollapsed,
      start: () => document.body.classList.add('ws-preview-resizing'),
      move: (event) => {
        const box = body.getBoundingClientRect();
        const height = draggedPreviewHeight(box.height, box.bottom, event.clientY);
        body.style.setProperty(PREVIEW_HEIGHT_PROPERTY, `${height}px`);
        requestLayout();
      },
      end: () => {
        document.body.classList.remove('ws-preview-resizing');
        const value = body.style.getPropertyValue(PREVIEW_HEIGHT_PROPERTY);
        if (value) store(PREVIEW_HEIGHT_KEY, value.replace(/px$/, ''));
        requestLayout();
      },
    });
  }

  function wireControls() {
    refreshButton.addEventListener('click', () => refresh(false));
    byId('workspace-close').addEventListener('click', close);
    byId('workspace-tab-git').addEventListener('click', () => switchMode('git'));
    byId('workspace-tab-history').addEventListener('click', () => switchMode('history'));
    previewTitle.addEventListener('click', () => setPreviewCollapsed(!state.previewCollapsed));
    wireWidthResizer();
    wirePreviewSplitter();
  }

  // ---- creation

  panel.classList.add('files-mode');
  applyStoredWidth();
  const height = storedPreviewHeight(readStored(PREVIEW_HEIGHT_KEY));
  if (height !== null) body.style.setProperty(PREVIEW_HEIGHT_PROPERTY, `${height}px`);
  preview.clearPreview();
  setPreviewCollapsed(false);
  for (const id of LIST_IDS) showStateText(byId(id), translate('workspace_loading'));
  wireControls();

  // A language change renders what is shown again, then refreshes as any visible refresh does.
  function retranslate() {
    views.git.retranslate();
    preview.retranslate();
    return refresh(false);
  }

  return {
    show,
    close,
    setProject,
    refresh: () => refresh(false),
    retranslate,
    // Read by the page's tests and by the views' own modules; not part of the page's use.
    options,
    views,
    preview,
    mode: () => state.mode,
    isOpen: () => state.open,
  };
}
