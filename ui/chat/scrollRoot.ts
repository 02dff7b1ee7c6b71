// The message list's scroll container, shared with the tiles inside it so they can tell when they
// come near the visible part of the list.
import { getContext, setContext } from "svelte";

const KEY = Symbol("chat-scroll-root");

export function provideScrollRoot(get: () => HTMLElement | null): void {
  setContext(KEY, get);
}

export function scrollRoot(): HTMLElement | null {
  const get = getContext<(() => HTMLElement | null) | undefined>(KEY);
  return get ? get() : null;
}

/** Calls `onChange(true)` when the element comes within `margin` px of the root's visible part. */
export function observeNear(el: Element, root: HTMLElement | null, margin: number, onChange: (near: boolean) => void): () => void {
  if (typeof IntersectionObserver === "undefined") {
    onChange(true);
    return () => {};
  }
  const io = new IntersectionObserver((entries) => {
    for (const e of entries) onChange(e.isIntersecting);
  }, { root, rootMargin: `${margin}px 0px ${margin}px 0px` });
  io.observe(el);
  return () => io.disconnect();
}
