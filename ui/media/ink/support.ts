// What the sharer's desktop can show of the ink. The desktop host answers `ink_support` with
// {overlays, windows}: no overlays at all where the compositor offers no surfaces above other
// windows (GNOME on Wayland), and overlays over monitors only where it does not tell where other
// windows are. Drawing on one's own share is then unavailable, and the others are told so.

export interface InkSupport {
  overlays: boolean;
  windows: boolean;
}

export const FULL_INK_SUPPORT: InkSupport = { overlays: true, windows: true };

/** Capture source ids from this one on are windows; below it, monitors. */
export const FIRST_WINDOW_SOURCE = 0x40000000;

/** The host's answer; anything but a plain `false` counts as supported (a host without the command shows everything). */
export function parseInkSupport(answer: unknown): InkSupport {
  if (typeof answer !== "object" || answer === null) return FULL_INK_SUPPORT;
  const a = answer as Record<string, unknown>;
  return { overlays: a.overlays !== false, windows: a.overlays !== false && a.windows !== false };
}

/** Whether the sharer's desktop cannot show ink over what it shares now (its local capture sources). */
export function inkUnavailable(support: InkSupport, localSources: readonly number[]): boolean {
  if (!support.overlays) return true;
  return !support.windows && localSources.some((id) => id >= FIRST_WINDOW_SOURCE);
}
