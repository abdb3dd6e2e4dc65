// The session panes: the tool rail on each terminal, a press on a pane that keeps the keyboard in
// its terminal (and chooses a split partner), and the layout of the active pane or the split pair.
import { translate } from '../../core/i18n.js';
import { findTab, page } from '../../core/store.js';
import { fitTab } from '../../core/terminal_view.js';
import { showTerminalMenu } from './menus.js';

const el = (id) => document.getElementById(id);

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

// context: {selectTab, setSidePanelMode}, the tabs view's own operations.
export function createPanes(context) {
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
        if (page.activeTabId !== tab.id) context.selectTab(tab.id);
        context.setSidePanelMode(tab, toggledSidePanelMode(tab.sidePanelMode, mode));
      });
      rail.appendChild(button);
    }
    return rail;
  }

  function selectIfPartner(tab) {
    if (page.splitView && tab.id === page.splitPartnerId)
      context.selectTab(tab.id, { fromPress: true });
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

  return { buildToolRail, attachPaneHandlers, layoutPanes };
}
