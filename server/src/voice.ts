// Who is in which voice room, learnt from LiveKit's webhooks, and the media flags each member
// reports over the realtime connection. Rooms are named by channel id, participants by user id.
// Membership is tracked per participant session (sid): the same user can briefly hold two (a
// reconnect, a second device), and is in the room while any remains.
export interface MediaState {
  camera: boolean;
  screen: boolean;
  muted: boolean;
  deafened: boolean;
}

export type VoiceFrame =
  | { t: "voice"; channel_id: string; user_id: string; joined: boolean }
  | ({ t: "voice_media"; user_id: string; active: boolean } & Partial<MediaState>);

const TOMBSTONE_MS = 60_000;

export interface Member {
  room: string;
  identity: string;
  sid: string;
}

export class VoiceState {
  /** channel id → user id → participant sid → when this server learnt of it (ms). */
  private readonly rooms = new Map<string, Map<string, Map<string, number>>>();
  private readonly media = new Map<string, MediaState>();
  /** Participant sessions that already left: a late "joined" for them is ignored. */
  private readonly left = new Map<string, number>();

  constructor(private readonly emit: (frame: VoiceFrame) => void) {}

  joined(channelId: string, userId: string, sid: string, now = Date.now()): void {
    this.pruneTombstones();
    if (this.left.has(sid)) return;
    let room = this.rooms.get(channelId);
    if (!room) this.rooms.set(channelId, (room = new Map()));
    let sids = room.get(userId);
    const isNew = !sids;
    if (!sids) room.set(userId, (sids = new Map()));
    if (!sids.has(sid)) sids.set(sid, now);
    if (isNew) this.emit({ t: "voice", channel_id: channelId, user_id: userId, joined: true });
  }

  /**
   * Brings the state in line with LiveKit's own list of members, fetched from `fetchedAt` on: heals
   * webhooks that never arrived. Members learnt after the fetch began are kept, so a webhook that
   * overtook the list is not undone.
   */
  reconcile(truth: Member[], fetchedAt: number): void {
    const present = new Set(truth.map((m) => m.sid));
    for (const [channelId, room] of [...this.rooms]) {
      for (const [userId, sids] of [...room]) {
        for (const [sid, since] of [...sids]) {
          if (!present.has(sid) && since < fetchedAt) this.leftRoom(channelId, userId, sid);
        }
      }
    }
    for (const m of truth) this.joined(m.room, m.identity, m.sid, fetchedAt);
  }

  leftRoom(channelId: string, userId: string, sid: string): void {
    this.left.set(sid, Date.now());
    const sids = this.rooms.get(channelId)?.get(userId);
    if (!sids || !sids.delete(sid) || sids.size > 0) return;
    this.removeMember(channelId, userId);
  }

  /** The room ended (or its channel was deleted): everyone in it left. */
  roomFinished(channelId: string): void {
    const room = this.rooms.get(channelId);
    if (!room) return;
    for (const [userId, sids] of room) {
      for (const sid of sids.keys()) this.left.set(sid, Date.now());
      this.removeMember(channelId, userId);
    }
  }

  /** Records a member's media flags and tells everyone; ignored for users in no voice room. */
  setMedia(userId: string, state: MediaState): void {
    if (!this.inAnyRoom(userId)) return;
    const prev = this.media.get(userId);
    if (prev && JSON.stringify(prev) === JSON.stringify(state)) return;
    this.media.set(userId, state);
    this.emit({ t: "voice_media", user_id: userId, active: true, ...state });
  }

  /** channel id → user ids, for GET /voice and the "ready" frame. */
  snapshot(): Record<string, string[]> {
    const out: Record<string, string[]> = {};
    for (const [channelId, room] of this.rooms) if (room.size > 0) out[channelId] = [...room.keys()];
    return out;
  }

  mediaSnapshot(): Record<string, MediaState> {
    return Object.fromEntries(this.media);
  }

  roomsOf(userId: string): string[] {
    return [...this.rooms].filter(([, room]) => room.has(userId)).map(([id]) => id);
  }

  private inAnyRoom(userId: string): boolean {
    for (const room of this.rooms.values()) if (room.has(userId)) return true;
    return false;
  }

  private removeMember(channelId: string, userId: string): void {
    const room = this.rooms.get(channelId);
    if (!room?.delete(userId)) return;
    if (room.size === 0) this.rooms.delete(channelId);
    this.emit({ t: "voice", channel_id: channelId, user_id: userId, joined: false });
    if (!this.inAnyRoom(userId) && this.media.delete(userId)) {
      this.emit({ t: "voice_media", user_id: userId, active: false });
    }
  }

  private pruneTombstones(): void {
    if (this.left.size < 1000) return;
    const cutoff = Date.now() - TOMBSTONE_MS;
    for (const [sid, at] of this.left) if (at < cutoff) this.left.delete(sid);
  }
}

export function parseMedia(frame: Record<string, unknown>): MediaState | null {
  const { camera, screen, muted, deafened } = frame;
  if (typeof camera !== "boolean" || typeof screen !== "boolean" || typeof muted !== "boolean" || typeof deafened !== "boolean") {
    return null;
  }
  return { camera, screen, muted, deafened };
}
