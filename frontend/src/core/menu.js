// The page's context menus: one at a time, built from items, placed 8 px inside the window, and
// closed by a window click, blur, resize or context menu (whose default is kept only in editable
// elements). The views build their own menus from these.
import { hasMenuIcon, menuIconSvg } from './icons.js';

const MENU_MARGIN_PX = 8;

let openMenu = null;

export function closeContextMenu() {
  openMenu?.remove();
  openMenu = null;
}

export function addMenuItem(menu, { icon, label, title, danger, disabled, onClick }) {
  const item = document.createElement('div');
  item.className = 'ci';
  item.classList.toggle('danger', Boolean(danger));
  item.classList.toggle('disabled', Boolean(disabled));
  const iconSpan = document.createElement('span');
  iconSpan.className = 'ci-ic';
  iconSpan.dataset.glyph = icon;
  if (hasMenuIcon(icon)) iconSpan.innerHTML = menuIconSvg(icon);
  else iconSpan.textContent = icon;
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

export function addSeparator(menu) {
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
  openMenu = menu;
  menu.classList.add('show');
  const { width, height } = menu.getBoundingClientRect();
  const { left, top } = menuPosition(x, y, width, height, window.innerWidth, window.innerHeight);
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

export function newMenu() {
  closeContextMenu();
  const menu = document.createElement('div');
  menu.className = 'ctxmenu';
  return menu;
}

export function writeClipboard(text) {
  if (!text) return;
  navigator.clipboard?.writeText(text).catch(() => {});
}

function isEditable(target) {
  return Boolean(
    target?.closest?.('input, textarea, [contenteditable=""], [contenteditable="true"]'),
  );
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
