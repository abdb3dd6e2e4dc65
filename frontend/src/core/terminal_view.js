// One tab's terminal view: the xterm terminal with its add-ons in a pane of #terminals, fitting and
// telling the session its size, the phone's grid shown letterboxed, the title and the input path.
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal } from '@xterm/xterm';

import { createInputReconciler } from '../rules/input_reconciler.js';
import { isFailedId, parseRemoteGrid } from '../rules/session_text.js';
import { callCommand, commands } from './commands.js';
import { queueSessionInput } from './input_queue.js';
import { store } from './storage.js';
import { activeTab, findTab, page } from './store.js';
import { FONT_SIZE_KEY, terminalFontSize, terminalPalette } from './theme.js';

const PHONE_GRID_OSC = 9780;

export function terminalOptions() {
  return {
    fontFamily: '"JetBrains Mono", Menlo, Consolas, monospace',
    fontSize: terminalFontSize(),
    cursorBlink: true,
    theme: terminalPalette(),
    minimumContrastRatio: 4.5,
    allowProposedApi: true,
  };
}

function loadWebgl(term) {
  try {
    const addon = new WebglAddon();
    term.loadAddon(addon);
    return addon;
  } catch {
    return undefined;
  }
}

// A lost context gets a fresh add-on (or the default renderer) and a full redraw.
function attachWebgl(holder, term) {
  const addon = loadWebgl(term);
  holder.webgl = addon;
  addon?.onContextLoss(() => {
    addon.dispose();
    attachWebgl(holder, term);
    term.refresh(0, term.rows - 1);
  });
}

// A terminal with the given options and the fit and web-links add-ons, opened in `pane`. Links
// open through the add-on's own action, the same in every terminal of the page.
export function openTerminal(pane, options) {
  const term = new Terminal(options);
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new WebLinksAddon());
  term.open(pane);
  return { term, fit };
}

// xterm's viewport syncs once on a timer it sets when the terminal opens and never cancels; a
// terminal disposed before that timer fires throws from it. A later timer runs after it.
export function disposeTerminal(term) {
  setTimeout(() => term.dispose());
}

// Fills the record's term, fit, webgl and pane: terminal, add-ons, pane, renderer, one fit.
export function createTerminalView(record) {
  const pane = document.createElement('div');
  pane.className = 'term-pane';
  document.getElementById('terminals').appendChild(pane);
  const { term, fit } = openTerminal(pane, terminalOptions());
  Object.assign(record, { term, fit, pane });
  attachWebgl(record, term);
  try {
    fit.fit();
  } catch (error) {
    console.error('terminal fit failed:', error);
  }
  return record;
}

function sendSize(tab, rows, cols) {
  if (!tab.id || isFailedId(tab.id) || !(rows > 0) || !(cols > 0)) return;
  commands.resize_session({ id: tab.id, rows, cols }).catch(() => {});
}

export function fitTab(tab) {
  try {
    if (!tab.remoteGrid) {
      tab.fit.fit();
      sendSize(tab, tab.term.rows, tab.term.cols);
      return;
    }
    const proposal = tab.fit.proposeDimensions();
    if (proposal && proposal.cols > 0 && proposal.rows > 0)
      sendSize(tab, proposal.rows, proposal.cols);
    const { cols, rows } = tab.remoteGrid;
    if (tab.term.cols !== cols || tab.term.rows !== rows) tab.term.resize(cols, rows);
  } catch (error) {
    console.error('terminal fit failed:', error);
  }
}

export function fitVisibleTabs() {
  const active = activeTab();
  if (active) fitTab(active);
  if (page.splitView && page.splitPartnerId) {
    const partner = findTab(page.splitPartnerId);
    if (partner && partner !== active) fitTab(partner);
  }
}

export function applyRemoteGrid(tab, cols, rows) {
  tab.remoteGrid = { cols, rows };
  if (tab.term.cols !== cols || tab.term.rows !== rows) tab.term.resize(cols, rows);
  tab.pane.classList.add('letterbox');
}

export function clearRemoteGrid(tab) {
  if (!tab.remoteGrid) return;
  delete tab.remoteGrid;
  tab.pane.classList.remove('letterbox');
  fitTab(tab);
}

export function focusActiveTerminal() {
  activeTab()?.term.focus();
}

function bindReconciler(tab) {
  const textarea = tab.term.textarea;
  const reconciler = createInputReconciler({
    textarea: () => textarea?.value ?? '',
    feed: (text) => tab.term.input(text, true),
    send: (data) => {
      if (!isFailedId(tab.id)) queueSessionInput(tab, data, callCommand);
    },
    now: () => performance.now(),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer),
  });
  tab.term.attachCustomKeyEventHandler((event) => {
    if (event.type === 'keydown' && event.keyCode === 229) return false;
    return true;
  });
  if (textarea) {
    textarea.addEventListener('keydown', (event) => reconciler.keydown(event), true);
    textarea.addEventListener('keyup', (event) => reconciler.keyup(event), true);
    textarea.addEventListener('input', (event) => reconciler.input(event));
    textarea.addEventListener('compositionstart', () => reconciler.compositionStart());
    textarea.addEventListener('compositionend', () => reconciler.compositionEnd());
    textarea.addEventListener('blur', () => reconciler.blur());
  }
  tab.term.onData((data) => reconciler.terminalData(data));
}

// Input, title and phone-grid handlers, attached once the terminal is open. `onTitle` refreshes the tab's views.
export function attachTerminalHandlers(tab, onTitle) {
  bindReconciler(tab);
  tab.term.onTitleChange((announced) => {
    const title = String(announced ?? '').trim();
    if (!title) return;
    tab.title = title;
    onTitle(tab);
  });
  tab.term.parser.registerOscHandler(PHONE_GRID_OSC, (data) => {
    const grid = parseRemoteGrid(data);
    if (grid) applyRemoteGrid(tab, grid.cols, grid.rows);
    else clearRemoteGrid(tab);
    return true;
  });
}

export function writeBytes(tab, bytes) {
  // The typed-array constructor copies a plain array on its fast path; from() would iterate.
  tab.term.write(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
}

export function writeLine(tab, text) {
  tab.term.write(text);
}

export function disposeTerminalView(tab) {
  try {
    tab.webgl?.dispose();
  } catch (error) {
    console.error('renderer dispose failed:', error);
  }
  disposeTerminal(tab.term);
  tab.pane.remove();
}

// A page shown again after being hidden gets every terminal drawn afresh.
export function redrawAllTerminals() {
  for (const tab of page.tabs) {
    tab.webgl?.clearTextureAtlas();
    tab.term.refresh(0, tab.term.rows - 1);
  }
}

// A new font size for every terminal of the page, kept for the next start.
export function applyFontSize(size) {
  store(FONT_SIZE_KEY, String(size));
  for (const tab of page.tabs) {
    if (!tab.term) continue;
    tab.term.options.fontSize = size;
    fitTab(tab);
  }
  page.projectTerminals?.updateAppearance(terminalPalette(), size);
}
