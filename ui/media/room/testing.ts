// A call with a scripted world, for the controller's logic tests only: LiveKit rooms whose `connect`
// and `publishTrack` finish when the test says so, a token call that answers when told, and microphone
// pipelines that behave like `MicPipeline` (a start overtaken by a later start or a stop fails with
// "AbortError"). Every step the controller waits on is a `Step` the test resolves or fails.
import { ConnectionState, type LocalAudioTrack, type Room } from "livekit-client";
import type { MicOptions, MicStatus } from "../mic";
import type { CallMic } from "./callMic";
import { RoomController, type VoiceToken } from "./callController.svelte";

export type StepKind = "token" | "mic" | "connect" | "publish" | "replace" | "wait" | "ptt" | "stats";

/** One awaited step of the controller, held until the test settles it. */
export class Step<T = void> {
  settled = false;
  readonly promise: Promise<T>;
  private ok!: (value: T) => void;
  private fail!: (err: unknown) => void;

  constructor(
    readonly kind: StepKind,
    readonly label: string,
    private readonly value: () => T,
  ) {
    this.promise = new Promise<T>((resolve, reject) => {
      this.ok = resolve;
      this.fail = reject;
    });
  }

  resolve(): void {
    if (this.settled) return;
    this.settled = true;
    this.ok(this.value());
  }

  reject(err: unknown): void {
    if (this.settled) return;
    this.settled = true;
    this.fail(err);
  }
}

export function namedError(name: string, message = name): Error {
  return Object.assign(new Error(message), { name });
}

let trackCount = 0;

/** A media track as far as the call looks at it. */
export class FakeMediaTrack {
  readonly id = `mt${++trackCount}`;
  readonly kind = "audio";
  ended = false;
  constructor(
    readonly options: MicOptions,
    /** The pipeline whose gate the track's sound passes. */
    readonly gate: FakeMic | null = null,
  ) {}
  stop(): void {
    this.ended = true;
  }
}

/** Behaves like `MicPipeline`: `start` stops the previous run; a start overtaken by a start or a stop fails with "AbortError". */
export class FakeMic implements CallMic {
  onStatus: ((status: MicStatus) => void) | null = null;
  private current: FakeMediaTrack | null = null;
  private starting: Step<void> | null = null;
  stops = 0;
  /** What the call last set on the gate and the pipeline's own output. */
  muted = false;
  pttDown = false;
  outputDevice: string | null = null;

  constructor(private readonly world: FakeWorld) {}

  get track(): MediaStreamTrack | null {
    return this.current as unknown as MediaStreamTrack | null;
  }

  get running(): FakeMediaTrack | null {
    return this.current;
  }

  /** Running or starting. */
  get live(): boolean {
    return this.current !== null || this.starting !== null;
  }

  async start(options: MicOptions): Promise<MediaStreamTrack> {
    this.release();
    const step = this.world.step<void>("mic", options.deviceId ?? "", () => undefined);
    this.starting = step;
    try {
      await step.promise;
    } finally {
      if (this.starting !== step) throw namedError("AbortError", "Запуск микрофона отменён");
      this.starting = null;
    }
    this.current = new FakeMediaTrack(options, this);
    return this.current as unknown as MediaStreamTrack;
  }

  async stop(): Promise<void> {
    this.stops++;
    this.release();
  }

  /** Stops the run; a start under way learns it when its step returns, as the real one does after getUserMedia. */
  private release(): void {
    this.current?.stop();
    this.current = null;
    this.starting = null;
  }

  configure(): void {}
  setMuted(muted: boolean): void {
    this.muted = muted;
  }
  setPtt(down: boolean): void {
    this.pttDown = down;
  }
  async setOutputDevice(deviceId: string): Promise<void> {
    this.outputDevice = deviceId;
  }
}

/** The call's wrapper of the microphone's track, published into a room. */
export class FakeLocalTrack {
  muted = false;
  constructor(
    private readonly world: FakeWorld,
    public mediaStreamTrack: FakeMediaTrack,
  ) {}
  async mute(): Promise<this> {
    this.muted = true;
    return this;
  }
  async unmute(): Promise<this> {
    this.muted = false;
    return this;
  }
  async replaceTrack(track: FakeMediaTrack): Promise<this> {
    this.world.placed.push({ device: track.options.deviceId, gateMuted: track.gate?.muted ?? null });
    await this.world.step<void>("replace", track.id, () => undefined).promise;
    this.mediaStreamTrack = track;
    return this;
  }
}

