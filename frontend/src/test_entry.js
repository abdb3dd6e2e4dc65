// Entry of the test bundle only: the page plus read-only views and launch hooks for tests. The
// shipped bundle is built from main.js and contains none of this.
import './main.js';
import { applyPageTexts, getCurrentLanguage, setLanguage, translate } from './i18n.js';
import { closeAllOverlays, confirm, openOverlay } from './overlays.js';
import * as shell from './shell.js';
import { getCurrentTheme, terminalFontSize } from './theme.js';

globalThis.__quillmoxTest = Object.freeze({
  applyPageTexts,
  getCurrentLanguage,
  setLanguage,
  translate,
  shell,
  openOverlay,
  closeAllOverlays,
  confirm,
  getCurrentTheme,
  terminalFontSize,
});
