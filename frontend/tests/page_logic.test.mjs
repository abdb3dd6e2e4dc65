import assert from 'node:assert/strict';
import { test } from 'node:test';

import { tooltipPosition } from '../src/views/tooltips.js';

const storage = new Map();
globalThis.localStorage = {
  getItem: (k) => (storage.has(k) ? storage.get(k) : null),
  setItem: (k, v) => storage.set(k, String(v)),
};
const { terminalFontSize, terminalPalette, themes } = await import('../src/core/theme.js');

test('tooltip placement', () => {
  const viewport = { width: 1000, height: 700 };
  const popup = { width: 200, height: 50 };
  const anchor = (left, top) => ({ left, top, width: 15, height: 15, bottom: top + 15 });
  const cases = [
    ['centred below', anchor(400, 100), { left: 307.5, top: 123 }],
    ['left edge', anchor(2, 100), { left: 8, top: 123 }],
    ['right edge', anchor(990, 100), { left: 792, top: 123 }],
    ['flipped above at the bottom', anchor(400, 640), { left: 307.5, top: 582 }],
    ['bottom fits exactly', anchor(400, 619), { left: 307.5, top: 642 }],
    ['bottom right corner', anchor(990, 690), { left: 792, top: 632 }],
  ];
  for (const [name, a, expected] of cases)
    assert.deepEqual(tooltipPosition(a, popup, viewport), expected, name);
});

test('terminal font size: a positive finite stored number, else 14', () => {
  const cases = [
    [null, 14],
    ['', 14],
    ['abc', 14],
    ['0', 14],
    ['-3', 14],
    ['Infinity', 14],
    ['16', 16],
    ['15', 15],
    ['12.5', 12.5],
  ];
  for (const [stored, size] of cases) {
    if (stored === null) storage.delete('quillmox.fontSize');
    else storage.set('quillmox.fontSize', stored);
    assert.equal(terminalFontSize(), size, String(stored));
  }
});

test('themes and the terminal palette', () => {
  assert.deepEqual(Object.keys(themes.dark), [
    '--bg',
    '--panel',
    '--panel2',
    '--border',
    '--text',
    '--dim',
    '--topbar',
  ]);
  assert.deepEqual(Object.keys(themes.light), Object.keys(themes.dark));
  assert.equal(Object.keys(terminalPalette()).length, 12);
  assert.equal(terminalPalette().red, '#f94d3a');
});
