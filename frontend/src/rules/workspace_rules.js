// The workspace panel's rules that need no page: the width of each mode family, the preview
// height, the project's base name, and the file browser's size and date texts.
import { dateOfUnixSeconds, localDateTimeText } from './dates.js';

export const PANEL_MODES = ['files', 'git', 'history', 'shell'];

export const WIDTH_KEYS = {
  files: 'quillmox.workspacePanelWidth.files',
  git: 'quillmox.workspacePanelWidth.git',
  shell: 'quillmox.workspacePanelWidth.shell',
};
// The width both families shared before each had its own; read as a fallback, never written.
export const SHARED_WIDTH_KEY = 'quillmox.workspacePanelWidth';
export const PREVIEW_HEIGHT_KEY = 'quillmox.workspacePreviewHeight';

const DEFAULT_WIDTH = 360;
const DEFAULT_SHELL_WIDTH = 440;
const MIN_WIDTH = 280;
const MAX_WIDTH = 720;
const SHELL_WINDOW_SHARE = 0.6;
const MIN_PREVIEW_HEIGHT = 140;
// What the body keeps for the list and the splitter when the preview is dragged up.
const LIST_RESERVE_PX = 105;

export function widthFamily(mode) {
  if (mode === 'shell') return 'shell';
  return mode === 'files' ? 'files' : 'git';
}

// The stored width of a family as a number, before clamping. `read` answers a key's text or null
// when the key is missing; an empty text is a stored value (it reads as 0).
export function storedWidth(family, read) {
  if (family === 'shell') {
    const text = read(WIDTH_KEYS.shell);
    return text === null ? DEFAULT_SHELL_WIDTH : Number(text);
  }
  const text = read(WIDTH_KEYS[family]) ?? read(SHARED_WIDTH_KEY);
  return text === null ? DEFAULT_WIDTH : Number(text);
}

export function clampWidth(value) {
  if (!Number.isFinite(value)) return DEFAULT_WIDTH;
  return Math.min(MAX_WIDTH, Math.max(MIN_WIDTH, Math.round(value)));
}

// The width the panel takes in a mode: clamped, and in `shell` also kept to 60 % of the window.
export function panelWidth(mode, value, innerWidth) {
  const width = clampWidth(value);
  if (mode !== 'shell') return width;
  return Math.min(width, Math.max(MIN_WIDTH, Math.floor(SHELL_WINDOW_SHARE * innerWidth)));
}

// A stored preview height is applied only from 140 up; there is no upper limit here.
export function storedPreviewHeight(text) {
  if (text === null || text === undefined) return null;
  const value = Number(text);
  return Number.isFinite(value) && value >= MIN_PREVIEW_HEIGHT ? value : null;
}

export function draggedPreviewHeight(boxHeight, boxBottom, pointerY) {
  return Math.min(
    Math.max(MIN_PREVIEW_HEIGHT, boxHeight - LIST_RESERVE_PX),
    Math.max(MIN_PREVIEW_HEIGHT, boxBottom - pointerY),
  );
}

export function projectBaseName(path) {
  if (!path) return '';
  const trimmed = path.replace(/[/\\]+$/, '');
  const name = trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
  return name || path;
}

const KIB = 1024;
const SIZE_UNITS = [
  [KIB ** 3, 'GB'],
  [KIB ** 2, 'MB'],
  [KIB, 'KB'],
];

function sizeNumber(x) {
  return x >= 10 || Number.isInteger(x) ? x.toFixed(0) : x.toFixed(1);
}

// The size of a file row: whole bytes below 1 KiB, else one decimal only below 10 and when not
// whole. Directories and sizes that are no count give nothing.
export function treeSizeText(sizeBytes, isDir) {
  if (isDir || typeof sizeBytes !== 'number' || !Number.isFinite(sizeBytes) || sizeBytes < 0)
    return '';
  if (sizeBytes < KIB) return `${Math.round(sizeBytes)} B`;
  const [unit, name] = SIZE_UNITS.find(([bytes]) => sizeBytes >= bytes);
  return `${sizeNumber(sizeBytes / unit)} ${name}`;
}

// "YYYY-MM-DD HH:MM" in local time, or nothing for a missing, negative or impossible time.
export function treeDateText(seconds) {
  return localDateTimeText(dateOfUnixSeconds(seconds));
}

export function treeMetaText(entry) {
  return [treeSizeText(entry.size_bytes, entry.is_dir), treeDateText(entry.modified_unix_seconds)]
    .filter(Boolean)
    .join(' · ');
}
