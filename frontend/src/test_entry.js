// Entry of the test bundle only: the page plus read-only views and launch hooks for tests. The
// shipped bundle is built from main.js and contains none of this.
import './main.js';
import { applyPageTexts, getCurrentLanguage, setLanguage, translate } from './i18n.js';
import * as shell from './shell.js';

globalThis.__quillmoxTest = Object.freeze({
  applyPageTexts,
  getCurrentLanguage,
  setLanguage,
  translate,
  shell,
});
