// The call's connection: fresh joins, switches between channels without a gap, leaving, the one-slot
// queue of requests made while a join or switch is under way, and unexpected disconnects.
//
// Everything runs on the UI thread; concurrency is between awaits. `opGen` orders joins, switches,
// leaves and disconnects: an asynchronous step that finds it changed (or `leaving` set) releases what
// it created and stops.
import { ConnectionState, type Room, type RoomConnectOptions } from "livekit-client";
import type { CueName } from "../../core/sounds";
import type { CallMic } from "./callMic";
import type { CallMicrophone } from "./callMicrophone";
import type { CallModel, CallNotifier } from "./callModel.svelte";
import { disconnectText, errorMessage, rejoinsAfter } from "./callTexts";
import { joinDecision, JoinQueue } from "./joinDecision";

const CONNECT_TIMEOUT_MS = 10_000;
/** Pauses before each attempt to go back into the channel after the connection was lost. */
const REJOIN_DELAYS_MS = [1000, 2000, 4000, 8000, 15_000, 15_000];

export interface VoiceToken {
  url: string;
  token: string;
}

/** What the connection needs from the world: rooms, tokens, the network setting, toasts and cues. */
export interface ConnectionDeps {
  createRoom(): Room;
  requestToken(channelId: string): Promise<VoiceToken>;
  /** The local setting asks for relay-only ICE. */
  wantRelay(): boolean;
  notify: CallNotifier;
  cue(name: CueName): void;
  /** Resolves after that many milliseconds. */
  wait(ms: number): Promise<void>;
}

/** What the rest of the call does at the connection's turns. */
export interface ConnectionSide {
  /** Binds the room's event handlers (each ignores events of a room that is not current). */
  bind(room: Room): void;
  /** The room became current after a fresh join, its microphone published. */
  joined(room: Room): void;
  /** The room became current after a switch. */
  switched(room: Room): void;
  /** The local screen shares stop; answers whether any ran. */
  stopShares(): boolean;
  stopCamera(room: Room): void;
  /** Forgets everything that belonged to the previous room: remote audio, streams, participants. */
  clearRoom(): void;
  /** The rest of clean up: reminder, network, push-to-talk. */
  cleanedUp(): void;
  resetNetwork(): void;
}

/** Thrown inside an operation that found itself superseded; never shown. */
class Stale extends Error {}

export class RoomConnection {
  room: Room | null = null;
  private leaving = false;
  private opGen = 0;
  private readonly queue = new JoinQueue();
  /** Orders the attempts to go back after a lost connection; any user action ends them. */
  private rejoinGen = 0;
  private rejoining = false;

  constructor(
    private readonly model: CallModel,
    private readonly mic: CallMicrophone,
    private readonly deps: ConnectionDeps,
    private readonly side: ConnectionSide,
  ) {}

  get queuedChannelId(): string | null {
    return this.queue.queued;
  }

  /** The user asks for a channel's voice; that ends any attempt to go back into a lost call. */
  async join(channelId: string): Promise<void> {
    if (this.leaving) return;
    if (this.rejoining) this.stopRejoining();
    await this.route(channelId);
  }

  /** Joins, switches to, queues or ignores a channel by the join decision. */
  private async route(channelId: string): Promise<void> {
    const m = this.model;
    const decision = joinDecision(channelId, {
      channelId: m.channelId,
      pendingChannelId: m.pendingChannelId,
      switching: m.switching,
      connecting: m.state === "connecting",
      connected: m.connected,
    });
    if (decision === "queue") this.queue.put(channelId);
    else if (decision === "switch") await this.switchTo(channelId);
    else if (decision === "fresh") await this.freshJoin(channelId);
  }

  private async joinQueued(): Promise<void> {
    if (this.leaving) return;
    const next = this.queue.take();
    if (next) await this.route(next);
  }

  private stale(gen: number): boolean {
    return gen !== this.opGen || this.leaving;
  }

