// The pairing view of one relay tab (the tab in `pairingTabId`): connecting, the QR code with the
// link, the error views (a failed relay, a failed tool, an incompatible relay), the success
// countdown once the phone has joined, and the QR box's menu with the PNG of the code.
import { provide, reopenTab } from '../core/actions.js';
import { commands } from '../core/commands.js';
import { translate } from '../core/i18n.js';
import { addMenuItem, newMenu, placeContextMenu, writeClipboard } from '../core/menu.js';
import { closeAllOverlays, onOverlaysClosed, openOverlay } from '../core/overlays.js';
import { findTab, page, setPairingTabId } from '../core/store.js';
import { focusActiveTerminal } from '../core/terminal_view.js';

const el = (id) => document.getElementById(id);
const COUNTDOWN_FROM = 3;
const COUNTDOWN_STEP_MS = 1000;
const ABSENT_VERSION = '—';

// Which blocks each view shows, and its heading.
const PAIRING_VIEWS = {
  connecting: { show: ['pair-connecting'], heading: 'relay_connecting_title' },
  qr: { show: ['pair-main'], heading: 'pair_title' },
  error: { show: ['pair-error', 'pair-retry'], heading: 'relay_failed_title' },
  success: { show: ['pair-success'], heading: 'pair_title' },
};
const VIEW_BLOCKS = ['pair-connecting', 'pair-main', 'pair-error', 'pair-success', 'pair-retry'];

const QR_CANVAS = 512;
const QR_AT = 31;
const QR_SIZE = 450;
const PLATE_AT = 199;
const PLATE_SIZE = 114;
const PLATE_RADIUS = 22;
const LOGO_AT = 205;
const LOGO_SIZE = 102;

export function createPairingView() {
  let pairingCountdownTimer = null;
  // The tab and link whose code the QR area shows, or null while it is empty.
  let drawnFor = null;
  // The link the Copy button writes, or null while it has none.
  let copyLink = null;

  function setPairingView(view) {
    const { show, heading } = PAIRING_VIEWS[view];
    for (const id of VIEW_BLOCKS) el(id).hidden = !show.includes(id);
    const title = el('pair-heading');
    title.dataset.i18n = heading;
    title.textContent = translate(heading);
  }

  function stopPairingCountdown() {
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
  // applied only while the view still belongs to the open tab and that link, so it never shows an
  // earlier, another or a closed tab's code.
  async function renderPairing(tab) {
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
      svg = await commands.render_qr({ data: link });
    } catch (error) {
      console.error('render_qr failed', error);
    }
    if (page.pairingTabId !== tab.id || findTab(tab.id) !== tab || tab.pairUrl !== link) return;
    if (typeof svg === 'string') {
      el('qr-svg').innerHTML = svg;
      drawnFor = { tab, link };
    } else emptyQrArea();
    el('pair-url').textContent = link;
    copyLink = link;
    statusLine(tab);
  }

  function showPairing(tab) {
    setPairingTabId(tab.id);
    stopPairingCountdown();
    renderPairing(tab);
    openOverlay('ov-pair');
  }

  function showPairingFailure(tab, cause = 'relay') {
    setPairingTabId(tab.id);
    stopPairingCountdown();
    el('pair-error-title').textContent = translate('relay_failed_title');
    el('pair-error-log').textContent =
      cause === 'tool'
        ? translate('relay_failed_tool')
        : translate('relay_failed_log', tab.relay ?? '');
    setPairingView('error');
  }

  function showIncompatibleRelay(tab, verdict) {
    setPairingTabId(tab.id);
    openOverlay('ov-pair');
    setPairingView('error');
    el('pair-error-title').textContent = translate('relay_incompatible_title');
    const advice = translate(
      verdict.action === 'upgrade_server' ? 'relay_upgrade_server' : 'relay_upgrade_gui',
    );
    const version = (value) => (value == null ? ABSENT_VERSION : String(value));
    const detail = translate(
      'relay_version_detail',
      version(verdict.server_version),
      version(verdict.min_gui_version),
      version(verdict.min_cli_version),
    );
    el('pair-error-log').textContent = `${advice}\n${detail}`;
  }

  function startPairingCountdown(tab) {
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

  function showQrMenu(box, x, y) {
    const menu = newMenu();
    addMenuItem(menu, {
      icon: '▣',
      label: translate('ctx_copy_qr'),
      onClick: () => copyQrImage(box),
    });
    addMenuItem(menu, {
      icon: '⧉',
      label: translate('ctx_copy_link'),
      onClick: () => writeClipboard(document.getElementById('pair-url')?.textContent ?? ''),
    });
    placeContextMenu(menu, x, y);
  }

  // ---- the QR image ----

  function loadImage(src) {
    return new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () => resolve(image);
      image.onerror = () => reject(new Error(`could not load ${src.slice(0, 40)}`));
      image.src = src;
    });
  }

  function roundedSquare(context, x, y, size, radius) {
    const end = x + size;
    const bottom = y + size;
    context.beginPath();
    context.moveTo(x + radius, y);
    context.arcTo(end, y, end, bottom, radius);
    context.arcTo(end, bottom, x, bottom, radius);
    context.arcTo(x, bottom, x, y, radius);
    context.arcTo(x, y, end, y, radius);
    context.closePath();
  }

  async function drawLogo(context) {
    let logo;
    try {
      logo = await loadImage('/logo.png');
    } catch {
      return;
    }
    context.fillStyle = '#fff';
    roundedSquare(context, PLATE_AT, PLATE_AT, PLATE_SIZE, PLATE_RADIUS);
    context.fill();
    context.drawImage(logo, LOGO_AT, LOGO_AT, LOGO_SIZE, LOGO_SIZE);
  }

  function canvasPng(canvas) {
    return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  }

  async function copyQrImage(box) {
    const svg = box?.querySelector('svg');
    if (!svg) return;
    const canvas = document.createElement('canvas');
    canvas.width = QR_CANVAS;
    canvas.height = QR_CANVAS;
    const context = canvas.getContext('2d');
    if (!context) return;
    try {
      const xml = new XMLSerializer().serializeToString(svg);
      const qr = await loadImage(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(xml)}`);
      context.fillStyle = '#fff';
      context.fillRect(0, 0, QR_CANVAS, QR_CANVAS);
      context.drawImage(qr, QR_AT, QR_AT, QR_SIZE, QR_SIZE);
      await drawLogo(context);
      const png = await canvasPng(canvas);
      if (!png) return;
      const bytes = Array.from(new Uint8Array(await png.arrayBuffer()));
      await commands.copy_image_png({ bytes });
    } catch (error) {
      console.error('copy QR failed', error);
    }
  }

  function retry() {
    const tab = findTab(page.pairingTabId);
    closeAllOverlays();
    if (tab) reopenTab(tab);
  }

  provide({
    showPairing,
    renderPairing,
    showPairingFailure,
    showIncompatibleRelay,
    startPairingCountdown,
  });
  onOverlaysClosed(stopPairingCountdown);
  el('pair-copy').addEventListener('click', () => {
    if (copyLink)
      navigator.clipboard
        ?.writeText(copyLink)
        .catch((error) => console.error('copy failed:', error));
  });
  el('pair-retry').addEventListener('click', retry);
  el('qrbox').addEventListener('contextmenu', (event) => {
    event.preventDefault();
    event.stopPropagation();
    showQrMenu(el('qrbox'), event.clientX, event.clientY);
  });

  return { showPairing, copyQrImage };
}
