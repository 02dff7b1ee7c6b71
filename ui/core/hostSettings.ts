// Sends the stored window preferences to the desktop host; outside it there is nothing to send.
// Failures are not shown: the window keeps its previous behaviour.
import { invoke, isHost } from "./host";

export function sendCloseToTray(enabled: boolean): void {
  if (isHost) invoke("set_close_to_tray", { enabled }).catch(() => {});
}

export function sendCaptureProtection(enabled: boolean): void {
  if (isHost) invoke("set_capture_protection", { enabled }).catch(() => {});
}
