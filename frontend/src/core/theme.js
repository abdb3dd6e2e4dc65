// The dark and light themes, the terminal palette and font size. The seven base tokens are written
// inline on the root; the style sheet holds the rest and keys its light values on body[data-theme].
import { page } from './store.js';

export const THEME_KEY = 'quillmox.theme';
export const FONT_SIZE_KEY = 'quillmox.fontSize';
const DEFAULT_FONT_SIZE = 14;

export const themes = Object.freeze({
  dark: Object.freeze({
    '--bg': '#0f0b09',
    '--panel': '#1b130e',
    '--panel2': '#251a13',
    '--border': '#3a2b20',
    '--text': '#fbf4ec',
    '--dim': '#b9a99a',
    '--topbar': '#17110d',
  }),
  light: Object.freeze({
    '--bg': '#f6f1e8',
    '--panel': '#fffdf8',
    '--panel2': '#efe6d7',
    '--border': '#e2d7c4',
    '--text': '#17120f',
    '--dim': '#6f6358',
    '--topbar': '#f0e8da',
  }),
});

const ICON_ATTRIBUTES =
  'viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"';
const THEME_ICONS = {
  dark: `<svg ${ICON_ATTRIBUTES}><circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M4.93 4.93l1.41 1.41M17.66 17.66l1.41 1.41M2 12h2M20 12h2M4.93 19.07l1.41-1.41M17.66 6.34l1.41-1.41"/></svg>`,
  light: `<svg ${ICON_ATTRIBUTES}><path d="M21 12.79A9 9 0 1 1 11.21 3 7 7 0 0 0 21 12.79z"/></svg>`,
};

function readStored(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

let currentTheme = readStored(THEME_KEY) || 'dark';

const knownTheme = (name) => (name === 'dark' || name === 'light' ? name : 'dark');

export function getCurrentTheme() {
  return currentTheme;
}

export function terminalPalette() {
  return {
    background: '#0f0b09',
    foreground: '#fbf4ec',
    cursor: '#f2783f',
    selectionBackground: '#3a2b20',
    black: '#0f0b09',
    red: '#f94d3a',
    green: '#4ade80',
    yellow: '#fbbf24',
    blue: '#38bdf8',
    magenta: '#a78bfa',
    cyan: '#22d3ee',
    white: '#fbf4ec',
  };
}

// A stored size that is not a positive finite number counts as absent.
export function terminalFontSize() {
  const stored = readStored(FONT_SIZE_KEY);
  const size = stored === null || stored === '' ? NaN : Number(stored);
  return Number.isFinite(size) && size > 0 ? size : DEFAULT_FONT_SIZE;
}

export function applyTheme() {
  const name = knownTheme(currentTheme);
  const root = document.documentElement;
  for (const [token, value] of Object.entries(themes[name])) root.style.setProperty(token, value);
  root.style.colorScheme = name;
  document.body.dataset.theme = name;
  const button = document.getElementById('btn-theme');
  if (button) button.innerHTML = THEME_ICONS[name];
  for (const tab of page.tabs) {
    if (tab.term) tab.term.options.theme = terminalPalette();
  }
  page.projectTerminals?.updateAppearance(terminalPalette(), terminalFontSize());
  const selector = document.getElementById('set-theme');
  if (selector) selector.value = name;
}

export function setTheme(name) {
  currentTheme = knownTheme(name);
  try {
    globalThis.localStorage?.setItem(THEME_KEY, currentTheme);
  } catch (error) {
    console.error('could not store the theme:', error);
  }
  applyTheme();
}

export function toggleTheme() {
  setTheme(currentTheme === 'dark' ? 'light' : 'dark');
}
