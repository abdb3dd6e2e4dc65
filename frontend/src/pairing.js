// The pairing view. The overlay rules call these; they do nothing until the view is built.
export function stopPairingCountdown() {}

export function focusActiveTerminal() {}
