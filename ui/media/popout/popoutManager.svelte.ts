// The main window's side of stream pop-outs: one window and one local peer connection per popped-out
// stream key. The LiveKit room and all sound stay here; the pop-out only gets the picture.
import { helloDecision, iceDecision } from "./decisions";
import { gatheringDone, relayCandidate, type Peer, type RelayChannel } from "./peer";
import {
  popoutLabel,
  popoutTitle,
  popoutUrl,
  type FrameSize,
  type RelayCandidate,
  type RelayMessage,
} from "./relay";
import type { StreamEntry } from "../stage/streams";
import type { WindowShell } from "./windowShell";

export const TICK_MS = 400;
export const OPEN_FAILED = "Не удалось открыть отдельное окно";

/** What the manager needs of a stream entry: the entry with whatever track it has now. */
export type PopoutSource = StreamEntry<{ readonly mediaStreamTrack: MediaStreamTrack } | null | undefined>;

export interface PopoutDeps {
  /** Pop-outs exist only inside the desktop host. */
  inHost: boolean;
  shell: WindowShell;
  openChannel(onMessage: (message: RelayMessage) => void): RelayChannel;
  createPeer(): Peer;
  newStream(track: MediaStreamTrack): MediaStream;
  findEntry(key: string): PopoutSource | null;
  streamVolume(identity: string, trackName: string): number;
  setStreamVolume(identity: string, value: number, trackName: string): void;
  error(text: string): void;
  every(ms: number, tick: () => void): void;
  /** Told whether any stream is popped out, each time that may have changed. */
  poppedOut(any: boolean): void;
}

interface PopoutSession {
  key: string;
  label: string;
  title: string;
  identity: string;
  peer: Peer | null;
  sender: RTCRtpSender | null;
  trackId: string | null;
  helloGen: number;
  pending: RelayCandidate[];
  answered: boolean;
  volume: number;
  negotiating: number | null;
}

/** The sound track whose volume a pop-out's slider sets: "screen-audio:<id>", or "" (the person's ":screen" key). */
function soundTrackOf(entry: PopoutSource): string {
  return entry.monitorId !== undefined ? `screen-audio:${entry.monitorId}` : "";
}

export class PopoutManager {
  /** Stream key → true while popped out. */
  open: Record<string, true> = $state({});
  /** Stream key → the size the pop-out last reported for its video. */
  frames: Record<string, FrameSize> = $state({});

  private readonly sessions = new Map<string, PopoutSession>();
  private channel: RelayChannel | null = null;
  private queue: Promise<void> = Promise.resolve();
  private tickQueued = false;

  constructor(private readonly deps: PopoutDeps) {}

  get started(): boolean {
    return this.channel !== null;
  }

  /** Opens the channel and the tick, once, inside the host only. */
  start(): void {
    if (this.channel || !this.deps.inHost) return;
    this.channel = this.deps.openChannel((m) => this.enqueue(() => this.receive(m)));
    this.deps.shell.watchDestroyed((label) => {
      for (const s of this.sessions.values()) if (s.label === label) this.forget(s.key, s);
    });
    this.deps.every(TICK_MS, () => {
      if (this.tickQueued) return;
      this.tickQueued = true;
      this.enqueue(async () => {
        this.tickQueued = false;
        await this.tick();
      });
    });
  }

  isDetached(key: string): boolean {
    return this.open[key] === true;
  }

  frameSize(key: string): FrameSize | null {
    return this.frames[key] ?? null;
  }

  async detach(entry: PopoutSource): Promise<void> {
    this.start();
    if (!this.channel) return;
    const key = entry.key;
    const existing = this.sessions.get(key);
    if (existing) {
      this.deps.shell.focus(existing.label);
      return;
    }
    this.open[key] = true;
    this.deps.poppedOut(true);
    const session: PopoutSession = {
      key,
      label: popoutLabel(key),
      title: popoutTitle(entry),
      identity: entry.identity,
      peer: null,
      sender: null,
      trackId: null,
      helloGen: 0,
      pending: [],
      answered: false,
      volume: this.volumeOf(entry),
      negotiating: null,
    };
    this.sessions.set(key, session);
    const shell = this.deps.shell;
    try {
      if (await shell.exists(session.label)) {
        // A pop-out that outlived an earlier main window: take it over.
        if (!this.isCurrent(session)) return;
        shell.focus(session.label);
        this.post({ t: "wake", key });
        return;
      }
      await shell.create({ label: session.label, url: popoutUrl(key), title: session.title });
    } catch {
      if (!this.isCurrent(session)) return;
      this.forget(key, session);
      this.deps.error(OPEN_FAILED);
    }
  }

  restore(key: string): void {
    const session = this.sessions.get(key);
    this.forget(key, session);
    if (session) this.deps.shell.close(session.label);
  }

  // --- relay ----------------------------------------------------------------------------------------------

  /** Runs steps strictly one after another; a failing step does not stop the ones behind it. */
  private enqueue(step: () => Promise<void> | void): void {
    this.queue = this.queue.then(step).catch(() => {});
  }

  /** Resolves once every step queued so far has run (for tests and orderly shut-down). */
  settled(): Promise<void> {
    return this.queue;
  }

  private post(message: RelayMessage): void {
    this.channel?.post(message);
  }

  private isCurrent(session: PopoutSession): boolean {
    return this.sessions.get(session.key) === session;
  }

