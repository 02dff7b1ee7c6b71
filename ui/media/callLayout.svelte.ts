// Layout state of the call stage: full screen, the source picker and the collapsed strip.
import { readStripCollapsed, writeStripCollapsed } from "../core/settingsStore.svelte";

class CallLayout {
  /** The call stage fills the screen (the element in full screen carries `data-call-root`). */
  fullscreen = $state(false);
  pickerOpen = $state(false);
  stripCollapsed = $state(readStripCollapsed());

  setStripCollapsed(collapsed: boolean): void {
    this.stripCollapsed = collapsed;
    writeStripCollapsed(collapsed);
  }

  /** Follows the document's full-screen element; returns the function that stops following. */
  trackFullscreen(): () => void {
    const update = (): void => {
      const el = document.fullscreenElement;
      this.fullscreen = !!el && el.hasAttribute("data-call-root");
    };
    document.addEventListener("fullscreenchange", update);
    update();
    return () => document.removeEventListener("fullscreenchange", update);
  }

  exitFullscreen(): void {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    this.fullscreen = false;
  }
}

export const callLayout = new CallLayout();
