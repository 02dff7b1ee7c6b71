// Opens an address from a message: the system browser inside the desktop host, a new window outside.
import { invoke, isHost } from "../core/host";

export function openLink(url: string): void {
  if (!/^https?:\/\//i.test(url)) return;
  if (isHost) {
    invoke("opener:open_url", { url }).catch((err: unknown) => console.warn("link could not be opened:", err));
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}
