// Web storage access that never throws: storage that cannot be read gives null, a failed write is ignored.

type Area = "local" | "session";

function area(which: Area): Storage | null {
  try {
    return which === "local" ? globalThis.localStorage ?? null : globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function readStorage(key: string, which: Area = "local"): string | null {
  try {
    return area(which)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a value; returns false when the write failed (callers may ignore it). */
export function writeStorage(key: string, value: string, which: Area = "local"): boolean {
  try {
    const s = area(which);
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

/** Removes a value; false when the storage refused (nothing stored in unreachable storage counts as removed). */
export function removeStorage(key: string, which: Area = "local"): boolean {
  try {
    area(which)?.removeItem(key);
    return true;
  } catch {
    return false;
  }
}