  /** Joins a channel from nothing; answers whether the call got there. A rejoin keeps mute and deafen and fails quietly. */
  private async freshJoin(channelId: string, rejoin = false): Promise<boolean> {
    if (this.room) await this.leave(true);
    const m = this.model;
    const gen = ++this.opGen;
    this.leaving = false;
    m.state = "connecting";
    m.channelId = channelId;
    m.pendingChannelId = null;
    m.switching = false;
    if (!rejoin) {
      m.micMuted = false;
      m.deafened = false;
    }
    let room: Room | null = null;
    let pipeline: CallMic | null = null;
    try {
      const token = await this.deps.requestToken(channelId);
      if (this.stale(gen)) return false;
      pipeline = await this.mic.start(() => !this.stale(gen));
      if (this.stale(gen)) throw new Stale();
      const connected = await this.connectRoom(token, gen, rejoin);
      room = connected.room;
      if (this.stale(gen)) throw new Stale();
      this.room = room;
      m.relay = connected.relay;
      this.mic.micTrack = await this.mic.publish(room);
      if (this.stale(gen) || this.room !== room) throw new Stale();
      this.side.joined(room);
      this.mic.resume();
    } catch (err) {
      if (err instanceof Stale || this.stale(gen)) {
        if (room && this.room === room) this.cleanUp();
        else if (room) abandon(room);
        this.mic.release(pipeline);
        return false;
      }
      // A channel queued behind this join waited for it; it is not joined later on its own.
      this.queue.clear();
      if (!rejoin) this.deps.notify.error(`Не удалось подключиться к голосу: ${errorMessage(err)}`);
      if (room && this.room !== room) abandon(room);
      this.cleanUp();
      // Between attempts to go back, the call still reads as connecting to that channel (no idle flicker).
      if (rejoin) {
        m.state = "connecting";
        m.channelId = channelId;
      }
      return false;
    }
    await this.joinQueued();
    return true;
  }

  private async switchTo(channelId: string): Promise<void> {
    const m = this.model;
    const gen = ++this.opGen;
    const old = this.room;
    if (!old) {
      await this.freshJoin(channelId);
      return;
    }
    m.switching = true;
    m.pendingChannelId = channelId;
    let next: Room | null = null;
    try {
      const token = await this.deps.requestToken(channelId);
      if (this.stale(gen) || this.room !== old) throw new Stale();
      const connected = await this.connectRoom(token, gen);
      next = connected.room;
      if (this.stale(gen) || this.room !== old) throw new Stale();
      this.mic.pendingMic = await this.mic.publish(next);
      if (this.stale(gen) || this.room !== old) throw new Stale();
      // Commit: what belongs to the old room stops there.
      if (m.sharing.length) {
        this.side.stopShares();
        if (!this.stale(gen)) this.deps.notify.info("Демонстрация экрана остановлена при смене канала");
      }
      if (this.stale(gen) || this.room !== old) throw new Stale();
      this.side.stopCamera(old);
      if (this.stale(gen) || this.room !== old) throw new Stale();
      old.removeAllListeners();
      this.side.clearRoom();
      this.room = next;
      m.relay = connected.relay;
      this.mic.micTrack = this.mic.pendingMic;
      m.channelId = channelId;
      m.pendingChannelId = null;
      this.mic.pendingMic = null;
      m.switching = false;
      m.state = "connected";
      void old.disconnect(false).catch(() => undefined);
      if (!this.stale(gen) && this.room === next) {
        this.side.switched(next);
        this.mic.resume();
      }
    } catch (err) {
      this.mic.pendingMic = null;
      if (next && this.room !== next) abandon(next);
      if (!(err instanceof Stale) && !this.stale(gen)) {
        this.queue.clear();
        this.deps.notify.error(`Не удалось перейти в канал: ${errorMessage(err)}`);
        const alive = old.state === ConnectionState.Connected || old.state === ConnectionState.Reconnecting || old.state === ConnectionState.SignalReconnecting;
        if (this.room === old && alive) {
          m.switching = false;
          m.pendingChannelId = null;
          if (old.state === ConnectionState.Connected) m.state = "connected";
          else {
            m.state = "reconnecting";
            this.side.resetNetwork();
          }
          this.mic.resume();
        } else this.cleanUp();
      }
      return;
    }
    await this.joinQueued();
  }

