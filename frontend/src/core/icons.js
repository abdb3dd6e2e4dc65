// The page's own icons, drawn as inline SVG so that no icon depends on a system font having the
// glyph. A menu item names its icon by the character the menus are described with; that
// character picks the drawing and stays on the element as `data-glyph`.
const MENU_ICON_PATHS = {
  '▣': '<rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/><path d="M14 14h3v3M21 14v.01M14 21h.01M17 21h4v-4"/>',
  '⧉': '<rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1"/>',
  '⎘': '<rect x="8" y="2" width="8" height="4" rx="1"/><path d="M16 4h2a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h2"/>',
  '▦': '<path d="M4 8V5a1 1 0 0 1 1-1h3M16 4h3a1 1 0 0 1 1 1v3M20 16v3a1 1 0 0 1-1 1h-3M8 20H5a1 1 0 0 1-1-1v-3"/><rect x="8" y="8" width="8" height="8" rx="1"/>',
  '⌫': '<path d="M21 5H9l-6 7 6 7h12a1 1 0 0 0 1-1V6a1 1 0 0 0-1-1z"/><path d="M17 9l-5 6M12 9l5 6"/>',
  '▥': '<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M12 4v16"/>',
  '↻': '<path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 4v5h-5"/>',
  '✕': '<path d="M6 6l12 12M18 6L6 18"/>',
  '↳': '<path d="M6 4v9a3 3 0 0 0 3 3h11"/><path d="M16 12l4 4-4 4"/>',
};

const SVG_ATTRIBUTES =
  'viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"';

export function hasMenuIcon(glyph) {
  return Object.hasOwn(MENU_ICON_PATHS, glyph);
}

// The markup of a menu icon, 16 px square.
export function menuIconSvg(glyph) {
  return `<svg ${SVG_ATTRIBUTES} width="16" height="16">${MENU_ICON_PATHS[glyph] ?? ''}</svg>`;
}