  private async receive(m: RelayMessage): Promise<void> {
    const session = this.sessions.get(m.key);
    if (!session) return;
    switch (m.t) {
      case "volume":
        this.takeVolume(session, m.volume);
        return;
      case "size":
        this.frames[m.key] = { width: m.width, height: m.height };
        return;
      case "bye":
        this.forget(m.key, session);
        return;
      case "hello":
        return this.hello(session, m.gen);
      case "answer":
        return this.answer(session, m.sdp);
      case "ice":
        return this.ice(session, m.candidate, m.gen);
      default:
        return; // the main window's own messages
    }
  }

  private takeVolume(session: PopoutSession, volume: number): void {
    session.volume = volume;
    const entry = this.deps.findEntry(session.key);
    if (!entry || entry.local) return;
    this.deps.setStreamVolume(entry.identity, volume, soundTrackOf(entry));
  }

  private async hello(session: PopoutSession, gen: number): Promise<void> {
    const peer = session.peer;
    const decision = helloDecision(
      {
        helloGen: session.helloGen,
        negotiating: session.negotiating,
        answered: session.answered,
        connection: peer?.connectionState ?? null,
        hasLocalDescription: !!peer?.localDescription,
      },
      gen,
    );
    if (decision === "ignore") return;
    if (decision === "resend") {
      const sdp = peer?.localDescription?.sdp;
      if (sdp) this.post({ t: "offer", key: session.key, sdp });
      return;
    }
    session.helloGen = gen;
    await this.negotiate(session, gen);
  }

  private async answer(session: PopoutSession, sdp: string): Promise<void> {
    const peer = session.peer;
    if (!peer) return;
    await peer.setRemoteDescription({ type: "answer", sdp });
    session.answered = true;
    const queued = session.pending;
    session.pending = [];
    for (const c of queued) await peer.addIceCandidate(c).catch(() => {});
  }

  private async ice(session: PopoutSession, candidate: RelayCandidate, gen: number): Promise<void> {
    const peer = session.peer;
    const decision = iceDecision(
      { gen: session.helloGen, hasConnection: !!peer, hasRemoteDescription: !!peer?.remoteDescription, queueWithoutConnection: false },
      gen,
    );
    if (decision === "queue") session.pending.push(candidate);
    else if (decision === "add" && peer) await peer.addIceCandidate(candidate).catch(() => {});
  }

  private async negotiate(session: PopoutSession, gen: number): Promise<void> {
    session.negotiating = gen;
    try {
      const media = this.deps.findEntry(session.key)?.track?.mediaStreamTrack;
      if (!media) {
        this.closeGone(session);
        return;
      }
      session.peer?.close();
      session.answered = false;
      session.pending = [];
      const peer = this.deps.createPeer();
      session.peer = peer;
      session.sender = peer.addTrack(media, this.deps.newStream(media));
      session.trackId = media.id;
      const current = (): boolean => this.isCurrent(session) && session.peer === peer && session.helloGen === gen;
      peer.addEventListener("icecandidate", (event) => {
        const candidate = relayCandidate(event.candidate);
        if (candidate && current()) this.post({ t: "ice", key: session.key, candidate, gen });
      });
      await peer.setLocalDescription(await peer.createOffer());
      await gatheringDone(peer);
      const sdp = peer.localDescription?.sdp;
      if (!current() || !sdp) return;
      this.post({ t: "offer", key: session.key, sdp });
      this.post({ t: "meta", key: session.key, title: session.title, identity: session.identity, volume: session.volume });
    } catch {
      // The pop-out's hello loop asks again.
    } finally {
      if (session.negotiating === gen) session.negotiating = null;
    }
  }

  // --- tick -----------------------------------------------------------------------------------------------

  private async tick(): Promise<void> {
    for (const key of Object.keys(this.open)) {
      const session = this.sessions.get(key);
      const entry = this.deps.findEntry(key);
      if (!session || !entry?.track) {
        this.post({ t: "closed", key });
        this.forget(key, session);
        if (session) this.deps.shell.close(session.label);
        continue;
      }
      const title = popoutTitle(entry);
      const volume = this.volumeOf(entry);
      if (title !== session.title || volume !== session.volume) {
        session.title = title;
        session.volume = volume;
        this.post({ t: "meta", key, title, identity: session.identity, volume });
      }
      const media = entry.track.mediaStreamTrack;
      if (session.sender && session.trackId !== null && media.id !== session.trackId) {
        try {
          await session.sender.replaceTrack(media);
          session.trackId = media.id;
        } catch {
          await this.negotiate(session, session.helloGen);
        }
      }
    }
  }

  private volumeOf(entry: PopoutSource): number {
    return entry.local ? 1 : this.deps.streamVolume(entry.identity, soundTrackOf(entry));
  }

  /** The stream is gone: the pop-out closes, the session is forgotten. */
  private closeGone(session: PopoutSession): void {
    this.post({ t: "closed", key: session.key });
    this.forget(session.key, session);
    this.deps.shell.close(session.label);
  }

  /** Drops the session (only when `session` is still the key's current one) and its open and frame marks. */
  private forget(key: string, session: PopoutSession | undefined): void {
    if (session && !this.isCurrent(session)) return;
    this.sessions.delete(key);
    delete this.open[key];
    delete this.frames[key];
    this.deps.poppedOut(Object.keys(this.open).length > 0);
    session?.peer?.close();
  }
}
