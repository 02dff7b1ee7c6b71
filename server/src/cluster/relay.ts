// Joins this instance's realtime endpoint to the other instances sharing the store, over the bus.
//
// - Events: every event is published with its audience; each instance delivers it to its own
//   sockets. A channel's events are put in commit order on the way in (sequencer.ts).
// - Presence: each instance announces the users whose first connection it took or whose last it
//   lost, and every STATE_EVERY_MS its whole list, which also says it is alive. An instance not heard
//   from for DEAD_AFTER_MS is taken for dead: its users go offline unless connected elsewhere, so a
//   member of an instance that was killed shows offline on the others within DEAD_AFTER_MS plus one
//   check (OFFLINE_BOUND_MS). A new or reconnected instance asks the others for their lists at once.
// - Kicks and ended sessions reach the connections on every instance; voice state is replicated
//   (sharedVoice.ts).
// - When the subscription comes back after Redis was out of reach, this instance's clients get
//   "resync": what was published meanwhile never reached them.
//
// Bus messages come from this deployment's own instances; they are still checked for shape.
import crypto from "node:crypto";
import type { Audience, Realtime, Relay } from "../realtime.ts";
import type { Bus } from "./bus.ts";
import { ChannelSequencer } from "./sequencer.ts";
import type { SharedVoice, VoiceOp } from "./sharedVoice.ts";

export const STATE_EVERY_MS = 3_000;
export const DEAD_AFTER_MS = 10_000;
const CHECK_EVERY_MS = 1_000;
export const OFFLINE_BOUND_MS = DEAD_AFTER_MS + CHECK_EVERY_MS;

type Envelope =
  | { k: "ev"; o: string; a: Audience; f: Record<string, unknown>; ch?: string; seq?: number; about?: boolean }
  | { k: "presence"; o: string; user: string; online: boolean }
  | { k: "state"; o: string; users: string[]; hello?: boolean }
  | { k: "bye"; o: string }
  | { k: "kick"; o: string; user: string }
  | { k: "ended"; o: string; user: string }
  | { k: "voice"; o: string; op: VoiceOp };

/** Where the events that belong to one channel say which channel and which message. */
function channelOf(frame: Record<string, unknown>): { channel: string; messageId: number; isNew: boolean } | null {
  const msg = frame.message as { id?: unknown; channel_id?: unknown } | undefined;
  switch (frame.t) {
    case "message":
    case "message_edited":
      if (typeof msg?.id === "number" && typeof msg.channel_id === "string") {
        return { channel: msg.channel_id, messageId: msg.id, isNew: frame.t === "message" };
      }
      return null;
    case "message_deleted":
    case "reaction":
      if (typeof frame.message_id === "number" && typeof frame.channel_id === "string") {
        return { channel: frame.channel_id, messageId: frame.message_id, isNew: false };
      }
      return null;
    default:
      return null;
  }
}

export interface RelayDeps {
  bus: Bus;
  realtime: Realtime;
  /** A message's number in its channel. */
  seqOf: (messageId: number) => Promise<number | undefined>;
  sessionOpen: (userId: string, sessionId: string) => Promise<boolean>;
  log: (line: string) => void;
  now?: () => number;
}

export class BusRelay implements Relay {
  readonly instance = crypto.randomBytes(8).toString("hex");
  private voice: SharedVoice | null = null;
  /** Other instances: the users online there, and when each was last heard from. */
  private readonly peers = new Map<string, { users: Set<string>; seen: number }>();
  private readonly sequencer: ChannelSequencer<Extract<Envelope, { k: "ev" }>>;
  /** Outgoing events wait for their message numbers one after the other, so they leave in order. */
  private outgoing: Promise<void> = Promise.resolve();
  private readonly timers: NodeJS.Timeout[] = [];
  private readonly now: () => number;

  constructor(private readonly d: RelayDeps) {
    this.now = d.now ?? Date.now;
    this.sequencer = new ChannelSequencer((e) => this.d.realtime.deliver(e.a, e.f));
    d.bus.onMessage((text) => this.receive(text));
    d.bus.onSubscribed((again) => {
      // Events of the other instances published while this one was cut off are lost to its
      // sockets: their clients are told to fetch what they missed, as after a backlog.
      if (again) this.d.realtime.deliver({ to: "all" }, { t: "resync" });
      this.sendState(true);
    });
  }

  setVoice(voice: SharedVoice): void {
    this.voice = voice;
  }

  start(): void {
    const state = setInterval(() => this.sendState(false), STATE_EVERY_MS);
    const check = setInterval(() => this.dropSilent(), CHECK_EVERY_MS);
    for (const t of [state, check]) t.unref();
    this.timers.push(state, check);
  }

  /** A clean stop: the others drop this instance's users at once instead of waiting for silence. */
  stop(): void {
    for (const t of this.timers) clearInterval(t);
    this.sequencer.close();
    this.send({ k: "bye", o: this.instance });
  }

