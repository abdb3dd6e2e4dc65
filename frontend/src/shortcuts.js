// The keyboard-shortcut list. A stand-in until the window's shortcut handler arrives: it opens
// the overlay as the page file holds it.
import { openOverlay } from './overlays.js';

export function openShortcutList() {
  openOverlay('ov-shortcuts');
}
