// Push-to-talk inside a plain browser page: key-down events whose shortcut text equals the key mean
// down, key-up of its last physical key means up. Returns the function that removes both listeners.
import { shortcutFromEvent } from "../../core/settings";

export function registerPushToTalk(key: string, onChange: (down: boolean) => void): () => void {
  const last = key.split("+").pop() ?? key;
  const down = (e: KeyboardEvent): void => {
    if (shortcutFromEvent(e) === key) onChange(true);
  };
  const up = (e: KeyboardEvent): void => {
    if (e.code === last) onChange(false);
  };
  window.addEventListener("keydown", down);
  window.addEventListener("keyup", up);
  return () => {
    window.removeEventListener("keydown", down);
    window.removeEventListener("keyup", up);
  };
}
