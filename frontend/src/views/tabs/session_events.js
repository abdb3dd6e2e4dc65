// The four session events of the desktop, and the relay state they carry, applied to their tabs.
import { renderPairing } from '../../core/actions.js';
import { translate } from '../../core/i18n.js';
import { listen } from '../../core/shell.js';
import { findTab, page } from '../../core/store.js';
import { writeBytes } from '../../core/terminal_view.js';

export function exitLine(code) {
  return `\r\n\x1b[90m${translate('proc_exited', code ?? 0)}\x1b[0m\r\n`;
}

function onPairing({ url }, tab) {
  tab.pairUrl = url;
  if (page.pairingTabId === tab.id) renderPairing(tab);
}

// tabs: the tabs view, which applies an exit and a relay state to its tab.
export async function subscribeSessionEvents(tabs) {
  const handlers = {
    'session://output': ({ data }, tab) => writeBytes(tab, data),
    'session://status': ({ state, code }, tab) => {
      if (state === 'exited') tabs.markExited(tab, exitLine(code));
    },
    'session://pairing': onPairing,
  };
  for (const [name, handle] of Object.entries(handlers)) {
    await listen(name, ({ payload }) => {
      const tab = findTab(payload?.id);
      if (tab) handle(payload, tab);
    });
  }
  await listen('session://relay', ({ payload }) => tabs.applyRelayState(payload));
}
