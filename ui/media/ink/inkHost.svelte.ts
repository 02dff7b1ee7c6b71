// inkHost: on the sharer's machine inside the desktop host, mirrors the live strokes of the local
// user's shares to the host's overlays while the ink animation runs; hides them all when it stops.
import { invoke, isHost } from "../../core/host";
import { roomController } from "../room/roomController.svelte";
import { ink } from "./ink.svelte";
import { InkHostMirror, type LocalSource } from "./hostMirror";

function localSources(): LocalSource[] {
  return roomController.screens.flatMap((e) => (e.local && e.monitorId !== undefined ? [{ sourceId: e.monitorId, streamKey: e.key }] : []));
}

let started = false;

function start(): void {
  if (started || !isHost) return;
  started = true;
  const mirror = new InkHostMirror((command, args) => invoke(command, args), localSources, (key, now) => ink.strokesFor(key, now));
  let generation = 0;
  $effect.root(() => {
    $effect(() => {
      const gen = ++generation;
      if (!ink.ticking) {
        mirror.hideAll();
        return;
      }
      const frame = (): void => {
        if (gen !== generation) return;
        const now = performance.now();
        if (!ink.shouldAnimate(now)) {
          mirror.hideAll();
          ink.animationSettled();
          return;
        }
        mirror.tick(now);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
  });
}

export const inkHost = { start };