class FakeLocalParticipant {
  identity = "me";
  name = "Я";
  connectionQuality = "excellent";
  readonly trackPublications = new Map<string, unknown>();
  readonly published: FakeLocalTrack[] = [];

  constructor(private readonly room: FakeRoom) {}

  async publishTrack(track: FakeLocalTrack): Promise<object> {
    await this.room.world.step<void>("publish", this.room.channel, () => undefined).promise;
    this.published.push(track);
    return {};
  }
  async unpublishTrack(): Promise<void> {}
  async setAttributes(): Promise<void> {}
  async setName(): Promise<void> {}
  async publishData(): Promise<void> {}
  getTrackPublication(): undefined {
    return undefined;
  }
}

/** Someone else in the room, as far as the call's volumes and roster read them. */
export class FakeRemoteParticipant {
  readonly name: string;
  readonly attributes: Record<string, string> = {};
  readonly connectionQuality = "good";
  readonly isCameraEnabled = false;
  readonly trackPublications = new Map<string, unknown>();
  /** The voice volume the call last set. */
  volume: number | null = null;
  constructor(readonly identity: string) {
    this.name = identity;
  }
  setVolume(volume: number): void {
    this.volume = volume;
  }
  getTrackPublication(): undefined {
    return undefined;
  }
}

type Handler = (...args: unknown[]) => void;

export class FakeRoom {
  state: ConnectionState = ConnectionState.Disconnected;
  channel = "";
  relay = false;
  disconnected = false;
  readonly localParticipant = new FakeLocalParticipant(this);
  readonly remoteParticipants = new Map<string, FakeRemoteParticipant>();
  /** The speaker the room plays to ("" is the system's default). */
  outputDevice: string | null = null;
  private handlers = new Map<string, Handler[]>();
  /** The peer connections' statistics; each read is a "stats" step while the world holds them. */
  readonly engine = {
    pcManager: {
      publisher: { getStats: () => this.stats() },
      subscriber: { getStats: () => undefined },
    },
  };

  constructor(readonly world: FakeWorld) {}

  private stats(): Promise<RTCStatsReport> | undefined {
    if (!this.world.statsRtt) return undefined;
    const rtt = this.world.statsRtt;
    const report = () => new Map([["pair", { type: "candidate-pair", state: "succeeded", nominated: true, currentRoundTripTime: rtt }]]) as unknown as RTCStatsReport;
    return this.world.holdStats ? this.world.step("stats", this.channel, report).promise : Promise.resolve(report());
  }

  /** Someone joins the room. */
  addRemote(identity: string): FakeRemoteParticipant {
    const p = new FakeRemoteParticipant(identity);
    this.remoteParticipants.set(identity, p);
    this.emit("participantConnected", p);
    return p;
  }

  on(event: string, fn: Handler): this {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), fn]);
    return this;
  }

  removeAllListeners(): this {
    this.handlers = new Map();
    return this;
  }

  /** The server or the network ended the room: the SDK drops it and tells why. */
  drop(reason?: number): void {
    this.state = ConnectionState.Disconnected;
    this.disconnected = true;
    this.emit("disconnected", reason);
  }

  emit(event: string, ...args: unknown[]): void {
    for (const fn of this.handlers.get(event) ?? []) fn(...args);
  }

  async connect(url: string, _token: string, options?: { rtcConfig?: RTCConfiguration }): Promise<void> {
    this.channel = url.replace(/^.*\//, "");
    this.relay = options?.rtcConfig?.iceTransportPolicy === "relay";
    this.state = ConnectionState.Connecting;
    await this.world.step<void>("connect", this.channel, () => undefined).promise;
    if (!this.disconnected) this.state = ConnectionState.Connected;
  }

  async disconnect(): Promise<void> {
    this.disconnected = true;
    this.state = ConnectionState.Disconnected;
  }

  async startAudio(): Promise<void> {}
  async switchActiveDevice(kind: MediaDeviceKind, deviceId: string): Promise<boolean> {
    if (kind === "audiooutput") this.outputDevice = deviceId;
    return true;
  }

  /** Connected, not dropped, and with its listeners: the room the call is in. */
  get live(): boolean {
    return this.state === ConnectionState.Connected && !this.disconnected && this.handlers.size > 0;
  }

  /** The published microphone tracks that still carry sound. */
  get liveMicTracks(): FakeMediaTrack[] {
    return this.localParticipant.published.map((t) => t.mediaStreamTrack).filter((t) => !t.ended);
  }
}