  async leave(silent = false): Promise<void> {
    this.rejoinGen++;
    this.rejoining = false;
    this.queue.clear();
    this.opGen++;
    this.leaving = true;
    const was = this.model.connected;
    this.cleanUp();
    this.leaving = false;
    if (was && !silent) this.deps.cue("self-leave");
  }

  /** The one path back to idle. */
  private cleanUp(): void {
    const m = this.model;
    m.switching = false;
    m.pendingChannelId = null;
    this.mic.pendingMic = null;
    this.side.cleanedUp();
    this.side.stopShares();
    const room = this.room;
    this.room = null;
    if (room) {
      room.removeAllListeners();
      void room.disconnect(true).catch(() => undefined);
    }
    this.side.clearRoom();
    this.mic.stop();
    m.state = "idle";
    m.channelId = null;
    m.micOpen = false;
    m.relay = false;
    m.micLevelDb = -120;
  }

  /** The current room ended without being asked to (not while leaving or switching). */
  disconnected(room: Room, reason: number | undefined): void {
    if (room !== this.room || this.leaving || this.model.switching) return;
    this.opGen++;
    this.deps.notify.error(disconnectText(reason));
    const channelId = this.model.channelId;
    this.cleanUp();
    this.deps.cue("self-leave");
    if (channelId && rejoinsAfter(reason)) void this.rejoin(channelId);
  }

  /**
   * Goes back into the channel whose connection was lost once the media server answers again: a few
   * attempts with growing pauses, the user's mute and deafen kept, shown as connecting meanwhile. A join
   * or a leave by the user ends it.
   */
  private async rejoin(channelId: string): Promise<void> {
    const gen = ++this.rejoinGen;
    this.rejoining = true;
    this.model.state = "connecting";
    this.model.channelId = channelId;
    for (const delay of REJOIN_DELAYS_MS) {
      await this.deps.wait(delay);
      if (gen !== this.rejoinGen) return;
      const joined = await this.freshJoin(channelId, true);
      if (gen !== this.rejoinGen) return;
      if (joined) {
        this.rejoining = false;
        return;
      }
      this.model.state = "connecting";
      this.model.channelId = channelId;
    }
    this.rejoining = false;
    this.cleanUp();
    this.deps.notify.error("Не удалось вернуться в голосовой канал");
  }

  private stopRejoining(): void {
    this.rejoinGen++;
    this.rejoining = false;
    this.opGen++;
    this.cleanUp();
  }

  /** Connects directly, then through the relay (with a word to the user unless `quiet`) when that fails. */
  private async connectRoom(token: VoiceToken, gen: number, quiet = false): Promise<{ room: Room; relay: boolean }> {
    const wantRelay = this.deps.wantRelay();
    try {
      return { room: await this.attempt(token, wantRelay), relay: wantRelay };
    } catch (err) {
      if (wantRelay || this.stale(gen)) throw err;
      if (!quiet) this.deps.notify.info("Прямое соединение не удалось, пробую через ретранслятор…");
      return { room: await this.attempt(token, true), relay: true };
    }
  }

  private async attempt(token: VoiceToken, relay: boolean): Promise<Room> {
    const room = this.deps.createRoom();
    this.side.bind(room);
    const options: RoomConnectOptions = { peerConnectionTimeout: CONNECT_TIMEOUT_MS, websocketTimeout: CONNECT_TIMEOUT_MS };
    if (relay) options.rtcConfig = { iceTransportPolicy: "relay" };
    try {
      await room.connect(token.url, token.token, options);
      return room;
    } catch (err) {
      room.removeAllListeners();
      await room.disconnect().catch(() => undefined);
      throw err;
    }
  }
}

/** Drops a room that never became current: no listeners, local tracks kept. */
function abandon(room: Room): void {
  room.removeAllListeners();
  void room.disconnect(false).catch(() => undefined);
}
