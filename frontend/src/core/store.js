// The page-wide state every view reads, with one owner per field: the session tabs in strip
// order, the active tab and the split view (the tabs view), the tab the pairing view belongs to
// (the pairing view), the launcher configuration as last read, why it could not be, and the tool
// list (core/launcher_config.js), which tools are installed (core/tool_detection.js), and the two panels
// (made once at start-up). `page` only reads; each field changes through its setter, which tells
// the field's subscribers. A list is frozen when it is set, so it changes only by being replaced.
import { defaultPageConfig } from '../rules/launcher_rules.js';

const state = {
  tabs: Object.freeze([]),
  activeTabId: null,
  splitView: false,
  splitPartnerId: null,
  pairingTabId: null,
  pageConfig: defaultPageConfig(),
  // Why config.json was not taken: {kind: "unreadable", detail} after a failed read (until a read
  // succeeds), {kind: "kept", path} after a save that kept the unreadable file at `path`.
  configProblem: null,
  toolList: Object.freeze([]),
  installedTools: new Map(),
  workspacePanel: null,
  projectTerminals: null,
};

export const FIELDS = Object.freeze(Object.keys(state));

const subscribers = new Map(FIELDS.map((field) => [field, new Set()]));

export const page = Object.freeze(
  Object.defineProperties(
    {},
    Object.fromEntries(
      FIELDS.map((field) => [field, { get: () => state[field], enumerable: true }]),
    ),
  ),
);

function set(field, value) {
  const before = state[field];
  state[field] = value;
  if (before === value) return;
  for (const subscriber of subscribers.get(field)) {
    try {
      subscriber(value, before);
    } catch (error) {
      console.error(`a subscriber of ${field} failed:`, error);
    }
  }
}

// Calls `subscriber(value, before)` after every change of `field`; gives the unsubscribe.
export function subscribe(field, subscriber) {
  const listeners = subscribers.get(field);
  if (!listeners) throw new Error(`unknown page field ${field}`);
  listeners.add(subscriber);
  return () => listeners.delete(subscriber);
}

export const setTabs = (tabs) => set('tabs', Object.freeze([...tabs]));
export const setActiveTabId = (id) => set('activeTabId', id);
export const setSplit = (splitView, splitPartnerId) => {
  set('splitView', splitView);
  set('splitPartnerId', splitPartnerId);
};
export const setSplitPartnerId = (id) => set('splitPartnerId', id);
export const setPairingTabId = (id) => set('pairingTabId', id);
export const setPageConfig = (config) => set('pageConfig', config);
export const setConfigProblem = (problem) => set('configProblem', problem);
export const setToolList = (tools) => set('toolList', Object.freeze([...tools]));
export const setInstalledTools = (installed) => set('installedTools', installed);
export const setPanels = ({ workspacePanel, projectTerminals }) => {
  set('workspacePanel', workspacePanel);
  set('projectTerminals', projectTerminals);
};

export function findTab(id) {
  return page.tabs.find((tab) => tab.id === id) ?? null;
}

export function activeTab() {
  return findTab(page.activeTabId);
}
