// The pairing view. The overlays and the tabs call these; they do nothing until the view is built.
export function stopPairingCountdown() {}

export function startPairingCountdown() {}

export function showPairing() {}

export function showPairingFailure() {}

export function setPairingView() {}

export function renderPairing() {}

export { focusActiveTerminal } from './terminal_view.js';
