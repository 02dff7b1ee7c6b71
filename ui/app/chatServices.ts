// Hands the chat its UI services: toasts, sound cues and desktop notifications.
import { setChatUiServices } from "../community/uiServices";
import { toasts } from "../core/toasts.svelte";
import { playCue } from "../core/sounds";
import { notify } from "../core/notify";

export function wireChatServices(): void {
  setChatUiServices({
    error: (text) => void toasts.error(text),
    info: (text) => void toasts.info(text),
    playCue: (name) => playCue(name),
    notify: (title, body) => void notify(title, body),
  });
}
