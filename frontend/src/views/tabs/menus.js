// The menus of a session tab and of its terminal pane. The tab actions go through core/actions.js,
// so that this module and tabs.js do not import each other.
import { callCommand } from '../../core/commands.js';
import { translate } from '../../core/i18n.js';
import { queueSessionInput } from '../../core/input_queue.js';
import {
  addMenuItem,
  addSeparator,
  newMenu,
  placeContextMenu,
  writeClipboard,
} from '../../core/menu.js';
import { closeTab, reopenTab, showPairing, toggleSplitView } from '../../core/actions.js';
import { page } from '../../core/store.js';
import { isFailedId } from '../../rules/session_text.js';
import { truncateUtf8 } from '../../rules/utils.js';

export const PASTE_LIMIT_BYTES = 2 * 1024 * 1024;

export function showTabMenu(tab, x, y) {
  const menu = newMenu();
  const relayed = tab.mode === 'relay';
  addMenuItem(menu, {
    icon: '▣',
    label: translate('view_qr'),
    disabled: !relayed,
    title: relayed ? undefined : translate('ctx_qr_local'),
    onClick: () => showPairing(tab),
  });
  addMenuItem(menu, {
    icon: '⧉',
    label: translate('ctx_copy_link'),
    disabled: !relayed || !tab.pairUrl,
    onClick: () => writeClipboard(tab.pairUrl),
  });
  addSeparator(menu);
  addMenuItem(menu, { icon: '↻', label: translate('reopen'), onClick: () => reopenTab(tab) });
  addMenuItem(menu, {
    icon: '✕',
    label: translate('ctx_close_tab'),
    danger: true,
    onClick: () => closeTab(tab.id),
  });
  placeContextMenu(menu, x, y);
}

async function pasteIntoTab(tab) {
  let text;
  try {
    text = await navigator.clipboard.readText();
  } catch {
    return;
  }
  if (!text) return;
  if (new TextEncoder().encode(text).length > PASTE_LIMIT_BYTES) {
    console.warn('paste content exceeded 2 MiB; truncating');
    queueSessionInput(tab, truncateUtf8(text, PASTE_LIMIT_BYTES), callCommand);
    return;
  }
  tab.term.paste(text);
}

export function showTerminalMenu(tab, x, y) {
  const menu = newMenu();
  addMenuItem(menu, {
    icon: '⧉',
    label: translate('ctx_copy'),
    disabled: !tab.term.hasSelection(),
    onClick: () => writeClipboard(tab.term.getSelection()),
  });
  addMenuItem(menu, {
    icon: '⎘',
    label: translate('ctx_paste'),
    disabled: isFailedId(tab.id),
    onClick: () => pasteIntoTab(tab),
  });
  addMenuItem(menu, {
    icon: '▦',
    label: translate('ctx_selectall'),
    onClick: () => {
      tab.term.focus();
      tab.term.selectAll();
    },
  });
  addSeparator(menu);
  addMenuItem(menu, {
    icon: '⌫',
    label: translate('ctx_clear'),
    onClick: () => {
      tab.term.clear();
      tab.term.focus();
    },
  });
  addMenuItem(menu, {
    icon: '▥',
    label: translate('ctx_split'),
    disabled: page.tabs.length < 2,
    onClick: toggleSplitView,
  });
  placeContextMenu(menu, x, y);
}
