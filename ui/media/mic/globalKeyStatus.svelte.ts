// Whether this desktop gives the host a system-wide push-to-talk key. Set by the last registration:
// where the desktop offers none (a Wayland desktop without the portal's shortcuts, or one that refused
// the key), the key works inside the program's own window only, and the voice settings say so.
export const globalKeyStatus = $state({ unavailable: false });

/** The host's error code of a desktop without global shortcuts. */
export const SHORTCUTS_UNAVAILABLE = "GLOBAL_SHORTCUTS_UNAVAILABLE";

/** The voice settings' note while the key works only inside the window. */
export const GLOBAL_KEY_UNAVAILABLE_TEXT =
  "Этот рабочий стол не даёт программам глобальные клавиши: клавиша рации работает, только пока окно программы активно.";
