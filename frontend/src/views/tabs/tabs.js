// The session tabs: launching, reopening and closing, the strip with its dots, labels, dragging
// and scroll buttons, the active tab and the split view, the status bar and the landing page.
import { provide, showIncompatibleRelay, showPairing, showPairingFailure, startPairingCountdown } from '../../core/actions.js';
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
  fitTab,
  writeLine,
} from '../../core/terminal_view.js';
import { relayStateEffect } from '../../rules/relay_state.js';
import {
  failedId,
  isFailedId,
  modeIsOn,
  moveTab as moveTabRecord,
  neighbourAfterClose,
  newSessionId,
  parseSessionTitle,
  relayPillWord,
  stripControls,
  tabLabel,
} from '../../rules/session_text.js';
import { cachedCompatibilityCheck, canOpenTab, MAX_TABS, tabStripOverflow } from '../../rules/utils.js';
import { showTabMenu, showTerminalMenu } from './menus.js';

const el = (id) => document.getElementById(id);
const TAB_SCROLL_MIN_PX = 160;
const TAB_SCROLL_SHARE = 0.7;
const MIDDLE_BUTTON = 1;

const RAIL_ICONS = {
  files: '<path d="M3 6h6l2 2h10v11H3z"/>',
  git: '<circle cx="6" cy="5" r="2"/><circle cx="6" cy="19" r="2"/><circle cx="18" cy="9" r="2"/><path d="M6 7v10M18 11c0 4-6 3-12 6"/>',
  shell: '<path d="M4 7l5 5-5 5M11 18h9"/>',
};
const RAIL_BUTTONS = [
  ['files', 'term_tool_files'],
  ['git', 'term_tool_git'],
  ['shell', 'term_tool_shell'],
];

export function toggledSidePanelMode(current, button) {
  if (current === button) return null;
  if (button === 'git' && (current === 'git' || current === 'history')) return null;
  return button;
}

