// What one view asks of another, without importing it: each action is provided once, by the view
// that owns it, when that view is wired (`provide({ openSettings })`), and called through the
// export of the same name here. Calling an action that no view has provided yet is an error, as
// is providing a name that is not exported here or providing one twice.
const provided = new Map();
const known = new Set();

function action(name) {
  known.add(name);
  return (...args) => {
    const provider = provided.get(name);
    if (!provider) throw new Error(`no view provides ${name}`);
    return provider(...args);
  };
}

export function provide(actions) {
  for (const [name, provider] of Object.entries(actions)) {
    if (!known.has(name)) throw new Error(`unknown action ${name}`);
    if (provided.has(name)) throw new Error(`action ${name} is provided twice`);
    provided.set(name, provider);
  }
}

// The session tabs.
export const launchSession = action('launchSession');
export const reopenTab = action('reopenTab');
export const closeTab = action('closeTab');
export const selectTab = action('selectTab');
export const checkTabLimit = action('checkTabLimit');
export const liveTabCount = action('liveTabCount');
export const toggleSplitView = action('toggleSplitView');
// The pairing view.
export const showPairing = action('showPairing');
export const renderPairing = action('renderPairing');
export const showPairingFailure = action('showPairingFailure');
export const showIncompatibleRelay = action('showIncompatibleRelay');
export const startPairingCountdown = action('startPairingCountdown');
// The dialogs.
export const openNewSession = action('openNewSession');
export const openSettings = action('openSettings');
export const openAbout = action('openAbout');
export const openGuide = action('openGuide');
export const openDiagnostics = action('openDiagnostics');
export const openPairedDevices = action('openPairedDevices');
export const openShortcutList = action('openShortcutList');
