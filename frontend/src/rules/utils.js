// Small helpers the page's views share. None touches the page's elements or storage; only the
// compatibility cache keeps state.

export const MAX_TABS = 24;
const OVERFLOW_TOLERANCE_PX = 1;
const PAIRING_OVERLAY = 'ov-pair';

export function canOpenTab(openTabs) {
  return openTabs < MAX_TABS;
}

// Remembers the relays that answered "compatible"; anything else is asked again next time. Two
// checks of one relay in flight each call the check.
export function cachedCompatibilityCheck(check) {
  const compatible = new Set();
  return async (relayUrl) => {
    const relay = String(relayUrl).trim();
    if (compatible.has(relay)) return { status: 'compatible', reason: 'cached' };
    const verdict = await check(relay);
    if (verdict?.status === 'compatible') compatible.add(relay);
    return verdict;
  };
}

export function tabStripOverflow(scrollLeft, clientWidth, scrollWidth) {
  if (scrollWidth > clientWidth + OVERFLOW_TOLERANCE_PX) {
    return {
      overflow: true,
      canScrollLeft: scrollLeft > OVERFLOW_TOLERANCE_PX,
      canScrollRight: scrollLeft + clientWidth < scrollWidth - OVERFLOW_TOLERANCE_PX,
    };
  }
  return { overflow: false, canScrollLeft: false, canScrollRight: false };
}

export function acceptsRelayRevision(tabRevision, eventRevision, tabExited) {
  return !tabExited && eventRevision > tabRevision;
}

export function projectRowMenuItems(path, copy, fill) {
  return [
    { labelKey: 'copy', run: () => copy(path) },
    { labelKey: 'proj_fill_path', run: () => fill(path) },
  ];
}

export function afterOverlayClosed(overlayId, action) {
  if (overlayId !== PAIRING_OVERLAY) return false;
  action();
  return true;
}

export function runInOrder(first, second) {
  first();
  second();
}

export function textAfterPrefix(prefix, text) {
  return text.startsWith(prefix) ? text.slice(prefix.length) : '';
}

const utf8 = new TextEncoder();

function utf8Length(codePoint) {
  if (codePoint < 0x80) return 1;
  if (codePoint < 0x800) return 2;
  if (codePoint < 0x10000) return 3;
  return 4;
}

// The longest prefix of whole code points whose UTF-8 form fits the budget. Cutting by code point
// keeps the result a prefix of the input even when it holds a lone surrogate (3 bytes, as
// TextEncoder writes U+FFFD for it).
export function truncateUtf8(text, maxBytes) {
  if (utf8.encode(text).length <= maxBytes) return text;
  const budget = Math.max(0, maxBytes);
  let used = 0;
  let end = 0;
  for (const character of text) {
    const size = utf8Length(character.codePointAt(0));
    if (used + size > budget) break;
    used += size;
    end += character.length;
  }
  return text.slice(0, end);
}
