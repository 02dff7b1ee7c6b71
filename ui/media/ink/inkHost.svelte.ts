// inkHost: on the sharer's machine inside the desktop host, mirrors the live strokes of the local
// user's shares to the host's overlays while the ink animation runs; hides them all when it stops.
// Driven by timers (see mirrorLoop.ts), so it works while the window is hidden.
import { untrack } from "svelte";
import { invoke, isHost } from "../../core/host";
import { roomController } from "../room/roomController.svelte";
import { ink } from "./ink.svelte";
import { InkHostMirror, type LocalSource } from "./hostMirror";
import { MirrorLoop } from "./mirrorLoop";
import { inkDesktop } from "./inkSupport.svelte";
import { FULL_INK_SUPPORT, inkInPicture, inkUnavailable, parseInkSupport, type InkSupport } from "./support";

function localSources(): LocalSource[] {
  return roomController.screens.flatMap((e) => (e.local && e.monitorId !== undefined ? [{ sourceId: e.monitorId, streamKey: e.key }] : []));
}

let started = false;
let support = $state<InkSupport>(FULL_INK_SUPPORT);

function start(): void {
  if (started || !isHost) return;
  started = true;
  const mirror = new InkHostMirror((command, args) => invoke(command, args), localSources, (key, now) => ink.strokesFor(key, now));
  const loop = new MirrorLoop({
    now: () => performance.now(),
    shouldAnimate: (now) => ink.shouldAnimate(now),
    tick: (now) => mirror.tick(now),
    settle: () => ink.animationSettled(),
    hideAll: () => mirror.hideAll(),
  });
  void invoke("ink_support").then(
    (answer) => (support = parseInkSupport(answer)),
    () => undefined, // a host without the command shows everything
  );
  $effect.root(() => {
    $effect(() => {
      if (ink.ticking) loop.start();
      else loop.stop();
    });
    // What the desktop can show follows what is shared; the others learn it at once.
    $effect(() => {
      const sources = localSources().map((s) => s.sourceId);
      const unavailable = inkUnavailable(support, sources, roomController.shares.unplaced);
      const inPicture = inkInPicture(support, sources);
      if (unavailable === untrack(() => inkDesktop.unavailable) && inPicture === untrack(() => inkDesktop.inPicture)) return;
      inkDesktop.unavailable = unavailable;
      inkDesktop.inPicture = inPicture;
      untrack(() => roomController.drawingChanged());
    });
  });
}

export const inkHost = { start };
