// Copies a code or a password and says how it went: "Скопировано" or "Не удалось скопировать".
import { toasts } from "../core/toasts.svelte";

function copyThroughSelection(text: string): boolean {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    return document.execCommand("copy");
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

export async function copyWithToast(text: string): Promise<void> {
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch {
    // the web view may refuse the asynchronous clipboard: try the selection way
    copied = copyThroughSelection(text);
  }
  if (copied) toasts.success("Скопировано");
  else toasts.error("Не удалось скопировать");
}
