// The page-wide state every view reads: the session tabs in strip order, which one is shown, the
// split view, the tab the pairing view was opened for, the open context menu and the two panels;
// the launcher configuration as last read, the tool list and which tools are installed.
import { defaultPageConfig } from './launcher_rules.js';

export const page = {
  tabs: [],
  activeTabId: null,
  splitView: false,
  splitPartnerId: null,
  pairingTabId: null,
  openContextMenu: null,
  workspacePanel: null,
  projectTerminals: null,
  pageConfig: defaultPageConfig(),
  toolList: [],
  installedTools: new Map(),
};

export function findTab(id) {
  return page.tabs.find((tab) => tab.id === id) ?? null;
}

export function activeTab() {
  return findTab(page.activeTabId);
}
