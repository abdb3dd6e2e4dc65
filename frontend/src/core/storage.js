// The page's local storage, where reading or writing may fail (storage off, quota): a failed
// read is a missing value, a failed write is logged.

// "1" while closing the window hides it to the tray; read by the settings and at each close request.
export const TRAY_KEY = 'quillmox.minimizeToTray';
export function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (error) {
    console.error(`could not store ${key}:`, error);
  }
}
