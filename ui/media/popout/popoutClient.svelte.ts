// The pop-out window's side of the relay: says hello until the main window's offer is answered, shows
// the incoming picture, follows "meta", and closes on "closed". Holds the controls' state.
import { connectionLost, iceDecision, isDeadConnection } from "./decisions";
import { gatheringDone, relayCandidate, type Peer, type RelayChannel } from "./peer";
import { nextGen, reportedSize, type RelayCandidate, type RelayMessage } from "./relay";
import type { OwnWindow } from "./windowShell";

export const HELLO_EVERY_MS = 400;
export const HELLO_DEBOUNCE_MS = 300;
export const SIZE_SETTLE_MS = 80;
export const DEFAULT_TITLE = "Демонстрация";
export const CONNECT_FAILED = "Не удалось подключить видео";

export interface ClientDeps {
  key: string;
  openChannel(onMessage: (message: RelayMessage) => void): RelayChannel;
  createPeer(): Peer;
  /** Shows the incoming stream in the video element. */
  show(stream: MediaStream | null, track: MediaStreamTrack): void;
  window: OwnWindow;
  now(): number;
}

export class PopoutClient {
  title = $state(DEFAULT_TITLE);
  volume = $state(1);
  error = $state("");
  onTop = $state(false);
  fullscreen = $state(false);

  private gen = 0;
  private answered = false;
  private lastFresh = -Infinity;
  private helloTimer: ReturnType<typeof setInterval> | null = null;
  private sizeTimer: ReturnType<typeof setTimeout> | null = null;
  private pending: RelayCandidate[] = [];
  private peer: Peer | null = null;
  private answeredOffer: string | null = null;
  private closing = false;
  private channel: RelayChannel | null = null;
  private queue: Promise<void> = Promise.resolve();

  constructor(private readonly deps: ClientDeps) {}

  get key(): string {
    return this.deps.key;
  }

  /** Opens the channel and says hello. */
  start(): void {
    if (this.channel) return;
    this.channel = this.deps.openChannel((m) => {
      if (m.key !== this.key) return;
      this.queue = this.queue.then(() => this.receive(m)).catch(() => {});
    });
    this.freshHello();
  }

  /** Resolves once every message received so far is handled. */
  settled(): Promise<void> {
    return this.queue;
  }

  private post(message: RelayMessage): void {
    this.channel?.post(message);
  }

  private sendHello(): void {
    this.post({ t: "hello", key: this.key, gen: this.gen });
  }

  /** A new generation (unless one started less than 300 ms ago), then hello every 400 ms until answered. */
  freshHello(): void {
    const now = this.deps.now();
    if (this.gen !== 0 && now - this.lastFresh < HELLO_DEBOUNCE_MS) {
      this.sendHello();
      return;
    }
    this.lastFresh = now;
    this.gen = nextGen(this.gen);
    this.pending = [];
    this.answered = false;
    this.startHelloLoop();
    this.sendHello();
  }

  private startHelloLoop(): void {
    if (this.helloTimer !== null) return;
    this.helloTimer = setInterval(() => {
      if (this.answered) this.stopHelloLoop();
      else this.sendHello();
    }, HELLO_EVERY_MS);
  }

  private stopHelloLoop(): void {
    if (this.helloTimer !== null) clearInterval(this.helloTimer);
    this.helloTimer = null;
  }

  private async receive(m: RelayMessage): Promise<void> {
    switch (m.t) {
      case "offer":
        return this.offer(m.sdp);
      case "ice":
        return this.ice(m.candidate, m.gen);
      case "meta":
        this.meta(m.title, m.volume);
        return;
      case "wake":
        this.freshHello();
        return;
      case "closed":
        this.closing = true;
        this.shutDown();
        await this.deps.window.close().catch(() => {});
        return;
      default:
        return; // the pop-out's own messages
    }
  }

