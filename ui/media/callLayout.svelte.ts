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

  toggleStrip(): void {
    this.setStripCollapsed(!this.stripCollapsed);
  }

  /** Marks the stage full screen, then (one frame later) asks the browser; a refusal takes it back. */
  enterFullscreen(): void {
    this.fullscreen = true;
    requestAnimationFrame(() => {
      const root = document.querySelector<HTMLElement & { webkitRequestFullscreen?: () => Promise<void> | void }>("[data-call-root]");
      const request = root?.requestFullscreen?.bind(root) ?? root?.webkitRequestFullscreen?.bind(root);
      if (!request) {
        this.fullscreen = false;
        return;
      }
      try {
        void Promise.resolve(request()).catch(() => {
          this.fullscreen = false;
        });
      } catch {
        this.fullscreen = false;
      }
    });
  }

  toggleFullscreen(): void {
    if (this.fullscreen) this.exitFullscreen();
    else this.enterFullscreen();
  }

  exitFullscreen(): void {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
    this.fullscreen = false;
  }
}

export const callLayout = new CallLayout();
