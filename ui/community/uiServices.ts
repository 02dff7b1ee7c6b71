// The shared UI services the chat uses (toasts, sound cues, desktop notifications, window focus),
// gathered in one place so the chat's logic reaches them by one small interface.

export interface ChatUiServices {
  error(text: string): void;
  info(text: string): void;
  playCue(name: "message"): void;
  notify(title: string, body: string): void;
}

let services: ChatUiServices = {
  error: (t) => console.error(t),
  info: (t) => console.info(t),
  playCue: () => {},
  notify: () => {},
};

export function setChatUiServices(s: ChatUiServices): void {
  services = s;
}

export const ui: ChatUiServices = {
  error: (t) => services.error(t),
  info: (t) => services.info(t),
  playCue: (n) => services.playCue(n),
  notify: (title, body) => services.notify(title, body),
};

export function windowFocused(): boolean {
  return typeof document !== "undefined" && document.hasFocus();
}
