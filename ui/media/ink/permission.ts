// Who may draw where: the sharer's `drawAllowed` setting published as the `ink` attribute, and the
// conditions under which the local user can arm drawing on the watched stream.

export interface ShareRef {
  key: string;
  identity: string;
  local: boolean;
}

export interface LockRef {
  id: string;
  drawLocked: boolean;
}

/** True only when the setting is exactly true. */
export function drawingAllowed(setting: unknown): boolean {
  return setting === true;
}

/**
 * Whether the sharer of a screen forbids drawing on it. One's own share follows the local setting; a
 * remote share is forbidden when its sharer is `drawLocked`. A key not among the screens is not forbidden.
 */
export function shareForbids(key: string, screens: readonly ShareRef[], participants: readonly LockRef[], ownSetting: unknown): boolean {
  const entry = screens.find((e) => e.key === key);
  if (!entry) return false;
  if (entry.local) return !drawingAllowed(ownSetting);
  return participants.find((p) => p.id === entry.identity)?.drawLocked === true;
}

export function isLocalShare(key: string, screens: readonly ShareRef[]): boolean {
  return screens.some((e) => e.key === key && e.local);
}

export interface ArmView {
  connected: boolean;
  watching: string | null;
  focusedKind: "screen" | "camera" | null;
  poppedOut: boolean;
}

/** Whether drawing may be armed on the watched stream. */
export function canArm(view: ArmView, localShare: boolean, forbidden: boolean): boolean {
  return view.connected && view.watching !== null && view.focusedKind === "screen" && !view.poppedOut && !localShare && !forbidden;
}

/**
 * The identity data messages of a room are attributed to: only the SDK's remote participant that sent
 * the packet, and only while it is still in the room. A packet without a known participant is dropped
 * rather than trusting the identity written into the packet.
 */
export function inkSenderOf(participantIdentity: string | undefined, roomIdentities: ReadonlySet<string>, localIdentity: string): string | null {
  if (!participantIdentity || participantIdentity === localIdentity) return null;
  return roomIdentities.has(participantIdentity) ? participantIdentity : null;
}
