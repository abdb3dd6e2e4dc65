// The session tabs: launching, reopening and closing, the active tab and the split view, the side
// panel a tab shows, and the landing page. The strip (tab_strip.js), the panes (panes.js) and the
// status bar (status_bar.js) are views of their own that this one composes and hands its
// operations to.
import {
  provide,
  showIncompatibleRelay,
  showPairing,
  showPairingFailure,
  startPairingCountdown,
} from '../../core/actions.js';
import { commands } from '../../core/commands.js';
import { translate } from '../../core/i18n.js';
import { confirm, openOverlay } from '../../core/overlays.js';
import {
  activeTab,
  findTab,
  page,
  setActiveTabId,
  setSplit,
  setSplitPartnerId,
  setTabs,
} from '../../core/store.js';
import {
  attachTerminalHandlers,
  createTerminalView,
  disposeTerminalView,
  writeLine,
} from '../../core/terminal_view.js';
import { relayStateEffect } from '../../rules/relay_state.js';
import {
  failedId,
  isFailedId,
  neighbourAfterClose,
  newSessionId,
  stripControls,
} from '../../rules/session_text.js';
import { cachedCompatibilityCheck, canOpenTab, MAX_TABS } from '../../rules/utils.js';
import { createPanes } from './panes.js';
import { createStatusBar } from './status_bar.js';
import { createTabStrip } from './tab_strip.js';

const el = (id) => document.getElementById(id);

