// The window's key matcher, the shortcut rows and the close-request decision.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { closeRequestAction, matchShortcut, shortcutRows } from '../src/rules/shortcut_rules.js';

test('the shortcut matcher: (key, ctrl, meta, shift, tabs) gives the action and whether the default is prevented', () => {
  const cases = [
    // key, ctrl, meta, shift, tabs, action, preventDefault
    ['t', true, false, false, 0, 'newSession', true],
    ['T', true, false, false, 0, null, false], // Caps Lock
    ['T', true, false, true, 0, null, false], // Ctrl+Shift+T
    ['t', false, true, false, 0, 'newSession', true], // Meta counts as Ctrl
    ['t', false, false, false, 0, null, false],
    ['w', true, false, false, 0, 'closeTab', true],
    [',', true, false, false, 0, 'settings', true],
    ['\\', true, false, false, 0, 'toggleSplit', true],
    ['/', true, false, false, 0, 'shortcutList', true],
    ['Escape', false, false, false, 0, 'escape', false],
    ['Escape', true, true, true, 3, 'escape', false], // with modifiers
    ['3', true, false, false, 3, 'selectTab', true],
    ['4', true, false, false, 3, null, false], // no fourth tab: the default stays
    ['9', false, true, false, 9, 'selectTab', true],
    ['0', true, false, false, 9, null, false],
    ['1', false, false, false, 3, null, false],
    ['g', true, false, false, 3, null, false],
    ['Tab', true, false, false, 3, null, false],
    ['F5', false, false, false, 3, null, false],
  ];
  for (const [key, ctrlKey, metaKey, shiftKey, tabs, action, preventDefault] of cases) {
    const match = matchShortcut({ key, ctrlKey, metaKey, shiftKey }, tabs);
    const label = `${ctrlKey ? 'Ctrl+' : ''}${metaKey ? 'Meta+' : ''}${shiftKey ? 'Shift+' : ''}${key} with ${tabs} tabs`;
    assert.equal(match?.action ?? null, action, label);
    assert.equal(match?.preventDefault ?? false, preventDefault, label);
  }
  assert.equal(matchShortcut({ key: '3', ctrlKey: true }, 3).index, 2);
});

test('the shortcut rows, as shown', () => {
  assert.deepEqual(
    shortcutRows.map(([keys]) => keys),
    [
      'Ctrl + T',
      'Ctrl + W',
      'Ctrl + 1\u20269',
      'Ctrl + \\',
      'Ctrl + ,',
      'Ctrl + /',
      'Ctrl + G',
      'Esc',
    ],
  );
  assert.equal(shortcutRows[3][0].length, 8, 'one backslash at the end');
  assert.deepEqual(
    shortcutRows.map(([, key]) => key),
    [
      'sc_new',
      'sc_close',
      'sc_switch',
      'sc_split',
      'sc_settings',
      'sc_shortcuts',
      'sc_mode',
      'sc_esc',
    ],
  );
});

test('the close request: hide with "1" only, ask while anything runs, else close', () => {
  const cases = [
    ['1', 0, 0, 'hide'],
    ['1', 3, 1, 'hide'],
    ['0', 0, 0, 'close'],
    [null, 0, 0, 'close'],
    ['true', 0, 0, 'close'],
    [' 1', 1, 0, 'ask'],
    [null, 1, 0, 'ask'],
    [null, 0, 1, 'ask'], // only a launching project terminal
  ];
  for (const [tray, tabs, terminals, action] of cases) {
    assert.equal(closeRequestAction(tray, tabs, terminals), action, `${tray} ${tabs} ${terminals}`);
  }
});
