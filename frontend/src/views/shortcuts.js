// The window's keyboard shortcuts, the shortcut list and the window's close request. One key-down
// listener on the window, in the bubbling phase: a focused terminal that turns a key into input
// stops it before it gets here.
import {
  closeTab,
  liveTabCount,
  openNewSession,
  openSettings,
  provide,
  selectTab,
  toggleSplitView,
} from '../core/actions.js';
import { translate } from '../core/i18n.js';
import { confirm, handleOverlayEscape, openOverlay } from '../core/overlays.js';
import { destroyWindow, hideWindow, onCloseRequested } from '../core/shell.js';
import { readStored, TRAY_KEY } from '../core/storage.js';
import { page } from '../core/store.js';
import { closeRequestAction, matchShortcut, shortcutRows } from '../rules/shortcut_rules.js';

export function createShortcutsView() {
  function openShortcutList() {
    const list = document.getElementById('sc-list');
    list.replaceChildren();
    for (const [keys, textKey] of shortcutRows) {
      const row = document.createElement('div');
      row.className = 'sc-row';
      const label = document.createElement('kbd');
      label.className = 'sc-keys';
      label.textContent = keys;
      const text = document.createElement('span');
      text.className = 'sc-desc';
      text.textContent = translate(textKey);
      row.append(label, text);
      list.appendChild(row);
    }
    openOverlay('ov-shortcuts');
  }

  const ACTIONS = {
    newSession: () => openNewSession(),
    closeTab: () => {
      if (page.activeTabId !== null) closeTab(page.activeTabId);
    },
    settings: () => openSettings(),
    toggleSplit: () => toggleSplitView(),
    shortcutList: () => openShortcutList(),
    escape: (event) => handleOverlayEscape(event),
    selectTab: (_event, match) => selectTab(page.tabs[match.index].id),
  };

  function handleShortcutKey(event) {
    const match = matchShortcut(event, page.tabs.length);
    if (!match) return;
    if (match.preventDefault) event.preventDefault();
    ACTIONS[match.action](event, match);
  }

  // A failed hide or destroy leaves the window as it is, and nothing is reported.
  async function handleCloseRequest(event) {
    const running = page.projectTerminals?.runningCount() ?? 0;
    const action = closeRequestAction(readStored(TRAY_KEY), liveTabCount(), running);
    if (action === 'close') return;
    event.preventDefault();
    if (action === 'hide') {
      await hideWindow().catch(() => {});
      return;
    }
    const quit = await confirm({
      title: translate('quit_confirm_title'),
      message: translate('quit_confirm'),
      okLabel: translate('quit_ok'),
      danger: true,
    });
    if (quit) await destroyWindow().catch(() => {});
  }

  provide({ openShortcutList });
  window.addEventListener('keydown', handleShortcutKey);
  onCloseRequested(handleCloseRequest).catch((error) =>
    console.error('close request subscription failed:', error),
  );

  return { openShortcutList };
}
