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
/** At most one "voice_media" per user in this time; the latest state always goes out. */
export const MEDIA_COALESCE_MS = 100;
/** A report that arrives before LiveKit's join webhook waits this long for it. */
const EARLY_MEDIA_MS = 30_000;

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
  /** Reports from users not (yet) in a room: applied when their join arrives. */
  private readonly early = new Map<string, { state: MediaState; at: number }>();
  /** Per user: when the last "voice_media" went out, and the timer of the one that waits. */
  private readonly lastSent = new Map<string, number>();
  private readonly pending = new Map<string, NodeJS.Timeout>();

  constructor(
    private readonly emit: (frame: VoiceFrame) => void,
    private readonly now: () => number = Date.now,
  ) {}

  joined(channelId: string, userId: string, sid: string, now = Date.now()): void {
    this.pruneTombstones();
    if (this.left.has(sid)) return;
    let room = this.rooms.get(channelId);
    if (!room) this.rooms.set(channelId, (room = new Map()));
    let sids = room.get(userId);
    const isNew = !sids;
    if (!sids) room.set(userId, (sids = new Map()));
    if (!sids.has(sid)) sids.set(sid, now);
    if (!isNew) return;
    this.emit({ t: "voice", channel_id: channelId, user_id: userId, joined: true });
    const early = this.early.get(userId);
    this.early.delete(userId);
    if (early && this.now() - early.at <= EARLY_MEDIA_MS) this.setMedia(userId, early.state);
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

  /**
   * Records a member's media flags and tells everyone, at most once per MEDIA_COALESCE_MS per user
   * (a burst of reports becomes its first and its last state). A report from a user in no room yet
   * is kept for the join webhook that usually follows it.
   */
  setMedia(userId: string, state: MediaState): void {
    if (!this.inAnyRoom(userId)) {
      this.early.set(userId, { state, at: this.now() });
      if (this.early.size > 10_000) this.pruneEarly();
      return;
    }
    const prev = this.media.get(userId);
    if (prev && sameMedia(prev, state)) return;
    this.media.set(userId, state);
    if (this.pending.has(userId)) return;
    const wait = (this.lastSent.get(userId) ?? -Infinity) + MEDIA_COALESCE_MS - this.now();
    if (wait <= 0) {
      this.sendMedia(userId);
      return;
    }
    const timer = setTimeout(() => {
      this.pending.delete(userId);
      if (this.media.has(userId)) this.sendMedia(userId);
    }, wait);
    timer.unref();
    this.pending.set(userId, timer);
  }

  private sendMedia(userId: string): void {
    this.lastSent.set(userId, this.now());
    this.emit({ t: "voice_media", user_id: userId, active: true, ...this.media.get(userId)! });
  }

  private pruneEarly(): void {
    const cutoff = this.now() - EARLY_MEDIA_MS;
    for (const [id, e] of this.early) if (e.at < cutoff) this.early.delete(id);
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
    if (this.inAnyRoom(userId)) return;
    clearTimeout(this.pending.get(userId));
    this.pending.delete(userId);
    this.lastSent.delete(userId);
    if (this.media.delete(userId)) this.emit({ t: "voice_media", user_id: userId, active: false });
  }

  private pruneTombstones(): void {
    if (this.left.size < 1000) return;
    const cutoff = Date.now() - TOMBSTONE_MS;
    for (const [sid, at] of this.left) if (at < cutoff) this.left.delete(sid);
  }
}

const sameMedia = (a: MediaState, b: MediaState): boolean =>
  a.camera === b.camera && a.screen === b.screen && a.muted === b.muted && a.deafened === b.deafened;

export function parseMedia(frame: Record<string, unknown>): MediaState | null {
  const { camera, screen, muted, deafened } = frame;
  if (typeof camera !== "boolean" || typeof screen !== "boolean" || typeof muted !== "boolean" || typeof deafened !== "boolean") {
    return null;
  }
  return { camera, screen, muted, deafened };
}
