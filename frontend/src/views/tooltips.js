// Popup help tips for the elements marked data-tip: one at a time, its text looked up when shown.
import { translate } from '../core/i18n.js';

const MARGIN = 8;

// Centred under the anchor, kept 8 px inside the window, and above the anchor when it would
// pass the bottom edge.
export function tooltipPosition(anchor, popup, viewport) {
  const centred = anchor.left + anchor.width / 2 - popup.width / 2;
  const left = Math.min(Math.max(centred, MARGIN), viewport.width - popup.width - MARGIN);
  let top = anchor.bottom + MARGIN;
  if (top + popup.height > viewport.height - MARGIN) top = anchor.top - popup.height - MARGIN;
  return { left, top };
}

// Made once: every marked element of the page gets its tip.
export function createTooltipsView() {
  let shown = null;

  function hideTip() {
    shown?.remove();
    shown = null;
  }

  function showTip(element) {
    hideTip();
    const popup = document.createElement('div');
    popup.className = 'tip-pop';
    popup.textContent = translate(element.dataset.tip);
    document.body.appendChild(popup);
    const { left, top } = tooltipPosition(
      element.getBoundingClientRect(),
      popup.getBoundingClientRect(),
      {
        width: window.innerWidth,
        height: window.innerHeight,
      },
    );
    popup.style.left = `${left}px`;
    popup.style.top = `${top}px`;
    shown = popup;
  }

  for (const element of document.querySelectorAll('[data-tip]')) {
    element.addEventListener('mouseenter', () => showTip(element));
    element.addEventListener('focus', () => showTip(element));
    element.addEventListener('mouseleave', hideTip);
    element.addEventListener('blur', hideTip);
  }

  return {};
}
