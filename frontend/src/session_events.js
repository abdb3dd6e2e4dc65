// The four session events of the desktop, and the relay state they carry, applied to their tabs.
import { translate } from './i18n.js';
import { renderPairing, showPairingFailure, startPairingCountdown } from './pairing.js';
import { relayStateEffect } from './relay_state.js';
import { listen } from './shell.js';
import { findTab, page } from './state.js';
import { renderStatusBar, updateTab } from './tabs.js';
import { writeBytes, writeLine } from './terminal_view.js';

function pairingViewShowsTab(tab) {
  return page.pairingTabId === tab.id && document.getElementById('ov-pair').classList.contains('show');
}

export function applyRelayState(payload) {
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

export function exitLine(code) {
  return `\r\n\x1b[90m${translate('proc_exited', code ?? 0)}\x1b[0m\r\n`;
}

function onStatus({ state, code }, tab) {
  if (state !== 'exited') return;
  const endedBeforePairing = tab.mode === 'relay' && tab.state !== 'paired' && !tab.pairUrl;
  tab.state = 'exited';
  writeLine(tab, exitLine(code));
  updateTab(tab);
  renderStatusBar();
  if (endedBeforePairing && pairingViewShowsTab(tab)) showPairingFailure(tab, 'relay');
}

function onPairing({ url }, tab) {
  tab.pairUrl = url;
  if (page.pairingTabId === tab.id) renderPairing(tab);
}

const HANDLERS = {
  'session://output': ({ data }, tab) => writeBytes(tab, data),
  'session://status': onStatus,
  'session://pairing': onPairing,
};

export async function subscribeSessionEvents() {
  for (const [name, handle] of Object.entries(HANDLERS)) {
    await listen(name, ({ payload }) => {
      const tab = findTab(payload?.id);
      if (tab) handle(payload, tab);
    });
  }
  await listen('session://relay', ({ payload }) => applyRelayState(payload));
}
