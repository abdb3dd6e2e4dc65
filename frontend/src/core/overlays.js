// The overlays (modal dialogs): opening, closing with the parent rule, the card's close button,
// the backdrop, Escape, and the page's own confirmation dialog, which also asks for a line of text.
// At most one overlay is open, except that the confirmation dialog opens above the one that asked.
import { translate } from './i18n.js';
import { closeContextMenu } from './menu.js';
import { focusActiveTerminal } from './terminal_view.js';
import { afterOverlayClosed } from '../rules/utils.js';

const CONFIRM_ID = 'ov-confirm';
const CLOSE_ICON =
  '<svg viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"><path d="M4 4l8 8M12 4l-8 8"/></svg>';

const byId = (id) => document.getElementById(id);
const allOverlays = () => [...document.querySelectorAll('.overlay')];

// The confirmation being asked, if any: {finish(answer)}. Every request is answered exactly once.
let openConfirmation = null;
// Counts the text requests, so that an earlier one that ends hides no field a later one shows.
let textRequests = 0;

// What the views hang on the overlays: the timers to stop whenever all close (the log tail, the
// pairing countdown), what follows when the last one closes (the coach marks), and an overlay's
// own dismissal by its card's × (the guide's Skip).
const whenAllClosed = [];
const afterLastClosed = [];
const dismissals = new Map();

export function onOverlaysClosed(step) {
  whenAllClosed.push(step);
}

export function afterLastOverlayClosed(step) {
  afterLastClosed.push(step);
}

export function setOverlayDismissal(id, dismiss) {
  dismissals.set(id, dismiss);
}

function settleOpenConfirmation(answer) {
  openConfirmation?.finish(answer);
}

export function closeAllOverlays() {
  settleOpenConfirmation(false);
  for (const overlay of allOverlays()) overlay.classList.remove('show');
  for (const step of whenAllClosed) step();
}

export function openOverlay(id) {
  closeAllOverlays();
  byId(id)?.classList.add('show');
}

export function closeOverlay(overlay) {
  const parent = overlay?.dataset.parent;
  if (parent) {
    openOverlay(parent);
  } else {
    closeAllOverlays();
    for (const step of afterLastClosed) step();
  }
  if (overlay) afterOverlayClosed(overlay.id, focusActiveTerminal);
}

export function dismissOverlay(overlay) {
  if (overlay.id === CONFIRM_ID) byId('confirm-cancel').click();
  else if (dismissals.has(overlay.id)) dismissals.get(overlay.id)();
  else closeOverlay(overlay);
}

// Escape outside the confirmation dialog (which takes it first): close the first open overlay,
// then any context menu. The key's default stays.
export function handleOverlayEscape(event) {
  if (event.key !== 'Escape') return;
  closeOverlay(allOverlays().find((overlay) => overlay.classList.contains('show')));
  closeContextMenu();
}

function addCloseButton(overlay, card) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'card-x';
  button.dataset.i18nTitle = 'close';
  button.title = translate('close');
  button.setAttribute('aria-label', translate('close'));
  button.innerHTML = CLOSE_ICON;
  button.addEventListener('click', () => dismissOverlay(overlay));
  card.appendChild(button);
}

export function wireOverlays() {
  for (const overlay of allOverlays()) {
    const card = overlay.querySelector(':scope > .card');
    if (card) addCloseButton(overlay, card);
    overlay.addEventListener('click', (event) => {
      if (event.target === overlay) closeOverlay(overlay);
    });
  }
  for (const button of document.querySelectorAll('.overlay [data-close]')) {
    button.addEventListener('click', () => closeOverlay(button.closest('.overlay')));
  }
}

// Asks in ov-confirm: true for OK (or Enter anywhere), false for Cancel, ×, the backdrop or
// Escape. A newer request, or any overlay opening, answers the open one false first.
export function confirm({
  title = '',
  message = '',
  okLabel,
  danger = false,
  hideCancel = false,
} = {}) {
  settleOpenConfirmation(false);
  const overlay = byId(CONFIRM_ID);
  const ok = byId('confirm-ok');
  const cancel = byId('confirm-cancel');
  byId('confirm-title').textContent = title;
  byId('confirm-message').textContent = message;
  ok.textContent = okLabel ?? translate('confirm_ok');
  cancel.textContent = translate('cancel');
  cancel.hidden = Boolean(hideCancel);
  ok.className = danger ? 'btn danger' : 'btn primary';

  return new Promise((resolve) => {
    const onOk = () => request.finish(true);
    const onCancel = () => request.finish(false);
    const onBackdrop = (event) => {
      if (event.target === overlay) request.finish(false);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        request.finish(false);
      } else if (event.key === 'Enter') {
        event.preventDefault();
        request.finish(true);
      }
    };
    const request = {
      finish(answer) {
        if (openConfirmation !== request) return;
        openConfirmation = null;
        overlay.classList.remove('show');
        ok.removeEventListener('click', onOk);
        cancel.removeEventListener('click', onCancel);
        cancel.hidden = false;
        overlay.removeEventListener('click', onBackdrop);
        window.removeEventListener('keydown', onKey, true);
        resolve(answer);
      },
    };
    openConfirmation = request;
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    overlay.addEventListener('click', onBackdrop);
    window.addEventListener('keydown', onKey, true);
    overlay.classList.add('show');
    ok.focus();
  });
}

// Asks for a line of text in the confirmation dialog, in the page's language and look: the typed
// text (as typed) for OK or Enter, null for Cancel, ×, the backdrop or Escape.
export async function askText({ title = '', message = '', okLabel } = {}) {
  const field = byId('confirm-input');
  const request = ++textRequests;
  const answered = confirm({ title, message, okLabel });
  field.value = '';
  field.hidden = false;
  field.focus();
  const ok = await answered;
  const text = field.value;
  if (request === textRequests) field.hidden = true;
  return ok ? text : null;
}
