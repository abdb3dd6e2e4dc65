// The page's local storage, where reading or writing may fail (storage off, quota): a failed
// read is a missing value, a failed write is logged.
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
