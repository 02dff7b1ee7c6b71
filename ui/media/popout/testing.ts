// Fakes of the browser and window pieces for the relay's logic tests only.
import type { Peer, RelayChannel } from "./peer";
import type { RelayMessage } from "./relay";
import type { OwnWindow, PopoutWindowSpec, WindowShell } from "./windowShell";

type Listener = (event: never) => void;

export class FakePeer {
  static made: FakePeer[] = [];
  connectionState: RTCPeerConnectionState = "new";
  iceGatheringState: RTCIceGatheringState = "new";
  localDescription: RTCSessionDescriptionInit | null = null;
  remoteDescription: RTCSessionDescriptionInit | null = null;
  added: RTCIceCandidateInit[] = [];
  tracks: MediaStreamTrack[] = [];
  replaced: MediaStreamTrack[] = [];
  failReplace = false;
  failRemote = false;
  private readonly listeners = new Map<string, Set<Listener>>();
  private readonly n: number;

  constructor() {
    FakePeer.made.push(this);
    this.n = FakePeer.made.length;
  }

  addEventListener(type: string, fn: Listener): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(fn);
  }
  removeEventListener(type: string, fn: Listener): void {
    this.listeners.get(type)?.delete(fn);
  }
  emit(type: string, event: object = {}): void {
    for (const fn of [...(this.listeners.get(type) ?? [])]) (fn as (e: object) => void)(event);
  }
  emitCandidate(text: string): void {
    this.emit("icecandidate", { candidate: text ? { candidate: text, sdpMid: "0", sdpMLineIndex: 0 } : null });
  }
  setState(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    this.emit("connectionstatechange");
  }

  addTrack(track: MediaStreamTrack): RTCRtpSender {
    this.tracks.push(track);
    const sender = {
      replaceTrack: async (t: MediaStreamTrack | null) => {
        if (this.failReplace) throw new Error("replace failed");
        if (t) this.replaced.push(t);
      },
    };
    return sender as unknown as RTCRtpSender;
  }
  async createOffer(): Promise<RTCSessionDescriptionInit> {
    return { type: "offer", sdp: `v=0 offer ${this.n}` };
  }
  async createAnswer(): Promise<RTCSessionDescriptionInit> {
    return { type: "answer", sdp: `v=0 answer ${this.n}` };
  }
  async setLocalDescription(d?: RTCSessionDescriptionInit): Promise<void> {
    this.localDescription = d ?? null;
    this.iceGatheringState = "complete";
    this.emit("icegatheringstatechange");
  }
  async setRemoteDescription(d: RTCSessionDescriptionInit): Promise<void> {
    if (this.failRemote) throw new Error("bad description");
    this.remoteDescription = d;
  }
  async addIceCandidate(c?: RTCIceCandidateInit): Promise<void> {
    if (c) this.added.push(c);
  }
  close(): void {
    this.connectionState = "closed";
  }
}

export const fakePeer = (): Peer => new FakePeer() as unknown as Peer;
export const lastPeer = (): FakePeer => FakePeer.made[FakePeer.made.length - 1]!;

/** Both ends of a channel as one object: what was posted, and a way to deliver a message. */
export class FakeChannel {
  posted: RelayMessage[] = [];
  deliver: (message: RelayMessage) => void = () => {};
  open = (onMessage: (message: RelayMessage) => void): RelayChannel => {
    this.deliver = onMessage;
    return { post: (m) => this.posted.push(m), close: () => {} };
  };
  types(): string[] {
    return this.posted.map((m) => m.t);
  }
  take(): RelayMessage[] {
    const out = this.posted;
    this.posted = [];
    return out;
  }
}

export class FakeShell implements WindowShell {
  windows = new Set<string>();
  created: PopoutWindowSpec[] = [];
  focused: string[] = [];
  closed: string[] = [];
  failCreate = false;
  gone: (label: string) => void = () => {};
  async exists(label: string): Promise<boolean> {
    return this.windows.has(label);
  }
  async create(spec: PopoutWindowSpec): Promise<void> {
    this.created.push(spec);
    if (this.failCreate) throw "creation error";
    this.windows.add(spec.label);
  }
  focus(label: string): void {
    this.focused.push(label);
  }
  close(label: string): void {
    this.closed.push(label);
  }
  watchDestroyed(onGone: (label: string) => void): void {
    this.gone = onGone;
  }
}

export class FakeOwnWindow implements OwnWindow {
  calls: string[] = [];
  fail = false;
  fullscreenState = false;
  private async call(name: string): Promise<void> {
    this.calls.push(name);
    if (this.fail) throw "refused";
  }
  close = () => this.call("close");
  setTitle = (title: string) => this.call(`title:${title}`);
  setAlwaysOnTop = (on: boolean) => this.call(`onTop:${on}`);
  setFullscreen = async (on: boolean) => {
    await this.call(`fullscreen:${on}`);
    this.fullscreenState = on;
  };
  isFullscreen = async () => this.fullscreenState;
}

export function fakeTrack(id: string): MediaStreamTrack {
  return { id } as MediaStreamTrack;
}
