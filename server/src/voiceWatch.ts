// Keeps voice membership true to LiveKit when its webhooks cannot: a media server that dies or
// restarts during a call sends no "left" for the members it lost. LiveKit's room list is asked for
// every LIVEKIT_POLL_MS (one light call); the full member lists are compared with this server's
// when LiveKit first answers (this server's start), when it answers again after being unreachable,
// when a room this server has members in is no longer in the list (a restart between two polls),
// and every FULL_RECONCILE_MS besides, which heals a webhook that was lost. While LiveKit does not
// answer, members stay as they are: a short outage does not empty the roster.
import type { Member, VoiceState } from "./voice.ts";

export const LIVEKIT_POLL_MS = 5_000;
export const FULL_RECONCILE_MS = 60_000;

/** The room-service calls this needs (the LiveKit client). */
export interface RoomLister {
  roomNames(): Promise<string[]>;
  members(): Promise<Member[]>;
}

export class VoiceWatch {
  /** null until LiveKit answered or failed once. */
  private reachable: boolean | null = null;
  private lastFull = -Infinity;
  private running: Promise<void> | null = null;
  private timer: NodeJS.Timeout | null = null;

  constructor(
    private readonly livekit: RoomLister,
    private readonly voice: VoiceState,
    /** Members this server tracks (rooms of its channels, users allowed in voice). */
    private readonly accept: (m: Member) => Promise<boolean>,
    private readonly log: (line: string) => void,
    private readonly now: () => number = Date.now,
  ) {}

  start(pollMs = LIVEKIT_POLL_MS): void {
    void this.check();
    this.timer = setInterval(() => void this.check(), pollMs);
    this.timer.unref();
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  /** One poll; a poll still under way is joined rather than doubled. */
  check(): Promise<void> {
    this.running ??= this.poll().finally(() => (this.running = null));
    return this.running;
  }

  private async poll(): Promise<void> {
    try {
      const rooms = new Set(await this.livekit.roomNames());
      const wasReachable = this.reachable;
      this.reachable = true;
      const lostRoom = Object.keys(this.voice.snapshot()).some((room) => !rooms.has(room));
      if (wasReachable === true && !lostRoom && this.now() - this.lastFull < FULL_RECONCILE_MS) return;
      const fetchedAt = this.now();
      const members = await this.livekit.members();
      const accepted: Member[] = [];
      for (const m of members) if (await this.accept(m)) accepted.push(m);
      this.voice.reconcile(accepted, fetchedAt);
      this.lastFull = fetchedAt;
      if (wasReachable === false) this.log("voice: LiveKit answers again; members compared with its rooms");
    } catch (err) {
      if (this.reachable !== false) this.log(`voice: LiveKit does not answer (${String(err)}); members kept until it does`);
      this.reachable = false;
    }
  }
}