  publish(audience: Audience, frame: object): void {
    const f = frame as Record<string, unknown>;
    const where = channelOf(f);
    if (!where) {
      // kept behind the events still waiting for their numbers
      this.outgoing = this.outgoing.then(() => this.send({ k: "ev", o: this.instance, a: audience, f }));
      return;
    }
    const seq = this.d.seqOf(where.messageId).catch(() => undefined);
    this.outgoing = this.outgoing.then(async () => {
      const n = await seq;
      this.send({ k: "ev", o: this.instance, a: audience, f, ch: where.channel, ...(n !== undefined ? { seq: n, about: !where.isNew } : {}) });
    });
  }

  localPresence(userId: string, online: boolean): void {
    if (!this.onlineElsewhere(userId)) this.d.realtime.deliver({ to: "all" }, { t: "presence", user_id: userId, online });
    this.send({ k: "presence", o: this.instance, user: userId, online });
  }

  onlineIds(): string[] {
    const all = new Set(this.d.realtime.onlineHere());
    for (const p of this.peers.values()) for (const u of p.users) all.add(u);
    return [...all];
  }

  kick(userId: string): void {
    this.send({ k: "kick", o: this.instance, user: userId });
  }

  sessionsEnded(userId: string): void {
    this.send({ k: "ended", o: this.instance, user: userId });
  }

  voiceOp(op: VoiceOp): void {
    this.send({ k: "voice", o: this.instance, op });
  }

  private send(e: Envelope): void {
    this.d.bus.publish(JSON.stringify(e));
  }

  private sendState(hello: boolean): void {
    this.send({ k: "state", o: this.instance, users: this.d.realtime.onlineHere(), ...(hello ? { hello } : {}) });
  }

  private onlineElsewhere(userId: string, except?: string): boolean {
    for (const [id, p] of this.peers) if (id !== except && p.users.has(userId)) return true;
    return false;
  }

  private onlineAnywhere(userId: string): boolean {
    return this.d.realtime.isOnlineHere(userId) || this.onlineElsewhere(userId);
  }

  /** Replaces what is known of a peer's users, telling this instance's sockets who came and went. */
  private setPeer(id: string, users: Set<string> | null): void {
    const before = this.peers.get(id)?.users ?? new Set<string>();
    const changed: Array<{ user: string; online: boolean }> = [];
    for (const u of before) {
      if (!users?.has(u) && !this.d.realtime.isOnlineHere(u) && !this.onlineElsewhere(u, id)) changed.push({ user: u, online: false });
    }
    if (users) for (const u of users) if (!before.has(u) && !this.onlineAnywhere(u)) changed.push({ user: u, online: true });
    if (users) this.peers.set(id, { users, seen: this.now() });
    else this.peers.delete(id);
    for (const c of changed) this.d.realtime.deliver({ to: "all" }, { t: "presence", user_id: c.user, online: c.online });
  }

  private dropSilent(): void {
    const t = this.now();
    for (const [id, p] of [...this.peers]) {
      if (t - p.seen > DEAD_AFTER_MS) {
        this.d.log(`cluster: instance ${id} silent for ${DEAD_AFTER_MS / 1000} s; its members are offline`);
        this.setPeer(id, null);
      }
    }
  }

  private receive(text: string): void {
    let e: Envelope;
    try {
      e = JSON.parse(text) as Envelope;
    } catch {
      return;
    }
    if (typeof e !== "object" || e === null || typeof e.o !== "string") return;
    const mine = e.o === this.instance;
    switch (e.k) {
      case "ev":
        if (typeof e.f !== "object" || e.f === null || typeof e.a !== "object" || e.a === null) return;
        if (e.f.t === "channel_deleted" && typeof e.f.channel_id === "string") this.sequencer.forget(e.f.channel_id);
        if (typeof e.ch === "string" && typeof e.seq === "number") {
          this.sequencer.push({ channel: e.ch, seq: e.seq, kind: e.about ? "about" : "message", item: e });
        } else {
          this.d.realtime.deliver(e.a, e.f);
        }
        return;
      case "voice":
        if (typeof e.op === "object" && e.op !== null) this.voice?.apply(e.op);
        return;
      case "presence": {
        if (mine || typeof e.user !== "string") return;
        const peer = this.peers.get(e.o);
        const users = new Set(peer?.users);
        if (e.online) users.add(e.user);
        else users.delete(e.user);
        this.setPeer(e.o, users);
        return;
      }
      case "state":
        if (mine || !Array.isArray(e.users)) return;
        this.setPeer(e.o, new Set(e.users.filter((u): u is string => typeof u === "string")));
        if (e.hello) this.sendState(false);
        return;
      case "bye":
        if (!mine) this.setPeer(e.o, null);
        return;
      case "kick":
        if (!mine && typeof e.user === "string") this.d.realtime.kickHere(e.user);
        return;
      case "ended":
        if (!mine && typeof e.user === "string") {
          const user = e.user;
          void this.d.realtime
            .closeEndedSessions(user, (sid) => this.d.sessionOpen(user, sid))
            .catch((err: unknown) => this.d.log(`cluster: could not check the sessions of ${user}: ${String(err)}`));
        }
        return;
      default:
        return;
    }
  }
}
