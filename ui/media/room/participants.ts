// The call's participant records, built from plain snapshots of the room's participants.
import type { NetQuality } from "./networkGrade";

export type MicState = "none" | "muted" | "on";

export interface CallParticipant {
  id: string;
  name: string;
  local: boolean;
  mic: MicState;
  camera: boolean;
  screen: boolean;
  deafened: boolean;
  drawLocked: boolean;
  /** The participant's desktop cannot show ink over its shares (attribute `inkOverlay` "0"); locked too. */
  drawUnavailable: boolean;
  /** The participant's shared pictures carry the ink drawn on them (attribute `inkOverlay` "p"). */
  inkInPicture: boolean;
  watching: string;
  quality: NetQuality;
}

export const WATCHING_MAX = 200;

/** The attribute `watching` as a participant shows it: a string of at most 200 characters, else "". */
export function watchingAttribute(value: unknown): string {
  return typeof value === "string" && value.length <= WATCHING_MAX ? value : "";
}

export interface NameSources {
  /** The username the community knows for that id. */
  known: string | undefined;
  /** The name the room carries for the participant. */
  roomName: string | undefined;
  local: boolean;
  /** The signed-in user's username (for the local participant). */
  selfName: string | undefined;
}

const clean = (s: string | undefined): string => (typeof s === "string" ? s.trim() : "");

export function displayName(n: NameSources): string {
  const known = clean(n.known);
  if (known) return known;
  if (n.local) return clean(n.selfName) || clean(n.roomName) || "Вы";
  return clean(n.roomName) || "Неизвестный";
}

/**
 * Presence attributes written by the local participant. Where the desktop cannot show ink, drawing is
 * locked ("ink" "0", which every client honours) and "inkOverlay" "0" tells why; "inkOverlay" "p" says
 * that the shared pictures carry the ink.
 */
export function presenceAttributes(s: {
  deafened: boolean;
  watching: string | null;
  drawAllowed: unknown;
  drawUnavailable: boolean;
  inkInPicture: boolean;
}): Record<string, string> {
  const watching = s.watching && s.watching.length <= WATCHING_MAX ? s.watching : "";
  return {
    deafened: s.deafened ? "1" : "",
    watching,
    ink: s.drawAllowed === true && !s.drawUnavailable ? "" : "0",
    inkOverlay: s.drawUnavailable ? "0" : s.inkInPicture ? "p" : "",
  };
}
