// What the sharer's desktop can show of the ink. The desktop host answers `ink_support` with
// {overlays, windows, inPicture}: no overlays at all where the compositor offers no surfaces above
// other windows (GNOME on Wayland), and overlays over monitors only where it does not tell where
// other windows are. Drawing on one's own share is then unavailable, and the others are told so.
//
// Where the capture of a monitor carries the overlay (a Wayland compositor's screen cast shows every
// surface), the shared picture already shows the ink: a layer over it would show everyone's strokes
// twice, the second copy a moment behind. Over such a picture the layer draws only the local user's
// own strokes, at once and over their copy in the picture; everyone else's come with the picture.

export interface InkSupport {
  overlays: boolean;
  windows: boolean;
  inPicture: boolean;
}

export const FULL_INK_SUPPORT: InkSupport = { overlays: true, windows: true, inPicture: false };

/** Capture source ids from this one on are windows; below it, monitors. */
export const FIRST_WINDOW_SOURCE = 0x40000000;

/** The host's answer; anything but a plain `false` counts as supported (a host without the command shows everything). */
export function parseInkSupport(answer: unknown): InkSupport {
  if (typeof answer !== "object" || answer === null) return FULL_INK_SUPPORT;
  const a = answer as Record<string, unknown>;
  const overlays = a.overlays !== false;
  return { overlays, windows: overlays && a.windows !== false, inPicture: overlays && a.inPicture === true };
}

/**
 * Whether the sharer's desktop cannot show ink over what it shares now (its local capture sources).
 * `unplaced`: shared windows whose place the desktop does not tell although it tells others' (a window
 * chosen in the system's dialog that the compositor cannot match).
 */
export function inkUnavailable(support: InkSupport, localSources: readonly number[], unplaced: ReadonlySet<number> = new Set()): boolean {
  if (!support.overlays) return true;
  return localSources.some((id) => id >= FIRST_WINDOW_SOURCE && (!support.windows || unplaced.has(id)));
}

/** Whether the local user's shared pictures carry the ink shown over them (a monitor is shared). */
export function inkInPicture(support: InkSupport, localSources: readonly number[]): boolean {
  return support.overlays && support.inPicture && localSources.some((id) => id < FIRST_WINDOW_SOURCE);
}

/** The strokes a layer draws over a screen: over a picture that carries the ink, only one's own. */
export function layerStrokes<T extends { identity: string }>(strokes: T[], pictureCarriesInk: boolean, ownIdentity: string): T[] {
  return pictureCarriesInk ? strokes.filter((s) => s.identity === ownIdentity) : strokes;
}
