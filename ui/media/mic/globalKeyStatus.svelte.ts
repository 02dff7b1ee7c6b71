// Whether this desktop gives the host a system-wide push-to-talk key. Where it gives none (a Wayland
// desktop without the portal's shortcuts, or one that refused the key), the key works inside the
// program's own window only, and the voice settings say so. Known from the host when the voice
// settings open, and from every registration.
import { invoke, isHost } from "../../core/host";

export const globalKeyStatus = $state({ unavailable: false });

/** The host's error code of a desktop without global shortcuts. */
export const SHORTCUTS_UNAVAILABLE = "GLOBAL_SHORTCUTS_UNAVAILABLE";

/** The voice settings' note while the key works only inside the window. */
export const GLOBAL_KEY_UNAVAILABLE_TEXT =
  "Этот рабочий стол не даёт программам глобальные клавиши: клавиша рации работает, только пока окно программы активно.";

/** Asks the host whether this desktop gives global keys. */
export async function refreshGlobalKeyStatus(): Promise<void> {
  if (!isHost) return;
  try {
    const available = await invoke<unknown>("global_shortcut:available");
    if (typeof available === "boolean") globalKeyStatus.unavailable = !available;
  } catch {
    // Nothing known: the next registration tells.
  }
}
