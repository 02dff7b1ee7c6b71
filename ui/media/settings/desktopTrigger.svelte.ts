// The key the desktop says triggers push-to-talk, where the desktop chooses it (the portal's global
// shortcuts on Wayland may let the user pick another key than the settings' one, then or later in the
// desktop's own settings). The voice settings show it: asked of the host when they open, and told by
// the host whenever the desktop binds the key or changes its trigger.
import { invoke, isHost, listen, type Unlisten } from "../../core/host";

export const GLOBAL_SHORTCUT_TRIGGER_EVENT = "global-shortcut://trigger";

export interface DesktopTrigger {
  shortcut: string;
  trigger: string | null;
}

export const desktopTrigger = $state<DesktopTrigger>({ shortcut: "", trigger: null });

function isTriggerEvent(payload: unknown): payload is { shortcut: string; trigger: string } {
  if (typeof payload !== "object" || payload === null) return false;
  const p = payload as Record<string, unknown>;
  return typeof p.shortcut === "string" && typeof p.trigger === "string";
}

/** Asks the host what the desktop says triggers `shortcut` (nothing where the desktop does not choose). */
export async function refreshDesktopTrigger(shortcut: string): Promise<void> {
  if (!isHost) return;
  try {
    const trigger = await invoke<unknown>("global_shortcut:trigger", { shortcut });
    desktopTrigger.shortcut = shortcut;
    desktopTrigger.trigger = typeof trigger === "string" && trigger.trim() ? trigger.trim() : null;
  } catch {
    // An older host: nothing known.
  }
}

/** Follows what the desktop tells of the triggers until the returned function is called. */
export function watchDesktopTrigger(): Promise<Unlisten> {
  return listen<unknown>(GLOBAL_SHORTCUT_TRIGGER_EVENT, (payload) => {
    if (!isTriggerEvent(payload)) return;
    desktopTrigger.shortcut = payload.shortcut;
    desktopTrigger.trigger = payload.trigger.trim() || null;
  });
}

/** The voice settings' note on the key: the desktop's trigger for the settings' key, when it tells one. */
export function desktopTriggerText(key: string, known: DesktopTrigger): string | null {
  if (known.shortcut !== key || !known.trigger) return null;
  return `Рабочий стол назначил рации клавишу ${known.trigger}`;
}