export function createTabsView() {
  const checkRelay = cachedCompatibilityCheck((relayUrl) =>
    commands.check_relay_compatibility({ relayUrl }),
  );

  function span(className, text) {
    const node = document.createElement('span');
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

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

  // ---- the strip ----

  let draggedId = null;

  function wireDragging(tab) {
    const node = tab.tabEl;
    node.draggable = true;
    node.addEventListener('dragstart', () => {
      draggedId = tab.id;
      node.classList.add('dragging');
    });
    node.addEventListener('dragend', () => {
      draggedId = null;
      node.classList.remove('dragging');
    });
    node.addEventListener('dragover', (event) => event.preventDefault());
    node.addEventListener('drop', (event) => {
      event.preventDefault();
      if (draggedId !== null) moveTab(draggedId, tab.id);
    });
  }

  function moveTab(dragged, target) {
    const order = [...page.tabs];
    if (!moveTabRecord(order, dragged, target)) return;
    setTabs(order);
    const newTab = el('btn-newtab');
    for (const tab of page.tabs) newTab.parentNode.insertBefore(tab.tabEl, newTab);
    scheduleTabScrollUpdate();
  }

  function renderTab(tab) {
    const node = tab.tabEl;
    node.replaceChildren();
    node.className = 'tab';
    node.append(span(`st ${tab.state}`), span('tname', tabLabel(tab, translate)));
    const reopen = span('reopen', '↻');
    reopen.title = translate('reopen');
    const close = span('x', '✕');
    node.append(reopen, close);
    node.classList.toggle('exited', tab.state === 'exited');
    node.addEventListener('click', () => selectTab(tab.id));
    reopen.addEventListener('click', (event) => {
      event.stopPropagation();
      reopenTab(tab);
    });
    close.addEventListener('click', (event) => {
      event.stopPropagation();
      closeTab(tab.id);
    });
    node.addEventListener('auxclick', (event) => {
      if (event.button === MIDDLE_BUTTON) closeTab(tab.id);
    });
    node.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      selectTab(tab.id);
      showTabMenu(tab, event.clientX, event.clientY);
    });
    wireDragging(tab);
    const newTab = el('btn-newtab');
    newTab.parentNode.insertBefore(node, newTab);
    scheduleTabScrollUpdate();
  }

  function updateTab(tab) {
    const dot = tab.tabEl.querySelector('.st');
    if (dot) dot.className = `st ${tab.state}`;
    const label = tab.tabEl.querySelector('.tname');
    if (label) label.textContent = tabLabel(tab, translate);
    tab.tabEl.classList.toggle('exited', tab.state === 'exited');
  }

  function updateAllTabs() {
    for (const tab of page.tabs) {
      updateTab(tab);
      const reopen = tab.tabEl.querySelector('.reopen');
      if (reopen) reopen.title = translate('reopen');
    }
  }

  function updateTabScrollButtons() {
    const strip = el('tabbar');
    const { overflow, canScrollLeft, canScrollRight } = tabStripOverflow(
      strip.scrollLeft,
      strip.clientWidth,
      strip.scrollWidth,
    );
    const left = el('btn-tab-scroll-left');
    const right = el('btn-tab-scroll-right');
    left.hidden = !overflow;
    right.hidden = !overflow;
    left.disabled = !canScrollLeft;
    right.disabled = !canScrollRight;
  }

  let scrollUpdatePending = false;

  function scheduleTabScrollUpdate() {
    if (scrollUpdatePending) return;
    scrollUpdatePending = true;
    requestAnimationFrame(() => {
      scrollUpdatePending = false;
      updateTabScrollButtons();
    });
  }

  function scrollTabs(direction) {
    const strip = el('tabbar');
    const step = Math.max(TAB_SCROLL_MIN_PX, Math.floor(TAB_SCROLL_SHARE * strip.clientWidth));
    strip.scrollBy({ left: direction * step, behavior: 'smooth' });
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

  function effectiveSplit() {
    const { splitView, splitPartnerId, activeTabId } = page;
    if (!splitView || !splitPartnerId || splitPartnerId === activeTabId) return null;
    const active = findTab(activeTabId);
    const partner = findTab(splitPartnerId);
    if (!active || !partner) return null;
    const activeFirst = page.tabs.indexOf(active) < page.tabs.indexOf(partner);
    return activeFirst ? { left: active, right: partner } : { left: partner, right: active };
  }

  function layoutPanes() {
    const split = effectiveSplit();
    el('terminals').classList.toggle('split', split !== null);
    const shown = [];
    for (const tab of page.tabs) {
      const isActive = tab.id === page.activeTabId;
      const inSplit = split !== null && (tab === split.left || tab === split.right);
      tab.pane.classList.toggle('active', isActive);
      tab.pane.classList.toggle('split-left', split?.left === tab);
      tab.pane.classList.toggle('split-right', split?.right === tab);
      tab.pane.classList.toggle('focused', split !== null && isActive);
      tab.tabEl.classList.toggle('active', isActive || inSplit);
      if (isActive || inSplit) shown.push(tab);
    }
    for (const tab of shown) fitTab(tab);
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

  // ---- panes ----

  function buildToolRail(tab) {
    const rail = document.createElement('div');
    rail.className = 'term-toolrail';
    for (const [mode, key] of RAIL_BUTTONS) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = `term-toolbtn ${mode}`;
      button.dataset.i18nTitle = key;
      button.title = translate(key);
      button.setAttribute('aria-label', translate(key));
      button.innerHTML = `<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">${RAIL_ICONS[mode]}</svg>`;
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        if (page.activeTabId !== tab.id) selectTab(tab.id);
        setSidePanelMode(tab, toggledSidePanelMode(tab.sidePanelMode, mode));
      });
      rail.appendChild(button);
    }
    return rail;
  }

  function selectIfPartner(tab) {
    if (page.splitView && tab.id === page.splitPartnerId) selectTab(tab.id, { fromPress: true });
  }

  // A press on the pane around the terminal (its padding, the margin beside a letterboxed phone
  // grid) would take the keyboard from it: the press keeps it there instead. Presses on the
  // terminal itself are xterm's, and the tool rail's buttons are left to themselves.
  function keepKeyboardInTerminal(tab, event) {
    const target = event.target;
    if (tab.term.element?.contains(target) || target.closest?.('.term-toolrail')) return;
    event.preventDefault();
    tab.term.focus();
  }

  function attachPaneHandlers(tab) {
    tab.pane.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      event.stopPropagation();
      selectIfPartner(tab);
      showTerminalMenu(tab, event.clientX, event.clientY);
    });
    tab.pane.addEventListener('mousedown', (event) => {
      selectIfPartner(tab);
      keepKeyboardInTerminal(tab, event);
    });
  }

  // ---- status bar ----

  function relayPill(tab) {
    const pill = span('relaypill');
    const dot = span('gdot');
    if (tab.state === 'exited') dot.style.background = 'var(--dim)';
    else if (tab.state !== 'paired') dot.style.background = 'var(--yellow)';
    pill.append(dot, span('', translate(relayPillWord(tab.state))));
    const qr = span('relaypill-qr');
    qr.innerHTML =
      '<svg viewBox="0 0 12 12" width="12" height="12" fill="currentColor"><path d="M0 0h5v5H0zM1 1v3h3V1zM7 0h5v5H7zm1 1v3h3V1zM0 7h5v5H0zm1 1v3h3V8zM7 7h2v2H7zm3 0h2v2h-2zM7 10h2v2H7zm3 0h2v2h-2z"/></svg>';
    pill.append(qr);
    pill.title = translate('view_qr');
    pill.addEventListener('click', () => showPairing(tab));
    return pill;
  }

  function modePill(parsed) {
    const pill = span('statusmode');
    const on = modeIsOn(parsed.modeLabel);
    const dot = span('mode-dot');
    dot.classList.toggle('on', on);
    pill.append(dot, span('mode-label', `【${translate(on ? 'mode_remote_on' : 'mode_local_off')}】`));
    if (parsed.toggleHint) pill.append(span('mode-hint', translate('mode_toggle_hint')));
    return pill;
  }

  function statusItems(tab) {
    const items = [];
    if (tab.mode === 'relay') items.push(relayPill(tab), span('', tab.relay ?? ''));
    else items.push(span('', translate('local_mode')));
    const parsed = parseSessionTitle(tab.title);
    items.push(span('', parsed.base));
    if (parsed.modeLabel !== undefined) items.push(modePill(parsed));
    items.push(span('', tab.project ?? ''));
    if (page.splitView && page.splitPartnerId) items.push(span('', translate('split_on')));
    return items;
  }

  function renderStatusBar() {
    el('btn-split').disabled = page.tabs.length < 2;
    const bar = el('statusbar');
    bar.replaceChildren();
    const tab = activeTab();
    if (!tab) {
      bar.append(span('muted', translate('ready')));
      return;
    }
    statusItems(tab).forEach((item, index) => {
      if (index > 0) bar.append(span('sep', '·'));
      bar.append(item);
    });
    bar.append(span('right', `${tab.term.cols} × ${tab.term.rows}`));
  }

  provide({ launchSession, reopenTab, closeTab, selectTab, checkTabLimit, liveTabCount, toggleSplitView });
  const strip = el('tabbar');
  strip.addEventListener('scroll', updateTabScrollButtons, { passive: true });
  new ResizeObserver(scheduleTabScrollUpdate).observe(strip);
  el('btn-tab-scroll-left').addEventListener('click', () => scrollTabs(-1));
  el('btn-tab-scroll-right').addEventListener('click', () => scrollTabs(1));
  el('btn-split').addEventListener('click', toggleSplitView);
  scheduleTabScrollUpdate();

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
