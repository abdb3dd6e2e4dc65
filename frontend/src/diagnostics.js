// Diagnostics. Closing the overlays stops the log refresh; nothing runs it until the overlay is built.
export function stopLogTail() {}
