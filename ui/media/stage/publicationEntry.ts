// Turns a room publication into the stream entry the stage shows (or the key of the entry to drop).
import { Track, type Participant, type TrackPublication } from "livekit-client";
import { cameraKey, screenKey, screenLabel, sourceIdOf, type StreamEntry, type StreamKind } from "./streams";

export type VideoTrack = Track;

export interface EntryContext {
  localIdentity: string | undefined;
  cameraOn: boolean;
  name(p: Participant): string;
  /** The label the local user wants for a source id. */
  desiredLabel(id: number): string | undefined;
  /** A local screen track whose name does not parse: its source id and label, by media track. */
  localShareOf(track: MediaStreamTrack): { id: number; label: string } | undefined;
}

export interface Considered {
  kind: StreamKind;
  key: string;
  /** Null: the entry with this key goes. */
  entry: StreamEntry<VideoTrack> | null;
}

export function considerPublication(pub: TrackPublication, p: Participant, ctx: EntryContext): Considered | null {
  if (pub.kind !== Track.Kind.Video) return null;
  const isScreen = pub.source === Track.Source.ScreenShare;
  if (!isScreen && pub.source !== Track.Source.Camera) return null;
  const local = p.identity === ctx.localIdentity;
  const kind: StreamKind = isScreen ? "screen" : "camera";
  const key = isScreen ? screenKey(p.identity, pub.trackSid, pub.trackName) : cameraKey(p.identity);
  const track = pub.track;
  if (!track || pub.isMuted || (local && !isScreen && !ctx.cameraOn)) return { kind, key, entry: null };
  const entry: StreamEntry<VideoTrack> = { key, identity: p.identity, name: ctx.name(p), label: "", local, track };
  if (isScreen) {
    let id = sourceIdOf(pub.trackName);
    let label = screenLabel(pub.trackName, p.attributes, local && id !== undefined ? ctx.desiredLabel(id) : undefined);
    if (local && id === undefined) {
      const share = ctx.localShareOf(track.mediaStreamTrack);
      if (share) {
        id = share.id;
        label = share.label;
      }
    }
    entry.label = label;
    if (id !== undefined) entry.monitorId = id;
  }
  return { kind, key, entry };
}
