// The main window's ink controller, wired to the call: the room's data messages, its stream lists and
// participants, the local settings, and the view sync that disarms or resets when the call changes.
import { untrack } from "svelte";
import { authSession } from "../../core/authSession.svelte";
import { settingsStore } from "../../core/settingsStore.svelte";
import { toasts } from "../../core/toasts.svelte";
import { roomController } from "../room/roomController.svelte";
import { popouts } from "../popout/popouts.svelte";
import { InkController } from "./inkController.svelte";
import { inkDesktop } from "./inkSupport.svelte";
import type { ArmView } from "./permission";
import type { ShownStroke } from "./strokeStore";
import { layerStrokes } from "./support";
import { INK_TOPIC } from "./wire";

function ownIdentity(): string {
  return authSession.user?.id ?? roomController.participants.find((p) => p.local)?.id ?? "";
}

export const ink = new InkController({
  ownIdentity,
  colorSetting: () => settingsStore.data.drawColorIndex,
  // Where this desktop cannot show ink, nobody may draw on the local user's shares.
  ownDrawAllowed: () => (inkDesktop.unavailable ? false : settingsStore.data.drawAllowed),
  screens: () => roomController.screens,
  participants: () => roomController.participants,
  sendData: (bytes) => roomController.sendData(INK_TOPIC, bytes, true),
  warn: (text) => toasts.error(text),
  now: () => performance.now(),
});

roomController.inkReceiver = (sender, bytes) => ink.receive(sender, bytes);

/** What arming depends on: the call, the watched stream and whether it is open in a pop-out window. */
export function inkView(): ArmView {
  const focused = roomController.focused;
  const watching = roomController.watching;
  const poppedOut = watching !== null && popouts.isDetached(watching);
  return { connected: roomController.connected, watching, focusedKind: focused?.kind ?? null, poppedOut };
}

/** The strokes the layer over a screen draws now (see support.ts: a picture may carry the ink already). */
export function layerStrokesFor(key: string, now: number): ShownStroke[] {
  const entry = roomController.screens.find((e) => e.key === key);
  const carries = !entry
    ? false
    : entry.local
      ? inkDesktop.inPicture
      : roomController.participants.some((p) => p.id === entry.identity && p.inkInPicture);
  return layerStrokes(ink.strokesFor(key, now), carries, ownIdentity());
}

export function chooseInkColor(index: number): void {
  settingsStore.update({ drawColorIndex: index });
  ink.colorChanged();
}

let syncing = false;
/** Keeps the controller in step with the call for the life of the main window. */
export function startInkSync(): void {
  if (syncing) return;
  syncing = true;
  $effect.root(() => {
    $effect(() => {
      const view = inkView();
      for (const p of roomController.participants) void p.drawLocked;
      void inkDesktop.unavailable;
      void roomController.screens.length;
      void settingsStore.data.drawAllowed;
      untrack(() => ink.syncView(view));
    });
  });
}
