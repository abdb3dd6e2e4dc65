// The page's own context menus (tab, terminal pane, pairing QR), the element they are built from,
// their placing and closing, the 2 MiB cut of Paste and the PNG of the pairing QR code.
import { translate } from './i18n.js';
import { queueSessionInput } from './input_queue.js';
import { showPairing } from './pairing.js';
import { isFailedId } from './session_text.js';
import { invoke } from './shell.js';
import { page } from './state.js';
import { closeTab, reopenTab, toggleSplitView } from './tabs.js';
import { truncateUtf8 } from './utils.js';

const MENU_MARGIN_PX = 8;
export const PASTE_LIMIT_BYTES = 2 * 1024 * 1024;

export function closeContextMenu() {
  page.openContextMenu?.remove();
  page.openContextMenu = null;
}

export function addMenuItem(menu, { icon, label, title, danger, disabled, onClick }) {
  const item = document.createElement('div');
  item.className = 'ci';
  item.classList.toggle('danger', Boolean(danger));
  item.classList.toggle('disabled', Boolean(disabled));
  const iconSpan = document.createElement('span');
  iconSpan.className = 'ci-ic';
  iconSpan.textContent = icon;
  const labelSpan = document.createElement('span');
  labelSpan.textContent = label;
  item.append(iconSpan, labelSpan);
  if (title) item.title = title;
  if (!disabled && onClick) {
    item.addEventListener('click', (event) => {
      event.stopPropagation();
      closeContextMenu();
      onClick();
    });
  }
  menu.appendChild(item);
  return item;
}

function addSeparator(menu) {
  const separator = document.createElement('div');
  separator.className = 'ci-sep';
  menu.appendChild(separator);
}

export function menuPosition(x, y, width, height, innerWidth, innerHeight) {
  return {
    left: Math.max(MENU_MARGIN_PX, Math.min(x, innerWidth - width - MENU_MARGIN_PX)),
    top: Math.max(MENU_MARGIN_PX, Math.min(y, innerHeight - height - MENU_MARGIN_PX)),
  };
}

export function placeContextMenu(menu, x, y) {
  document.body.appendChild(menu);
  page.openContextMenu = menu;
  menu.classList.add('show');
  const { width, height } = menu.getBoundingClientRect();
  const { left, top } = menuPosition(x, y, width, height, window.innerWidth, window.innerHeight);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

function newMenu() {
  closeContextMenu();
  const menu = document.createElement('div');
  menu.className = 'ctxmenu';
  return menu;
}

function writeClipboard(text) {
  if (!text) return;
  navigator.clipboard?.writeText(text).catch(() => {});
}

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
  addMenuItem(menu, { icon: '✕', label: translate('ctx_close_tab'), danger: true, onClick: () => closeTab(tab.id) });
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
    queueSessionInput(tab, truncateUtf8(text, PASTE_LIMIT_BYTES), invoke);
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

export function showQrMenu(box, x, y) {
  const menu = newMenu();
  addMenuItem(menu, { icon: '▣', label: translate('ctx_copy_qr'), onClick: () => copyQrImage(box) });
  addMenuItem(menu, {
    icon: '⧉',
    label: translate('ctx_copy_link'),
    onClick: () => writeClipboard(document.getElementById('pair-url')?.textContent ?? ''),
  });
  placeContextMenu(menu, x, y);
}

// ---- the QR image ----

const QR_CANVAS = 512;
const QR_AT = 31;
const QR_SIZE = 450;
const PLATE_AT = 199;
const PLATE_SIZE = 114;
const PLATE_RADIUS = 22;
const LOGO_AT = 205;
const LOGO_SIZE = 102;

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

export async function copyQrImage(box) {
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
    await invoke('copy_image_png', { bytes });
  } catch (error) {
    console.error('copy QR failed', error);
  }
}

function isEditable(target) {
  return Boolean(target?.closest?.('input, textarea, [contenteditable=""], [contenteditable="true"]'));
}

export function wireContextMenus() {
  window.addEventListener('click', closeContextMenu);
  window.addEventListener('blur', closeContextMenu);
  window.addEventListener('resize', closeContextMenu);
  window.addEventListener('contextmenu', (event) => {
    closeContextMenu();
    if (!isEditable(event.target)) event.preventDefault();
  });
}
