// The shell's autostart service: the program starts hidden in the tray when the user signs in.
import { invoke } from "../../core/host";

export async function autostartEnabled(): Promise<boolean> {
  return (await invoke<boolean>("autostart:is_enabled")) === true;
}

export async function setAutostart(enabled: boolean): Promise<void> {
  await invoke(enabled ? "autostart:enable" : "autostart:disable");
}
