// Where the long-lived refresh token is kept: the host's credential store inside the desktop host,
// the browser's session storage outside it (gone when the browser session ends).
import { invoke, isHost } from "./host";
import { DEV_REFRESH_KEY } from "./settings";
import { readStorage, removeStorage, writeStorage } from "./storage";

/** The stored token, or null when there is none or the store cannot be read. */
export async function loadRefreshToken(): Promise<string | null> {
  if (!isHost) return readStorage(DEV_REFRESH_KEY, "session") || null;
  try {
    const token = await invoke<string | null>("session_load");
    return typeof token === "string" && token ? token : null;
  } catch (err) {
    console.warn("refresh token could not be loaded:", err);
    return null;
  }
}

/** Stores the token; a failure only costs the restore at the next start, so it is logged, not raised. */
export async function saveRefreshToken(token: string): Promise<void> {
  if (!isHost) {
    writeStorage(DEV_REFRESH_KEY, token, "session");
    return;
  }
  try {
    await invoke("session_save", { refreshToken: token });
  } catch (err) {
    console.warn("refresh token could not be stored:", err);
  }
}

/** Removes the stored token; false when the store refused, so the token is still there. */
export async function clearRefreshToken(): Promise<boolean> {
  if (!isHost) return removeStorage(DEV_REFRESH_KEY, "session");
  try {
    await invoke("session_clear");
    return true;
  } catch (err) {
    console.warn("refresh token could not be cleared:", err);
    return false;
  }
}
