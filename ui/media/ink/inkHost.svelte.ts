// inkHost: on the sharer's machine inside the desktop host, mirrors the live strokes of the local
// user's shares to the host's overlays while the ink animation runs; hides them all when it stops.
// Driven by timers (see mirrorLoop.ts), so it works while the window is hidden.
import { invoke, isHost } from "../../core/host";
import { roomController } from "../room/roomController.svelte";
import { ink } from "./ink.svelte";
import { InkHostMirror, type LocalSource } from "./hostMirror";
import { MirrorLoop } from "./mirrorLoop";

function localSources(): LocalSource[] {
  return roomController.screens.flatMap((e) => (e.local && e.monitorId !== undefined ? [{ sourceId: e.monitorId, streamKey: e.key }] : []));
}

let started = false;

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
  $effect.root(() => {
    $effect(() => {
      if (ink.ticking) loop.start();
      else loop.stop();
    });
  });
}

export const inkHost = { start };
