// Entry of the test bundle only: the page plus read-only views and launch hooks for tests. The
// shipped bundle is built from main.js and contains none of this.
import { views } from './main.js';
import { applyPageTexts, getCurrentLanguage, setLanguage, translate } from './core/i18n.js';
import { closeAllOverlays, confirm, openOverlay } from './core/overlays.js';
import * as shell from './core/shell.js';
import { findTab, page, setPairingTabId } from './core/store.js';
import { getCurrentTheme, terminalFontSize } from './core/theme.js';

const { about, diagnostics, guide, newSession, pairing, settings, tabs } = views;

function bufferLines(term) {
  const buffer = term.buffer.active;
  const lines = [];
  for (let row = 0; row < buffer.length; row += 1) {
    lines.push(buffer.getLine(row)?.translateToString(true) ?? '');
  }
  return lines;
}

// A plain copy of what a test may read about one tab; never the live record.
function tabView(tab) {
  return {
    id: tab.id,
    tool: tab.tool,
    title: tab.title,
    mode: tab.mode,
    state: tab.state,
    project: tab.project,
    relay: tab.relay,
    relayRevision: tab.relayRevision,
    pairUrl: tab.pairUrl ?? null,
    logPath: tab.logPath ?? null,
    remoteGrid: tab.remoteGrid ? { ...tab.remoteGrid } : null,
    cols: tab.term.cols,
    rows: tab.term.rows,
    webgl: Boolean(tab.webgl),
    inputGeneration: tab.inputGeneration,
  };
}

// A plain copy of one project terminal with its tab's classes.
function projectTerminalView(record) {
  return {
    id: record.id,
    ownerSessionId: record.ownerSessionId,
    kind: record.kind,
    number: record.number,
    title: record.title,
    state: record.state,
    closing: record.closing,
    remoteShellId: record.remoteShellId,
    lastAppliedOutputSeq: record.lastAppliedOutputSeq,
    tabClass: record.tabEl.className,
    tabHidden: record.tabEl.hidden,
    badge: record.tabEl.querySelector('.embedded-shell-tab-kind')?.textContent ?? null,
    paneActive: record.pane.classList.contains('active'),
    cols: record.term.cols,
    rows: record.term.rows,
    fontSize: record.term.options.fontSize,
  };
}

const projectRecord = (id) =>
  page.projectTerminals.inspect().terminals.find((t) => t.id === id) ?? null;

// The foreground colour of the first cell of a row holding the text: [mode, colour].
function cellColour(id, text) {
  const term = findTab(id)?.term;
  if (!term) return null;
  const buffer = term.buffer.active;
  for (let row = 0; row < buffer.length; row += 1) {
    const line = buffer.getLine(row);
    const at = line?.translateToString(true).indexOf(text) ?? -1;
    if (at >= 0) {
      const cell = line.getCell(at);
      return { palette: cell.isFgPalette(), colour: cell.getFgColor() };
    }
  }
  return null;
}

const shownModes = [];
{
  const show = page.workspacePanel.show;
  page.workspacePanel.show = (mode) => {
    shownModes.push(mode);
    show(mode);
  };
}

let workspacePanelCloses = 0;
{
  const panel = page.workspacePanel;
  const close = panel.close;
  panel.close = (...args) => {
    workspacePanelCloses += 1;
    return close.apply(panel, args);
  };
}

// Counts the workspace panel's layout notifications; the panel reads its options when it calls.
let workspaceLayoutCalls = 0;
{
  const options = page.workspacePanel.options;
  const afterLayoutChange = options.afterLayoutChange;
  options.afterLayoutChange = () => {
    workspaceLayoutCalls += 1;
    afterLayoutChange();
  };
}

// The workspace panel as tests drive it: its four operations, its views (a test may replace a
// view's methods) and its preview pane.
const workspace = Object.freeze({
  show: (mode) => page.workspacePanel.show(mode),
  close: () => page.workspacePanel.close(),
  setProject: (project) => page.workspacePanel.setProject(project),
  refresh: () => page.workspacePanel.refresh(),
  mode: () => page.workspacePanel.mode(),
  isOpen: () => page.workspacePanel.isOpen(),
  views: page.workspacePanel.views,
  preview: page.workspacePanel.preview,
  layoutCalls: () => workspaceLayoutCalls,
});

globalThis.__quillmoxTest = Object.freeze({
  workspace,
  applyPageTexts,
  getCurrentLanguage,
  setLanguage,
  translate,
  shell,
  openOverlay,
  closeAllOverlays,
  confirm,
  getCurrentTheme,
  terminalFontSize,
  launchSession: (tool, project, relay) =>
    tabs.launchSession(tool, project, relay).then((tab) => tab?.id ?? null),
  closeTab: tabs.closeTab,
  checkTabLimit: tabs.checkTabLimit,
  selectTab: tabs.selectTab,
  openAbout: about.openAbout,
  checkForUpdate: about.checkForUpdate,
  openDiagnostics: diagnostics.openDiagnostics,
  openPairedDevices: diagnostics.openPairedDevices,
  openGuide: guide.openGuide,
  maybeStartCoach: guide.maybeStartCoach,
  toggleSplitView: tabs.toggleSplitView,
  copyQrImage: () => pairing.copyQrImage(document.getElementById('qrbox')),
  tabs: () => page.tabs.map(tabView),
  tab: (id) => {
    const tab = findTab(id);
    return tab ? tabView(tab) : null;
  },
  layout: () => ({
    activeTabId: page.activeTabId,
    splitView: page.splitView,
    splitPartnerId: page.splitPartnerId,
    pairingTabId: page.pairingTabId,
  }),
  bufferLines: (id) => {
    const tab = findTab(id);
    return tab ? bufferLines(tab.term) : null;
  },
  cellColour,
  openNewSession: newSession.openNewSession,
  newSessionChoices: newSession.newSessionChoices,
  openSettings: settings.openSettings,
  selectSettingsTab: settings.selectSettingsTab,
  showPairing: (id) => pairing.showPairing(findTab(id)),
  // Hands the pairing view to another tab without touching the view.
  setPairingTabId: (id) => setPairingTabId(id),
  installedTools: () => Object.fromEntries(page.installedTools),
  pageConfig: () => structuredClone(page.pageConfig),
  // Records every mode the tabs hand to the workspace panel.
  setSidePanelMode: (id, mode) => tabs.setSidePanelMode(findTab(id), mode),
  sidePanelModes: () => {
    const modes = shownModes.splice(0);
    return modes;
  },
  terminalOptionFontSize: (id) => findTab(id)?.term.options.fontSize ?? null,
  selectAll: (id) => findTab(id)?.term.selectAll(),
  writeDirect: (id, bytes) => new Promise((resolve) => findTab(id).term.write(bytes, resolve)),
  flushed: (id) => new Promise((resolve) => findTab(id).term.write('', resolve)),
  projectTerminals: () => page.projectTerminals.inspect().terminals.map(projectTerminalView),
  projectTerminalLines: (id) => {
    const record = projectRecord(id);
    return record ? bufferLines(record.term) : null;
  },
  projectTerminalFlushed: (id) =>
    new Promise((resolve) => projectRecord(id).term.write('', resolve)),
  workspacePanelCloses: () => workspacePanelCloses,
  projectRunningCount: () => page.projectTerminals.runningCount(),
  projectCurrentSession: () => page.projectTerminals.inspect().currentSessionId,
  closeProjectTerminalsOf: (id) => page.projectTerminals.closeForSession(id),
});
