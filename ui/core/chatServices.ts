// Hands the chat its UI services: toasts, sound cues and desktop notifications.
import { setChatUiServices } from "../chat/uiServices";
import { toasts } from "./toasts.svelte";
import { playCue } from "./sounds";
import { notify } from "./notify";

export function wireChatServices(): void {
  setChatUiServices({
    error: (text) => void toasts.error(text),
    info: (text) => void toasts.info(text),
    playCue: (name) => playCue(name),
    notify: (title, body) => void notify(title, body),
  });
}
