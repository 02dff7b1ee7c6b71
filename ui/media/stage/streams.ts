// Watchable streams of a call: entry keys and labels, how the lists change when publications come and go,
// which stream the stage shows after removals, and who watches a stream. Plain data, no room objects.

/** A watchable video of the call (a camera or a screen share). */
export interface StreamEntry<T = unknown> {
  key: string;
  identity: string;
  name: string;
  /** Screen shares: the share label; cameras: empty. */
  label: string;
  local: boolean;
  /** Screen shares: the capture source id from the track name "screen:<digits>". */
  monitorId?: number;
  track: T;
}

export type StreamKind = "screen" | "camera";

export const LABEL_MAX = 40;
const SCREEN_TRACK = /^screen:(\d+)$/;

export function cameraKey(identity: string): string {
  return `${identity}:camera`;
}

/** A screen share's key: the track's server id, else identity, "screen_share" and the track name. */
export function screenKey(identity: string, trackSid: string | undefined, trackName: string): string {
  return trackSid ? trackSid : `${identity}:screen_share:${trackName}`;
}

/** The source id in a track name "screen:<digits>", else undefined. */
export function sourceIdOf(trackName: string): number | undefined {
  const m = SCREEN_TRACK.exec(trackName);
  if (!m) return undefined;
  const id = Number(m[1]);
  return Number.isSafeInteger(id) ? id : undefined;
}

export function cutLabel(text: string): string {
  return text.trim().slice(0, LABEL_MAX);
}

/**
 * A screen share's label: for "screen:<id>" the publisher's "screen.<id>" attribute (trimmed, 40 chars;
 * the local user's wanted label wins); for any other track name the name itself.
 */
export function screenLabel(trackName: string, attributes: Record<string, string> | undefined, desired?: string): string {
  const id = sourceIdOf(trackName);
  if (id === undefined) return trackName;
  if (desired !== undefined) return desired;
  const value = attributes?.[`screen.${id}`];
  return typeof value === "string" ? cutLabel(value) : "";
}

function sameEntry<T>(a: StreamEntry<T>, b: StreamEntry<T>): boolean {
  return a.track === b.track && a.label === b.label && a.name === b.name && a.monitorId === b.monitorId;
}

export interface Streams<T = unknown> {
  screens: StreamEntry<T>[];
  cameras: StreamEntry<T>[];
  watching: string | null;
}

/**
 * Adds or replaces an entry. An unchanged entry leaves the lists as they are (same arrays); the first
 * screen appended while nothing is watched comes on stage by itself, cameras never do.
 */
export function addStream<T>(s: Streams<T>, kind: StreamKind, entry: StreamEntry<T>): Streams<T> {
  const list = kind === "screen" ? s.screens : s.cameras;
  const at = list.findIndex((e) => e.key === entry.key);
  let next: StreamEntry<T>[];
  let watching = s.watching;
  if (at >= 0) {
    if (sameEntry(list[at]!, entry)) return s;
    next = list.slice();
    next[at] = entry;
  } else {
    next = [...list, entry];
    if (kind === "screen" && watching === null) watching = entry.key;
  }
  return kind === "screen" ? { ...s, screens: next, watching } : { ...s, cameras: next, watching };
}

/** Drops an entry; a watched one hands the stage to the first screen left, else another camera, else nobody. */
export function removeStream<T>(s: Streams<T>, key: string): Streams<T> {
  const inScreens = s.screens.some((e) => e.key === key);
  const inCameras = s.cameras.some((e) => e.key === key);
  if (!inScreens && !inCameras) return s;
  const screens = inScreens ? s.screens.filter((e) => e.key !== key) : s.screens;
  const cameras = inCameras ? s.cameras.filter((e) => e.key !== key) : s.cameras;
  let watching = s.watching;
  if (watching === key) watching = screens[0]?.key ?? cameras.find((e) => e.key !== key)?.key ?? null;
  return { screens, cameras, watching };
}

/**
 * Drops everything a departing participant published. When the watched stream went with them: their
 * screen hands over to the first remaining screen (or nothing), anything else to a screen, else a camera.
 */
export function removeParticipantStreams<T>(s: Streams<T>, identity: string): Streams<T> {
  const screens = s.screens.filter((e) => e.identity !== identity);
  const cameras = s.cameras.filter((e) => e.identity !== identity);
  if (screens.length === s.screens.length && cameras.length === s.cameras.length) return s;
  let watching = s.watching;
  const stillThere = watching !== null && (screens.some((e) => e.key === watching) || cameras.some((e) => e.key === watching));
  if (watching !== null && !stillThere) {
    const wasScreen = s.screens.some((e) => e.key === watching);
    watching = wasScreen ? (screens[0]?.key ?? null) : (screens[0]?.key ?? cameras[0]?.key ?? null);
  }
  return { screens, cameras, watching };
}

/** The watched entry: screens first, then cameras. */
export function focusedStream<T>(s: Streams<T>): { entry: StreamEntry<T>; kind: StreamKind } | null {
  if (s.watching === null) return null;
  const screen = s.screens.find((e) => e.key === s.watching);
  if (screen) return { entry: screen, kind: "screen" };
  const camera = s.cameras.find((e) => e.key === s.watching);
  return camera ? { entry: camera, kind: "camera" } : null;
}

export interface Viewer {
  id: string;
  name: string;
  local: boolean;
  watching: string;
}

/** Remote participants whose `watching` names the key, each once, in participant order. */
export function viewersOf<V extends Viewer>(participants: readonly V[], key: string): V[] {
  const seen = new Set<string>();
  return participants.filter((p) => {
    if (p.local || p.watching !== key || seen.has(p.id)) return false;
    seen.add(p.id);
    return true;
  });
}

export function whoWatchesText(names: readonly string[]): string {
  const n = names.length;
  if (n === 0) return "Пока никто не смотрит";
  if (n === 1) return `Смотрит: ${names[0]}`;
  if (n <= 3) return `Смотрят: ${names.join(", ")}`;
  return `Смотрят: ${names.slice(0, 3).join(", ")} и ещё ${n - 3}`;
}

/** Caption of a screen: person · label, or "экран" without a label. */
export function screenCaption(person: string, label: string): string {
  return `${person} · ${label || "экран"}`;
}

/**
 * The sharer's own share, in a tile or on the stage: enough to see that it runs and what it shows. (15
 * a second on the stage saved next to nothing; 5 saves most of what hiding the preview would.)
 */
export const OWN_SHARE_PREVIEW_FPS = 5;

/**
 * The frame rate a stream's element is limited to, or undefined for every frame. Only the sharer's own
 * screen is limited: each frame shown costs the sharer a full-size copy beside the encoder's, and what it
 * publishes keeps its rate. Cameras and other people's shares play as they come.
 */
export function previewFrameRate(kind: StreamKind, local: boolean): number | undefined {
  return kind === "screen" && local ? OWN_SHARE_PREVIEW_FPS : undefined;
}
