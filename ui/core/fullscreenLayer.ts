// Page-wide layers (context menu, confirmation, toasts) are drawn only when they sit inside the
// document's full-screen element while one exists. `followFullscreen` moves a layer's host element into
// the full-screen element on every full-screen change and puts it back where it was afterwards.

/** Elements whose children are never drawn: a layer cannot live inside them. */
const REPLACED = new Set(["VIDEO", "AUDIO", "CANVAS", "IMG", "IFRAME", "OBJECT", "EMBED", "INPUT", "TEXTAREA", "SELECT"]);

/** Where a layer belongs: inside the full-screen element when it can hold one, else at home (null). */
export function layerParent(fullscreen: Element | null): Element | null {
  if (!fullscreen || REPLACED.has(fullscreen.tagName.toUpperCase())) return null;
  return fullscreen;
}

/** Svelte action: keeps `node` inside the current full-screen element, else in its original place. */
export function followFullscreen(node: HTMLElement): { destroy(): void } {
  const home = node.parentNode;
  const next = node.nextSibling;
  const goHome = (): void => {
    if (!home || node.parentNode === home) return;
    home.insertBefore(node, next && next.parentNode === home ? next : null);
  };
  const follow = (): void => {
    const target = layerParent(document.fullscreenElement);
    if (target) {
      if (node.parentNode !== target) target.appendChild(node);
    } else goHome();
  };
  document.addEventListener("fullscreenchange", follow);
  follow();
  return {
    destroy() {
      document.removeEventListener("fullscreenchange", follow);
      goHome();
    },
  };
}