  private async offer(sdp: string): Promise<void> {
    // The same offer again (sent while our answer was on its way) would only replace a working connection.
    if (this.answered && sdp === this.answeredOffer && this.peer && !isDeadConnection(this.peer.connectionState)) return;
    this.peer?.close();
    const peer = this.deps.createPeer();
    this.peer = peer;
    peer.addEventListener("track", (event) => this.deps.show(event.streams[0] ?? null, event.track));
    peer.addEventListener("icecandidate", (event) => {
      const candidate = relayCandidate(event.candidate);
      if (candidate && this.peer === peer) this.post({ t: "ice", key: this.key, candidate, gen: this.gen });
    });
    peer.addEventListener("connectionstatechange", () => {
      if (this.peer === peer && !this.closing && connectionLost(peer.connectionState)) this.freshHello();
    });
    try {
      await peer.setRemoteDescription({ type: "offer", sdp });
      const queued = this.pending;
      this.pending = [];
      for (const c of queued) await peer.addIceCandidate(c).catch(() => {});
      await peer.setLocalDescription(await peer.createAnswer());
      await gatheringDone(peer);
      const answer = peer.localDescription?.sdp;
      if (this.peer !== peer) return;
      if (!answer) throw new Error("no answer");
      this.post({ t: "answer", key: this.key, sdp: answer });
      this.answered = true;
      this.answeredOffer = sdp;
      this.stopHelloLoop();
      this.error = "";
    } catch {
      if (this.peer !== peer) return;
      this.error = CONNECT_FAILED;
      this.answered = false;
      this.startHelloLoop();
    }
  }

  private async ice(candidate: RelayCandidate, gen: number): Promise<void> {
    const peer = this.peer;
    const decision = iceDecision(
      { gen: this.gen, hasConnection: !!peer, hasRemoteDescription: !!peer?.remoteDescription, queueWithoutConnection: true },
      gen,
    );
    if (decision === "queue") this.pending.push(candidate);
    else if (decision === "add" && peer) await peer.addIceCandidate(candidate).catch(() => {});
  }

  private meta(title: string, volume: number): void {
    if (title) this.title = title;
    this.volume = volume;
    void this.deps.window.setTitle(this.title).catch(() => {});
  }

  // --- controls -------------------------------------------------------------------------------------------

  setVolume(volume: number): void {
    this.volume = volume;
    this.post({ t: "volume", key: this.key, volume });
  }

  async toggleOnTop(): Promise<void> {
    const on = !this.onTop;
    this.onTop = on;
    try {
      await this.deps.window.setAlwaysOnTop(on);
    } catch {
      this.onTop = !on;
    }
  }

  async toggleFullscreen(): Promise<void> {
    const on = !this.fullscreen;
    this.fullscreen = on;
    try {
      await this.deps.window.setFullscreen(on);
      this.fullscreen = await this.deps.window.isFullscreen();
    } catch {
      this.fullscreen = !on;
    }
  }

  /** The close button: say goodbye, then close. */
  async close(): Promise<void> {
    if (!this.closing) this.post({ t: "bye", key: this.key });
    this.closing = true;
    this.shutDown();
    await this.deps.window.close().catch(() => {});
  }

  /** The page goes away by other means (the system close button): goodbye unless already closing. */
  leave(): void {
    if (!this.closing) this.post({ t: "bye", key: this.key });
    this.closing = true;
    this.shutDown();
  }

  /** Reports the video element's size now (only when both sides are at least 2). */
  reportSize(read: () => { width: number; height: number }): void {
    const { width, height } = read();
    const size = reportedSize(width, height);
    if (size) this.post({ t: "size", key: this.key, ...size });
  }

  /** After a resize: reports the size once it has settled for 80 ms. */
  resized(read: () => { width: number; height: number }): void {
    if (this.sizeTimer !== null) clearTimeout(this.sizeTimer);
    this.sizeTimer = setTimeout(() => {
      this.sizeTimer = null;
      this.reportSize(read);
    }, SIZE_SETTLE_MS);
  }

  private shutDown(): void {
    this.stopHelloLoop();
    if (this.sizeTimer !== null) clearTimeout(this.sizeTimer);
    this.sizeTimer = null;
    this.peer?.close();
    this.peer = null;
  }
}
