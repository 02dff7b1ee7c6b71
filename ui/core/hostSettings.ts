// Sends the stored window preferences to the desktop host; outside it there is nothing to send.
// Failures are not shown: the window keeps its previous behaviour.
import { invoke, isHost, listen, type Unlisten } from "./host";

export function sendCloseToTray(enabled: boolean): void {
  if (isHost) invoke("set_close_to_tray", { enabled }).catch(() => {});
}

export function sendCaptureProtection(enabled: boolean): void {
  if (isHost) invoke("set_capture_protection", { enabled }).catch(() => {});
}

// Whether the desktop shows a system tray, now and whenever that changes (a panel started or ended).
// Outside the host there is no tray to speak of: `onChange` is never called.
export const TRAY_CHANGED = "tray://changed";

export async function trayAvailable(): Promise<boolean> {
  if (!isHost) return false;
  const status = await invoke<{ available: boolean }>("tray_status");
  return status.available === true;
}

export function followTray(onChange: (available: boolean) => void): Promise<Unlisten> {
  if (!isHost) return Promise.resolve(() => {});
  return listen<{ available: boolean }>(TRAY_CHANGED, (p) => onChange(p.available === true));
}

// The hint of the close-to-tray row: why it does nothing when the desktop has no tray.
export function closeToTrayHint(trayShown: boolean): string {
  return trayShown ? "Крестик сворачивает, звонок не обрывается" : "Недоступно: в системе нет трея, крестик закрывает программу";
}