/** One registration of the push-to-talk key. */
export interface PttRegistration {
  key: string;
  press(down: boolean): void;
  /** Registered and not given back. */
  held: boolean;
}

export interface Notice {
  kind: "info" | "error";
  text: string;
}

/** The scripted world: every room, token request, pipeline and step the call made, in order. */
export class FakeWorld {
  readonly steps: Step<unknown>[] = [];
  readonly rooms: FakeRoom[] = [];
  readonly mics: FakeMic[] = [];
  readonly notices: Notice[] = [];
  readonly ptt: PttRegistration[] = [];
  /** Each replacement of the published microphone track: its device, and whether its gate was muted then. */
  readonly placed: { device: string | undefined; gateMuted: boolean | null }[] = [];
  /** The round-trip time (seconds) the peer connections report; none while null. */
  statsRtt: number | null = null;
  holdStats = false;

  step<T>(kind: StepKind, label: string, value: () => T): Step<T> {
    const s = new Step(kind, label, value);
    this.steps.push(s as Step<unknown>);
    return s;
  }

  /** Steps not yet settled, oldest first. */
  pending(kind?: StepKind): Step<unknown>[] {
    return this.steps.filter((s) => !s.settled && (!kind || s.kind === kind));
  }

  get errors(): string[] {
    return this.notices.filter((n) => n.kind === "error").map((n) => n.text);
  }

  get liveRooms(): FakeRoom[] {
    return this.rooms.filter((r) => r.live);
  }

  get liveMics(): FakeMic[] {
    return this.mics.filter((m) => m.live);
  }

  /** The keys registered and not released. */
  get heldKeys(): string[] {
    return this.ptt.filter((r) => r.held).map((r) => r.key);
  }
}

/** Lets every promise continuation that is ready run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** Resolves the oldest pending step (leaving `held` alone) until none is left; at most `limit` steps. */
export async function runSteps(world: FakeWorld, held: Step<unknown> | null = null, limit = Infinity): Promise<void> {
  for (let n = 0; n < limit; n++) {
    await settle();
    const next = world.pending().find((s) => s !== held);
    if (!next) return;
    next.resolve();
  }
  await settle();
}

export function makeCall(): { call: RoomController; world: FakeWorld } {
  const world = new FakeWorld();
  const call = new RoomController({
    createRoom: () => {
      const room = new FakeRoom(world);
      world.rooms.push(room);
      return room as unknown as Room;
    },
    requestToken: (channelId) =>
      world.step<VoiceToken>("token", channelId, () => ({ url: `wss://media.test/${channelId}`, token: `t-${channelId}` })).promise,
    createMicPipeline: () => {
      const mic = new FakeMic(world);
      world.mics.push(mic);
      return mic;
    },
    wrapMicTrack: (track) => new FakeLocalTrack(world, track as unknown as FakeMediaTrack) as unknown as LocalAudioTrack,
    registerPtt: (key, onKey) => {
      const reg: PttRegistration = { key, press: onKey, held: false };
      world.ptt.push(reg);
      return world.step("ptt", key, () => {
        reg.held = true;
        return () => void (reg.held = false);
      }).promise;
    },
    notify: {
      info: (text) => world.notices.push({ kind: "info", text }),
      error: (text) => world.notices.push({ kind: "error", text }),
    },
    cue: () => undefined,
    wait: (ms) => world.step<void>("wait", String(ms), () => undefined).promise,
    keepVideoInBackground: () => undefined,
  });
  return { call, world };
}

/** Resolves the oldest pending steps until a step of that kind waits; answers it (held). */
export async function advanceTo(world: FakeWorld, kind: StepKind): Promise<Step<unknown>> {
  for (let n = 0; n < 50; n++) {
    await settle();
    const waiting = world.pending(kind)[0];
    if (waiting) return waiting;
    const next = world.pending()[0];
    if (!next) break;
    next.resolve();
  }
  throw new Error(`the call never waited on a ${kind} step`);
}
