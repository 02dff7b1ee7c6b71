// Push-to-talk registration. Inside the desktop host the key is a system-wide shortcut of the host's
// global-shortcut service, so it works while another program (a game) has the focus; in a plain browser
// it follows this window's key events, and so it does inside the host where the desktop offers no
// global shortcuts (told in `globalKeyStatus`). Either way the callback gets true on press, false on
// release, and the returned function releases the key.
import { invoke, isHost, listen } from "../../core/host";
import { SHORTCUTS_UNAVAILABLE, globalKeyStatus } from "./globalKeyStatus.svelte";
import { shortcutFromEvent, type ShortcutKeyEvent } from "../../core/settings";
import { parsePttKey, pttKeyCode } from "./pttKeys";

export type PttRelease = () => void;
export type PttCallback = (down: boolean) => void;

/** Host event of a registered shortcut, delivered only to the window that registered it. */
export const GLOBAL_SHORTCUT_EVENT = "global-shortcut://event";

export interface GlobalShortcutEvent {
  shortcut: string;
  state: string;
}

function isShortcutEvent(payload: unknown): payload is GlobalShortcutEvent {
  if (typeof payload !== "object" || payload === null) return false;
  const p = payload as Record<string, unknown>;
  return typeof p.shortcut === "string" && typeof p.state === "string";
}

/** The error toast of a key that could not be registered. */
export function pttRegistrationFailedText(keyText: string): string {
  return `Не удалось занять клавишу «${keyText}». Выберите другую в настройках.`;
}

/** Registers the key; rejects (with the host's reason) when it cannot be taken. */
export async function registerPushToTalk(keyText: string, onChange: PttCallback): Promise<PttRelease> {
  parsePttKey(keyText);
  return isHost ? registerGlobal(keyText, onChange) : registerInWindow(keyText, onChange, window);
}

async function registerGlobal(keyText: string, onChange: PttCallback): Promise<PttRelease> {
  const unlisten = await listen<unknown>(GLOBAL_SHORTCUT_EVENT, (payload) => {
    if (!isShortcutEvent(payload) || payload.shortcut !== keyText) return;
    onChange(payload.state === "Pressed");
  });
  try {
    await invoke("global_shortcut:register", { shortcut: keyText });
  } catch (e) {
    unlisten();
    const error = e instanceof Error ? e : new Error(String(e));
    if (!error.message.includes(SHORTCUTS_UNAVAILABLE)) throw error;
    globalKeyStatus.unavailable = true;
    return registerInWindow(keyText, onChange, window);
  }
  globalKeyStatus.unavailable = false;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    unlisten();
    invoke("global_shortcut:unregister", { shortcut: keyText }).catch(() => {});
  };
}

function isKeyEvent(e: Event): e is Event & ShortcutKeyEvent {
  const k = e as Partial<ShortcutKeyEvent>;
  return typeof k.code === "string" && typeof k.ctrlKey === "boolean";
}

/** The browser fallback: key-down with the same key text means down, key-up of its code means up. */
export function registerInWindow(keyText: string, onChange: PttCallback, target: EventTarget): PttRelease {
  const code = pttKeyCode(keyText);
  const onDown = (e: Event) => {
    if (isKeyEvent(e) && shortcutFromEvent(e) === keyText) onChange(true);
  };
  const onUp = (e: Event) => {
    if (isKeyEvent(e) && e.code === code) onChange(false);
  };
  target.addEventListener("keydown", onDown);
  target.addEventListener("keyup", onUp);
  return () => {
    target.removeEventListener("keydown", onDown);
    target.removeEventListener("keyup", onUp);
  };
}
