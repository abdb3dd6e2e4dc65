// Pure rules of the window's keys and its close request: the rows of the shortcut list, which
// page action a key press asks for, and what a close request does.

// Key labels as shown; "1…9" holds the one ellipsis character, and the split row ends in one
// backslash.
export const shortcutRows = Object.freeze([
  ['Ctrl + T', 'sc_new'],
  ['Ctrl + W', 'sc_close'],
  ['Ctrl + 1…9', 'sc_switch'],
  ['Ctrl + \\', 'sc_split'],
  ['Ctrl + ,', 'sc_settings'],
  ['Ctrl + /', 'sc_shortcuts'],
  ['Ctrl + G', 'sc_mode'],
  ['Esc', 'sc_esc'],
]);

const CTRL_ACTIONS = [
  ['t', 'newSession'],
  ['w', 'closeTab'],
  [',', 'settings'],
  ['\\', 'toggleSplit'],
  ['/', 'shortcutList'],
];

// {action, preventDefault, index?} for a key press, or null. The key value is compared exactly,
// so Shift or Caps Lock turning "t" into "T" matches nothing; Meta counts as Ctrl.
export function matchShortcut({ key, ctrlKey, metaKey }, tabCount) {
  const ctrl = Boolean(ctrlKey || metaKey);
  if (ctrl) {
    const found = CTRL_ACTIONS.find(([value]) => value === key);
    if (found) return { action: found[1], preventDefault: true };
  }
  if (key === 'Escape') return { action: 'escape', preventDefault: false };
  if (ctrl && /^[1-9]$/.test(key)) {
    const index = Number(key) - 1;
    if (index < tabCount) return { action: 'selectTab', index, preventDefault: true };
  }
  return null;
}

export const TRAY_ON = '1';

// 'hide' with the tray preference exactly "1", else 'ask' while anything runs, else 'close'.
export function closeRequestAction(trayPreference, liveTabs, runningTerminals) {
  if (trayPreference === TRAY_ON) return 'hide';
  return liveTabs + runningTerminals > 0 ? 'ask' : 'close';
}
