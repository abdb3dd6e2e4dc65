// The pairing view of one relay tab (the tab in `pairingTabId`): connecting, the QR code with the
// link, the error views, and the success countdown once the phone has joined.
import { showQrMenu } from './context_menu.js';
import { translate } from './i18n.js';
import { closeAllOverlays, openOverlay } from './overlays.js';
import { invoke } from './shell.js';
import { findTab, page } from './state.js';
import { reopenTab } from './tabs.js';
import { focusActiveTerminal } from './terminal_view.js';

export { focusActiveTerminal };

const el = (id) => document.getElementById(id);
const COUNTDOWN_FROM = 3;
const COUNTDOWN_STEP_MS = 1000;

// Which blocks each view shows, and its heading.
const PAIRING_VIEWS = {
  connecting: { show: ['pair-connecting'], heading: 'relay_connecting_title' },
  qr: { show: ['pair-main'], heading: 'pair_title' },
  error: { show: ['pair-error', 'pair-retry'], heading: 'relay_failed_title' },
  success: { show: ['pair-success'], heading: 'pair_title' },
};
const VIEW_BLOCKS = ['pair-connecting', 'pair-main', 'pair-error', 'pair-success', 'pair-retry'];

let pairingCountdownTimer = null;
// The tab and link whose code the QR area shows, or null while it is empty.
let drawnFor = null;
// The link the Copy button writes, or null while it has none.
let copyLink = null;

export function setPairingView(view) {
  const { show, heading } = PAIRING_VIEWS[view];
  for (const id of VIEW_BLOCKS) el(id).hidden = !show.includes(id);
  const title = el('pair-heading');
  title.dataset.i18n = heading;
  title.textContent = translate(heading);
}

export function stopPairingCountdown() {
  if (pairingCountdownTimer !== null) clearInterval(pairingCountdownTimer);
  pairingCountdownTimer = null;
}

function statusLine(tab) {
  const status = el('pair-status');
  const paired = tab.state === 'paired';
  status.classList.toggle('paired', paired);
  const mark = document.createElement('span');
  mark.className = paired ? 'gdot' : 'spinner';
  const text = document.createElement('span');
  text.textContent = translate(paired ? 'st_paired' : 'pair_waiting');
  status.replaceChildren(mark, text);
}

const showsCodeOf = (tab, link) => drawnFor?.tab === tab && drawnFor.link === link;

function emptyQrArea() {
  el('qr-svg').replaceChildren();
  drawnFor = null;
}

// The QR area is emptied first unless it already shows this tab's current link, and an answer is
// applied only while the view still belongs to the tab and that link, so it never shows an
// earlier or another tab's code.
export async function renderPairing(tab) {
  const link = tab.pairUrl;
  if (!link) {
    if (tab.state === 'exited') showPairingFailure(tab, 'relay');
    else setPairingView('connecting');
    copyLink = null;
    return;
  }
  setPairingView('qr');
  if (!showsCodeOf(tab, link)) emptyQrArea();
  let svg = null;
  try {
    svg = await invoke('render_qr', { data: link });
  } catch (error) {
    console.error('render_qr failed', error);
  }
  if (page.pairingTabId !== tab.id || tab.pairUrl !== link) return;
  if (typeof svg === 'string') {
    el('qr-svg').innerHTML = svg;
    drawnFor = { tab, link };
  } else emptyQrArea();
  el('pair-url').textContent = link;
  copyLink = link;
  statusLine(tab);
}

export function showPairing(tab) {
  page.pairingTabId = tab.id;
  stopPairingCountdown();
  renderPairing(tab);
  openOverlay('ov-pair');
}

export function showPairingFailure(tab, cause = 'relay') {
  page.pairingTabId = tab.id;
  stopPairingCountdown();
  el('pair-error-title').textContent = translate('relay_failed_title');
  el('pair-error-log').textContent =
    cause === 'tool' ? translate('relay_failed_tool') : translate('relay_failed_log', tab.relay ?? '');
  setPairingView('error');
}

export function startPairingCountdown(tab) {
  setPairingView('success');
  let remaining = COUNTDOWN_FROM;
  const countdown = el('pair-countdown');
  countdown.textContent = translate('pair_success_countdown', remaining);
  stopPairingCountdown();
  const tabId = tab.id;
  pairingCountdownTimer = setInterval(() => {
    remaining -= 1;
    if (remaining > 0) {
      countdown.textContent = translate('pair_success_countdown', remaining);
      return;
    }
    stopPairingCountdown();
    if (page.pairingTabId !== tabId) return;
    closeAllOverlays();
    focusActiveTerminal();
  }, COUNTDOWN_STEP_MS);
}

function retry() {
  const tab = findTab(page.pairingTabId);
  closeAllOverlays();
  if (tab) reopenTab(tab);
}

export function wirePairing() {
  el('pair-copy').addEventListener('click', () => {
    if (copyLink) navigator.clipboard?.writeText(copyLink).catch((error) => console.error('copy failed:', error));
  });
  el('pair-retry').addEventListener('click', retry);
  el('qrbox').addEventListener('contextmenu', (event) => {
    event.preventDefault();
    event.stopPropagation();
    showQrMenu(el('qrbox'), event.clientX, event.clientY);
  });
}