export function createTabsView() {
  const { renderTab, updateTab, updateAllTabs, scheduleTabScrollUpdate } = createTabStrip({
    selectTab,
    reopenTab,
    closeTab,
  });
  const { buildToolRail, attachPaneHandlers, layoutPanes } = createPanes({
    selectTab,
    setSidePanelMode,
  });
  const { renderStatusBar } = createStatusBar();
  const checkRelay = cachedCompatibilityCheck((relayUrl) =>
    commands.check_relay_compatibility({ relayUrl }),
  );

  // ---- launch ----

  function newTabRecord(tool, project, relay) {
    const relayed = Boolean(relay);
    return {
      id: newSessionId(Date.now()),
      tool,
      title: tool,
      mode: relayed ? 'relay' : 'local',
      state: relayed ? 'wait' : 'local',
      project,
      relay,
      relayRevision: 0,
      term: null,
      fit: null,
      webgl: undefined,
      pane: null,
      tabEl: document.createElement('div'),
      sidePanelMode: null,
      inputQueue: Promise.resolve(),
      inputGeneration: 0,
      logPath: undefined,
      pairUrl: undefined,
      remoteGrid: undefined,
    };
  }

  function refreshTab(tab) {
    updateTab(tab);
    renderStatusBar();
  }

  function pairingViewShowsTab(tab) {
    return page.pairingTabId === tab.id && el('ov-pair').classList.contains('show');
  }

  function applyRelayState(payload) {
    const tab = findTab(payload?.id);
    if (!tab) return;
    const effect = relayStateEffect(tab, payload, translate);
    if (!effect) return;
    tab.relayRevision = effect.revision;
    if (effect.line) writeLine(tab, effect.line);
    if (!effect.state) return;
    tab.state = effect.state;
    updateTab(tab);
    renderStatusBar();
    if (effect.state === 'paired' && pairingViewShowsTab(tab)) startPairingCountdown(tab);
  }

  // An exit: the grey line; a relay tab that ended before pairing shows the relay error while its
  // pairing view is open.
  function markExited(tab, line) {
    const endedBeforePairing = tab.mode === 'relay' && tab.state !== 'paired' && !tab.pairUrl;
    tab.state = 'exited';
    writeLine(tab, line);
    updateTab(tab);
    renderStatusBar();
    if (endedBeforePairing && pairingViewShowsTab(tab)) showPairingFailure(tab, 'relay');
  }

  function takenId(id) {
    return findTab(id) !== null;
  }

  function markLaunchFailed(tab, error, relayed) {
    writeLine(tab, `\x1b[31m${translate('launch_failed', stripControls(error))}\x1b[0m\r\n`);
    tab.state = 'exited';
    const oldId = tab.id;
    tab.id = failedId(Date.now(), takenId);
    if (page.activeTabId === oldId) setActiveTabId(tab.id);
    if (page.splitPartnerId === oldId) setSplitPartnerId(tab.id);
    updateTab(tab);
    if (relayed) {
      openOverlay('ov-pair');
      showPairingFailure(tab, 'tool');
    }
  }

  // The answer may come after the session's exit event, and exited is final; a relay state applied
  // before the answer stays.
  function stateAfterCreated(tab, mode) {
    if (tab.state === 'exited') return 'exited';
    if (mode !== 'relay') return 'local';
    return tab.relayRevision === 0 ? 'wait' : tab.state;
  }

  // A launch waits for answers; a tab closed meanwhile takes none of them.
  function isOpen(tab) {
    return page.tabs.includes(tab);
  }

  async function applyCreated(tab, created) {
    tab.title = created.title;
    tab.mode = created.mode;
    tab.state = stateAfterCreated(tab, created.mode);
    if (created.log_path) tab.logPath = created.log_path;
    refreshTab(tab);
    if (created.mode !== 'relay') return;
    let relayState = null;
    try {
      relayState = await commands.get_relay_state({ id: tab.id });
    } catch {
      relayState = null;
    }
    if (relayState) applyRelayState(relayState);
  }

  async function launchSession(tool, project, relay) {
    if (!canOpenTab(page.tabs.length)) return null;
    const relayUrl = relay ? String(relay) : '';
    const tab = newTabRecord(tool, project, relayUrl);
    createTerminalView(tab);
    setTabs([...page.tabs, tab]);
    tab.pane.appendChild(buildToolRail(tab));
    renderTab(tab);
    selectTab(tab.id);
    updateLanding();
    attachPaneHandlers(tab);
    attachTerminalHandlers(tab, (titled) => {
      updateTab(titled);
      if (titled.id === page.activeTabId) renderStatusBar();
    });
    if (relayUrl) {
      // A check that fails is no verdict: only "incompatible" stops a launch.
      let verdict = null;
      try {
        verdict = await checkRelay(relayUrl);
      } catch (error) {
        console.error('the relay check failed:', error);
      }
      if (!isOpen(tab)) return tab;
      if (verdict?.status === 'incompatible') {
        tab.mode = 'relay';
        tab.state = 'exited';
        showIncompatibleRelay(tab, verdict);
        refreshTab(tab);
        return tab;
      }
    }
    const opts = {
      id: tab.id,
      tool,
      project: project || null,
      relay: relayUrl || null,
      rows: tab.term.rows,
      cols: tab.term.cols,
    };
    let created;
    try {
      created = await commands.create_session({ opts });
    } catch (error) {
      if (isOpen(tab)) markLaunchFailed(tab, error, Boolean(relayUrl));
      return tab;
    }
    if (!isOpen(tab)) return tab;
    await applyCreated(tab, created ?? {});
    if (relayUrl && isOpen(tab)) showPairing(tab);
    return tab;
  }

  async function reopenTab(tab) {
    const { tool, project, relay } = tab;
    await closeTab(tab.id, true);
    return launchSession(tool, project, relay);
  }

  // ---- close ----

  function mayCloseWithoutAsking(tab, force) {
    return force || tab.state === 'exited' || isFailedId(tab.id);
  }

  function closeSplit() {
    setSplit(false, null);
  }

  async function closeTab(id, force = false) {
    let tab = findTab(id);
    if (!tab) return;
    tab.inputGeneration += 1;
    if (!mayCloseWithoutAsking(tab, force)) {
      const yes = await confirm({
        title: translate('close_confirm_title'),
        message: translate('close_confirm'),
        okLabel: translate('close'),
        danger: true,
      });
      if (!yes) return;
      tab = findTab(id);
      if (!tab) return;
    }
    await page.projectTerminals?.closeForSession(tab.id);
    const index = page.tabs.indexOf(tab);
    if (index < 0) return;
    setTabs(page.tabs.filter((other) => other !== tab));
    if (!isFailedId(tab.id)) commands.close_session({ id: tab.id }).catch(() => {});
    disposeTerminalView(tab);
    tab.tabEl.remove();
    if (page.splitPartnerId === tab.id) closeSplit();
    if (page.activeTabId === tab.id) {
      const next = neighbourAfterClose(page.tabs, index);
      if (next) {
        if (next.id === page.splitPartnerId) closeSplit();
        selectTab(next.id);
      } else {
        setActiveTabId(null);
        layoutPanes();
        page.workspacePanel?.setProject(null);
        setSidePanelMode(null, null);
      }
    } else layoutPanes();
    updateLanding();
    renderStatusBar();
    scheduleTabScrollUpdate();
  }

  function checkTabLimit() {
    if (canOpenTab(page.tabs.length)) return true;
    window.alert(translate('tab_limit_reached', MAX_TABS));
    return false;
  }

  function liveTabCount() {
    return page.tabs.filter((tab) => tab.state !== 'exited' && !isFailedId(tab.id)).length;
  }

  function updateLanding() {
    el('empty')?.classList.toggle('show', page.tabs.length === 0);
  }

  // focus: false keeps the keyboard out of a project terminal the mode brings back.
  function setSidePanelMode(tab, mode, { focus = true } = {}) {
    if (tab) tab.sidePanelMode = mode;
    page.workspacePanel?.show(mode);
    page.projectTerminals?.setVisible(mode === 'shell');
    if (mode === 'shell' && tab) page.projectTerminals?.activateForProject(tab.project, { focus });
  }

  // ---- selection and layout ----

  // { fromPress: true }: a press in the tab's own terminal chose it, so that terminal keeps the
  // keyboard even when the tab's side panel brings a project terminal back.
  function selectTab(id, { fromPress = false } = {}) {
    if (page.splitView && id === page.splitPartnerId && page.activeTabId) {
      setSplitPartnerId(page.activeTabId);
    }
    setActiveTabId(id);
    layoutPanes();
    const tab = findTab(id);
    page.workspacePanel?.setProject(tab ? tab.project : null);
    setSidePanelMode(tab, tab?.sidePanelMode ?? null, { focus: !fromPress });
    if (tab) {
      tab.tabEl.scrollIntoView({ behavior: 'smooth', block: 'nearest', inline: 'nearest' });
      tab.term.focus();
    }
    renderStatusBar();
    scheduleTabScrollUpdate();
  }

  function toggleSplitView() {
    page.workspacePanel?.close();
    if (page.splitView) closeSplit();
    else {
      const active = activeTab();
      if (!active || page.tabs.length < 2) return;
      const index = page.tabs.indexOf(active);
      const partner = page.tabs[index + 1] ?? page.tabs[index - 1];
      setSplit(true, partner.id);
    }
    layoutPanes();
    renderStatusBar();
  }

  provide({
    launchSession,
    reopenTab,
    closeTab,
    selectTab,
    checkTabLimit,
    liveTabCount,
    toggleSplitView,
  });
  el('btn-split').addEventListener('click', toggleSplitView);

  return {
    launchSession,
    closeTab,
    selectTab,
    checkTabLimit,
    toggleSplitView,
    setSidePanelMode,
    applyRelayState,
    markExited,
    renderStatusBar,
    updateAllTabs,
    updateLanding,
  };
}
