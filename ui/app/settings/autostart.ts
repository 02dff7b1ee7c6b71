// The shell's autostart service: the program starts hidden in the tray when the user signs in.
import { invoke as hostInvoke } from "../../core/host";

type Invoke = (command: string) => Promise<unknown>;

const CHANGE_FAILED = "Не удалось изменить автозапуск";

export async function autostartEnabled(invoke: Invoke = hostInvoke): Promise<boolean> {
  return (await invoke("autostart:is_enabled")) === true;
}

/**
 * The switch's change: asks the service, then stores the choice. Answers the state to show: the new
 * one, or on failure (said with `error`) the one it had.
 */
export async function changeAutostart(
  enabled: boolean,
  deps: { invoke?: Invoke; store(enabled: boolean): void; error(text: string): void },
): Promise<boolean> {
  const invoke = deps.invoke ?? hostInvoke;
  try {
    await invoke(enabled ? "autostart:enable" : "autostart:disable");
  } catch {
    deps.error(CHANGE_FAILED);
    return !enabled;
  }
  deps.store(enabled);
  return enabled;
}
