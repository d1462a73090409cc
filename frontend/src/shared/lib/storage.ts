// The page's local storage. A failed read counts as absent; a failed write is dropped unless the
// caller asks to hear of it (the browser preview's language choice reports it).

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string, options?: { strict?: boolean }) {
  try {
    window.localStorage.setItem(key, value);
  } catch (failure) {
    if (options?.strict) throw failure;
  }
}

export function removeStorage(key: string, options?: { strict?: boolean }) {
  try {
    window.localStorage.removeItem(key);
  } catch (failure) {
    if (options?.strict) throw failure;
  }
}
