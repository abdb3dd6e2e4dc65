// Diagnostics and paired devices. Closing the overlays stops the log refresh; until those views
// are built, opening them shows the overlays as they are.
import { openOverlay } from './overlays.js';

export function stopLogTail() {}

export function openDiagnostics() {
  openOverlay('ov-diag');
}

export function openPairedDevices() {
  openOverlay('ov-devices');
}
