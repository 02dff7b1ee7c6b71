// roomController: the main window's voice call. Joins a channel's LiveKit room, switches rooms without
// a gap, leaves, keeps the participants with their media state, applies volumes, measures the network,
// reports the local media state to the server and plays the call's sound cues.
//
// Everything runs on the UI thread; concurrency is between awaits. `opGen` orders joins, switches,
// leaves and disconnects: an asynchronous step that finds it changed (or `leaving` set) releases what
// it created and stops. `netGen` orders network polls. Attribute writes go through one chain.
import {
  ConnectionState,
  LocalAudioTrack,
  RemoteAudioTrack,
  Room,
  RoomEvent,
  Track,
  type AdaptiveStreamSettings,
  type Participant,
  type RemoteParticipant,
  type RemoteTrack,
  type RoomConnectOptions,
  type RoomOptions,
} from "livekit-client";
import { api } from "../../core/api";
import { streamVolumeKey } from "../../core/settings";
import { authSession } from "../../core/authSession.svelte";
import { settingsStore } from "../../core/settingsStore.svelte";
import { playCue } from "../../core/sounds";
import { toasts } from "../../core/toasts.svelte";
import { communityStore } from "../../community/communityStore.svelte";
import { registerVoiceHooks } from "../../community/layoutHooks";
import { onSettingsChange } from "../../core/settingsChanges";
import { callLayout } from "../callLayout.svelte";
import { MicPipeline, MutedTalkDetector, micOptionsFromSettings, pttRegistrationFailedText, registerPushToTalk, type MicStatus } from "../mic";
import { mutedTalkEligible, type CallMic } from "./callMic";
import { disconnectText, errorMessage, micFailureText, type CallState } from "./callTexts";
import { joinDecision, JoinQueue } from "./joinDecision";
import { sampleNetwork, sdkQuality, unmeasured, type LossSample, type NetQuality, type StatsEntry } from "./networkGrade";
import { displayName, presenceAttributes, watchingAttribute, type CallParticipant, type MicState } from "./participants";
import { streamSoundVolume, voiceVolume, type VolumeInputs } from "./volumes";
import { WriteChain } from "./writeChain";
import { CallStreams } from "../stage/callStreams";
import { ScreenShares } from "../screen/screenShares";
import type { StreamEntry } from "../stage/streams";
import type { VideoTrack } from "../stage/publicationEntry";
import { audioMode, sourceKey, type CaptureSource } from "../screen/sources";
import { inkSenderOf } from "../ink/permission";
import { INK_TOPIC } from "../ink/wire";

export type { CallParticipant } from "./participants";

export type { StreamEntry } from "../stage/streams";

// Adaptive stream: video is lowered to the size it is shown at and paused where it is not shown, also
// while the page is in the background (minimised, hidden to the tray), except while pop-out windows
// show streams of the call: the user watches those with the main window put away. The SDK hands this
// one object to every remote video track and reads the flag whenever the page's visibility changes.
const ADAPTIVE_STREAM: AdaptiveStreamSettings = { pauseVideoInBackground: true };

const ROOM_OPTIONS: RoomOptions = {
  adaptiveStream: ADAPTIVE_STREAM,
  dynacast: true,
  webAudioMix: true,
  stopLocalTrackOnUnpublish: true,
  publishDefaults: { dtx: true, red: true, audioPreset: { maxBitrate: 48000 }, videoCodec: "vp8", simulcast: true },
} as RoomOptions;

const CONNECT_TIMEOUT_MS = 10_000;
const NET_PERIOD_MS = 2000;
const MIC_PUBLISH = { source: Track.Source.Microphone, name: "microphone", dtx: true, red: true, audioPreset: { maxBitrate: 48000 } };

/** Thrown inside an operation that found itself superseded; never shown. */
class Stale extends Error {}

interface VoiceToken {
  url: string;
  token: string;
}

interface StatsSource {
  getStats(): Promise<RTCStatsReport> | undefined;
}
/** The room's peer connections, which the SDK does not type publicly. */
interface EngineView {
  engine?: { pcManager?: { publisher?: StatsSource; subscriber?: StatsSource } };
}

class RoomController {
  // --- observable state ---------------------------------------------------------------------------
  state: CallState = $state("idle");
  channelId: string | null = $state(null);
  pendingChannelId: string | null = $state(null);
  switching = $state(false);
  micMuted = $state(false);
  deafened = $state(false);
  micAvailable = $state(true);
  cameraOn = $state(false);
  screenOn = $state(false);
  sharing: number[] = $state([]);
  sharingAudio: number[] = $state([]);
  participants: CallParticipant[] = $state([]);
  speaking: Record<string, true> = $state({});
  micLevelDb = $state(-120);
  micOpen = $state(false);
  mutedTalk = $state(false);
  relay = $state(false);
  screens: StreamEntry<VideoTrack>[] = $state([]);
  cameras: StreamEntry<VideoTrack>[] = $state([]);
  watching: string | null = $state(null);
  latencyMs: number | null = $state(null);
  packetLossPct = $state(0);
  netQuality: NetQuality = $state("unknown");

  readonly connected = $derived(this.state === "connected" || this.state === "reconnecting");

  // --- internal -------------------------------------------------------------------------------------
  private room: Room | null = null;
  private mic: CallMic = new MicPipeline();
  private readonly mutedTalkDetector = new MutedTalkDetector();
  private mutedTalkTimer: ReturnType<typeof setTimeout> | null = null;
  /** Orders push-to-talk registrations: one that finishes after a newer one (or clean up) is released. */
  private pttGen = 0;
  private micTrack: LocalAudioTrack | null = null;
  private pendingMic: LocalAudioTrack | null = null;
  private unregisterPtt: (() => void) | null = null;
  private mutedBeforeDeafen = false;
  private leaving = false;
  private opGen = 0;
  private netTimer: ReturnType<typeof setInterval> | null = null;
  private netGen = 0;
  private lossSample: LossSample | null = null;
  private readonly queue = new JoinQueue();
  private readonly presenceWrite = new WriteChain();
  private audioBox: HTMLElement | null = null;
  private readonly audioEls = new Map<string, HTMLMediaElement>();
  /** Where data messages of the drawing topic go, with the sending participant's identity. */
  inkReceiver: ((sender: string, bytes: Uint8Array) => void) | null = null;

  /** Puts another microphone pipeline in place (before a call starts). */
  useMic(mic: CallMic): void {
    this.mic = mic;
  }

  /** Test and diagnostics view of the queued channel. */
  get queuedChannelId(): string | null {
    return this.queue.queued;
  }

  // --- join, switch, leave ------------------------------------------------------------------------
  async join(channelId: string): Promise<void> {
    if (this.leaving) return;
    const decision = joinDecision(channelId, {
      channelId: this.channelId,
      pendingChannelId: this.pendingChannelId,
      switching: this.switching,
      connecting: this.state === "connecting",
      connected: this.connected,
    });
    if (decision === "queue") this.queue.put(channelId);
    else if (decision === "switch") await this.switchTo(channelId);
    else if (decision === "fresh") await this.freshJoin(channelId);
  }

  private async joinQueued(): Promise<void> {
    if (this.leaving) return;
    const next = this.queue.take();
    if (next) await this.join(next);
  }

  private stale(gen: number): boolean {
    return gen !== this.opGen || this.leaving;
  }

  private async freshJoin(channelId: string): Promise<void> {
    if (this.room) await this.leave(true);
    const gen = ++this.opGen;
    this.leaving = false;
    this.state = "connecting";
    this.channelId = channelId;
    this.pendingChannelId = null;
    this.switching = false;
    this.micMuted = false;
    this.deafened = false;
    let room: Room | null = null;
    try {
      const token = await this.requestToken(channelId);
      if (this.stale(gen)) return;
      await this.startMic();
      if (this.stale(gen)) {
        void this.mic.stop();
        return;
      }
      const connected = await this.connectRoom(token, gen);
      room = connected.room;
      if (this.stale(gen)) throw new Stale();
      this.room = room;
      this.relay = connected.relay;
      this.micTrack = await this.publishMic(room);
      if (this.stale(gen) || this.room !== room) throw new Stale();
      this.setupPtt();
      this.hydrate(room);
      this.state = "connected";
      this.startNetPolling();
      this.writePresence();
      playCue("self-join");
      void room.startAudio().catch(() => undefined);
    } catch (err) {
      if (err instanceof Stale || this.stale(gen)) {
        if (room && this.room === room) this.cleanUp();
        else if (room) abandon(room);
        if (!this.room) void this.mic.stop();
        return;
      }
      toasts.error(`Не удалось подключиться к голосу: ${errorMessage(err)}`);
      if (room && this.room !== room) abandon(room);
      this.cleanUp();
      return;
    }
    await this.joinQueued();
  }

  private async switchTo(channelId: string): Promise<void> {
    const gen = ++this.opGen;
    const old = this.room;
    if (!old) {
      await this.freshJoin(channelId);
      return;
    }
    this.switching = true;
    this.pendingChannelId = channelId;
    let next: Room | null = null;
    try {
      const token = await this.requestToken(channelId);
      if (this.stale(gen) || this.room !== old) throw new Stale();
      const connected = await this.connectRoom(token, gen);
      next = connected.room;
      if (this.stale(gen) || this.room !== old) throw new Stale();
      this.pendingMic = await this.publishMic(next);
      if (this.stale(gen) || this.room !== old) throw new Stale();
      // Commit: what belongs to the old room stops there.
      if (this.sharing.length) {
        this.stopAllShares();
        if (!this.stale(gen)) toasts.info("Демонстрация экрана остановлена при смене канала");
      }
      if (this.stale(gen) || this.room !== old) throw new Stale();
      this.stopCamera(old);
      if (this.stale(gen) || this.room !== old) throw new Stale();
      old.removeAllListeners();
      this.removeAllAudio();
      this.room = next;
      this.relay = connected.relay;
      this.micTrack = this.pendingMic;
      this.channelId = channelId;
      this.pendingChannelId = null;
      this.pendingMic = null;
      this.switching = false;
      this.state = "connected";
      this.screens = [];
      this.cameras = [];
      this.watching = null;
      this.participants = [];
      this.speaking = {};
      this.cameraOn = false;
      this.screenOn = false;
      this.sharing = [];
      this.sharingAudio = [];
      this.resetNetwork();
      void old.disconnect(false).catch(() => undefined);
      if (!this.stale(gen) && this.room === next) {
        this.hydrate(next);
        this.startNetPolling();
        this.writePresence();
        playCue("self-join");
        void next.startAudio().catch(() => undefined);
      }
    } catch (err) {
      this.pendingMic = null;
      if (next && this.room !== next) abandon(next);
      if (!(err instanceof Stale) && !this.stale(gen)) {
        toasts.error(`Не удалось перейти в канал: ${errorMessage(err)}`);
        const alive = old.state === ConnectionState.Connected || old.state === ConnectionState.Reconnecting || old.state === ConnectionState.SignalReconnecting;
        if (this.room === old && alive) {
          this.switching = false;
          this.pendingChannelId = null;
          if (old.state === ConnectionState.Connected) this.state = "connected";
          else {
            this.state = "reconnecting";
            this.resetNetwork();
          }
        } else this.cleanUp();
      }
      return;
    }
    await this.joinQueued();
  }

  async leave(silent = false): Promise<void> {
    this.queue.clear();
    this.opGen++;
    this.leaving = true;
    const was = this.connected;
    this.cleanUp();
    this.leaving = false;
    if (was && !silent) playCue("self-leave");
  }

  /** The one path back to idle. */
  private cleanUp(): void {
    this.clearMutedTalk();
    this.resetNetwork();
    this.switching = false;
    this.pendingChannelId = null;
    this.pendingMic = null;
    this.releasePtt();
    this.stopAllShares();
    const room = this.room;
    this.room = null;
    if (room) {
      room.removeAllListeners();
      void room.disconnect(true).catch(() => undefined);
    }
    this.removeAllAudio();
    this.mic.onStatus = null;
    void this.mic.stop();
    this.micTrack = null;
    this.state = "idle";
    this.channelId = null;
    this.participants = [];
    this.speaking = {};
    this.screens = [];
    this.cameras = [];
    this.watching = null;
    this.cameraOn = false;
    this.screenOn = false;
    this.micOpen = false;
    this.relay = false;
    this.micLevelDb = -120;
    this.sharing = [];
    this.sharingAudio = [];
    queueMicrotask(() => {
      if (this.state === "idle" && (callLayout.pickerOpen || callLayout.fullscreen)) {
        callLayout.pickerOpen = false;
        callLayout.exitFullscreen();
      }
    });
  }

  private onUnexpectedDisconnect(room: Room, reason: number | undefined): void {
    if (room !== this.room || this.leaving || this.switching) return;
    this.opGen++;
    toasts.error(disconnectText(reason));
    this.cleanUp();
    playCue("self-leave");
  }

  // --- steps ------------------------------------------------------------------------------------------
  private async requestToken(channelId: string): Promise<VoiceToken> {
    const reply = await api.post<unknown>(`/channels/${encodeURIComponent(channelId)}/voice-token`, {});
    const r = (typeof reply === "object" && reply ? reply : {}) as Record<string, unknown>;
    if (typeof r.url !== "string" || typeof r.token !== "string") throw new Error("Некорректный ответ сервера");
    return { url: r.url, token: r.token };
  }

  private async startMic(): Promise<void> {
    this.mic.onStatus = (s) => this.onMicStatus(s);
    try {
      await this.mic.start(micOptionsFromSettings(settingsStore.data));
      this.micAvailable = true;
      this.applyOutputDevice();
    } catch (err) {
      this.micAvailable = false;
      this.micMuted = true;
      toasts.error(micFailureText(err instanceof Error || err instanceof DOMException ? err.name : undefined));
    }
  }

  private async publishMic(room: Room): Promise<LocalAudioTrack | null> {
    const mt = this.mic.track;
    if (!mt) return null;
    const track = new LocalAudioTrack(mt, undefined, true);
    await room.localParticipant.publishTrack(track, MIC_PUBLISH);
    if (this.micMuted) await track.mute().catch(() => undefined);
    return track;
  }

  private async connectRoom(token: VoiceToken, gen: number): Promise<{ room: Room; relay: boolean }> {
    const wantRelay = settingsStore.data.networkMode === "relay";
    try {
      return { room: await this.attempt(token, wantRelay), relay: wantRelay };
    } catch (err) {
      if (wantRelay || this.stale(gen)) throw err;
      toasts.info("Прямое соединение не удалось, пробую через ретранслятор…");
      return { room: await this.attempt(token, true), relay: true };
    }
  }

  private async attempt(token: VoiceToken, relay: boolean): Promise<Room> {
    const room = new Room(ROOM_OPTIONS);
    this.bind(room);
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

  /** Handles what the room already has as if it had just happened, then syncs. */
  private hydrate(room: Room): void {
    for (const p of room.remoteParticipants.values()) {
      for (const pub of p.trackPublications.values()) {
        if (pub.track && pub.isSubscribed) this.onTrackSubscribed(pub.track, p);
      }
    }
    this.streams.hydrate(room);
    this.syncParticipants();
    this.applyVolumes();
  }

  // --- room events ----------------------------------------------------------------------------------
  private bind(room: Room): void {
    const here = (): boolean => room === this.room;
    room
      .on(RoomEvent.ParticipantConnected, (p) => {
        if (!here()) return;
        this.syncParticipants();
        this.applyVolumes();
        if (p.identity !== authSession.user?.id) playCue("join");
      })
      .on(RoomEvent.ParticipantDisconnected, (p) => {
        if (!here()) return;
        this.syncParticipants();
        this.streams.participantLeft(p.identity);
        if (p.identity !== authSession.user?.id) playCue("leave");
      })
      .on(RoomEvent.TrackSubscribed, (track, _pub, p) => {
        if (here()) this.onTrackSubscribed(track, p);
      })
      .on(RoomEvent.TrackUnsubscribed, (track) => {
        if (!here()) return;
        if (track.kind === Track.Kind.Audio) this.removeAudio(track);
        else this.syncParticipants();
      })
      .on(RoomEvent.LocalTrackPublished, () => here() && this.syncParticipants())
      .on(RoomEvent.LocalTrackUnpublished, () => here() && this.syncParticipants())
      .on(RoomEvent.TrackMuted, () => here() && this.syncParticipants())
      .on(RoomEvent.TrackUnmuted, () => here() && this.syncParticipants())
      .on(RoomEvent.TrackPublished, () => here() && this.syncParticipants())
      .on(RoomEvent.TrackUnpublished, () => here() && this.syncParticipants())
      .on(RoomEvent.ConnectionQualityChanged, () => here() && this.syncParticipants())
      .on(RoomEvent.ParticipantAttributesChanged, () => here() && this.syncParticipants())
      .on(RoomEvent.ParticipantNameChanged, () => here() && this.refreshNames())
      .on(RoomEvent.ActiveSpeakersChanged, (speakers: Participant[]) => {
        if (here()) this.speaking = Object.fromEntries(speakers.map((s) => [s.identity, true as const]));
      })
      .on(RoomEvent.MediaDevicesError, (e: Error) => {
        if (here()) toasts.error(e?.message ? `Ошибка аудио- или видеоустройства: ${e.message}` : "Ошибка аудио- или видеоустройства");
      })
      .on(RoomEvent.Reconnecting, () => {
        if (!here() || this.switching) return;
        this.state = "reconnecting";
        this.resetNetwork();
      })
      .on(RoomEvent.Reconnected, () => {
        if (!here() || this.switching) return;
        this.state = "connected";
        this.syncParticipants();
        this.applyVolumes();
        this.startNetPolling();
        this.writePresence();
      })
      .on(RoomEvent.DataReceived, (payload, participant, _kind, topic) => {
        if (!here() || topic !== INK_TOPIC || !this.inkReceiver) return;
        const sender = inkSenderOf(participant?.identity, new Set(room.remoteParticipants.keys()), room.localParticipant.identity);
        if (sender) this.inkReceiver(sender, payload);
      })
      .on(RoomEvent.Disconnected, (reason?: number) => this.onUnexpectedDisconnect(room, reason));
    this.streams.bind(room, here);
  }

  private onTrackSubscribed(track: RemoteTrack, p: RemoteParticipant): void {
    if (track.kind === Track.Kind.Audio) {
      const key = track.sid ?? `${p.identity}:${track.mediaStreamTrack.id}`;
      if (!this.audioEls.has(key)) {
        const el = track.attach();
        el.dataset.remoteAudio = p.identity;
        el.dataset.trackName = p.getTrackPublicationBySid(track.sid ?? "")?.trackName ?? "";
        this.container().appendChild(el);
        this.audioEls.set(key, el);
      }
      this.applyVolumes();
    } else {
      this.syncParticipants();
    }
  }

  private container(): HTMLElement {
    if (!this.audioBox) {
      this.audioBox = document.createElement("div");
      this.audioBox.hidden = true;
      this.audioBox.dataset.callAudio = "";
      document.body.appendChild(this.audioBox);
    }
    return this.audioBox;
  }

  private removeAudio(track: RemoteTrack): void {
    for (const [key, el] of this.audioEls) {
      if (key !== track.sid && el.srcObject instanceof MediaStream && !el.srcObject.getTracks().includes(track.mediaStreamTrack)) continue;
      track.detach(el);
      el.remove();
      this.audioEls.delete(key);
    }
  }

  private removeAllAudio(): void {
    for (const el of this.audioEls.values()) {
      el.srcObject = null;
      el.remove();
    }
    this.audioEls.clear();
  }

  // --- participants -----------------------------------------------------------------------------------
  syncParticipants(): void {
    const room = this.room;
    if (!room) {
      this.participants = [];
      return;
    }
    const selfName = authSession.user?.username;
    const name = (identity: string, roomName: string | undefined, local: boolean): string =>
      displayName({ known: communityStore.users[identity]?.username, roomName, local, selfName });
    const lp = room.localParticipant;
    const local: CallParticipant = {
      id: lp.identity,
      name: name(lp.identity, lp.name, true),
      local: true,
      mic: !this.micAvailable ? "none" : this.micMuted ? "muted" : "on",
      camera: this.cameraOn,
      screen: this.screenOn,
      deafened: this.deafened,
      drawLocked: settingsStore.data.drawAllowed !== true,
      watching: this.watching ?? "",
      quality: sdkQuality(lp.connectionQuality),
    };
    const remote = [...room.remoteParticipants.values()].map((p): CallParticipant => {
        const micPub = p.getTrackPublication(Track.Source.Microphone);
        const mic: MicState = !micPub ? "none" : micPub.isMuted ? "muted" : "on";
        const screen = [...p.trackPublications.values()].some(
          (pub) => pub.source === Track.Source.ScreenShare && pub.kind === Track.Kind.Video && !pub.isMuted && !!pub.track,
        );
        const attrs = p.attributes ?? {};
        return {
          id: p.identity,
          name: name(p.identity, p.name, false),
          local: false,
          mic,
          camera: p.isCameraEnabled,
          screen,
          deafened: attrs.deafened === "1",
          drawLocked: attrs.ink === "0",
          watching: watchingAttribute(attrs.watching),
          quality: sdkQuality(p.connectionQuality),
        };
      });
    this.participants = [local, ...remote];
    if (this.connected && authSession.user) this.publishMedia();
  }

  publishMedia(): void {
    if (!this.connected || !authSession.user) return;
    communityStore.reportMedia({
      camera: this.cameraOn,
      screen: this.screenOn,
      muted: !this.micAvailable || this.micMuted,
      deafened: this.deafened,
    });
  }

  refreshNames(): void {
    this.syncParticipants();
    this.streams.refresh();
    const room = this.room;
    const own = authSession.user?.username;
    if (room && own && room.localParticipant.name !== own) void room.localParticipant.setName(own).catch(() => undefined);
  }

  // --- mute and deafen --------------------------------------------------------------------------------
  toggleMute(): void {
    if (!this.micAvailable) {
      toasts.error("Микрофон недоступен");
      return;
    }
    const next = !this.micMuted;
    this.setMuted(next);
    if (!next && this.deafened) this.setDeafened(false);
  }

  setMuted(muted: boolean): void {
    this.micMuted = muted;
    this.mic.setMuted(muted);
    for (const t of [this.micTrack, this.pendingMic]) {
      if (!t) continue;
      void (muted ? t.mute() : t.unmute()).catch(() => undefined);
    }
    playCue(muted ? "mute" : "unmute");
    if (!muted) this.clearMutedTalk();
    this.syncParticipants();
  }

  toggleDeafen(): void {
    this.setDeafened(!this.deafened);
  }

  setDeafened(deafened: boolean): void {
    if (deafened) {
      this.mutedBeforeDeafen = this.micMuted;
      this.deafened = true;
      if (this.micAvailable && !this.micMuted) this.setMuted(true);
    } else {
      this.deafened = false;
      if (this.micAvailable && !this.mutedBeforeDeafen && this.micMuted) this.setMuted(false);
    }
    this.applyVolumes();
    this.syncParticipants();
    this.writePresence();
  }

  // --- volumes and output -------------------------------------------------------------------------------
  userVolume(identity: string): number {
    return settingsStore.userVolume(identity);
  }
  setUserVolume(identity: string, value: number): void {
    settingsStore.setUserVolume(identity, value);
    this.applyVolumes();
  }
  userMuted(identity: string): boolean {
    return settingsStore.userMuted(identity);
  }
  setUserMuted(identity: string, muted: boolean): void {
    settingsStore.setUserMuted(identity, muted);
    this.applyVolumes();
  }
  /** While pop-out windows show streams, video goes on with the main window in the background. */
  keepVideoInBackground(keep: boolean): void {
    ADAPTIVE_STREAM.pauseVideoInBackground = !keep;
  }
  streamVolume(identity: string, trackName: string): number {
    return settingsStore.streamVolumeFor(identity, trackName);
  }
  setStreamVolume(identity: string, value: number, trackName: string): void {
    settingsStore.setStreamVolume(streamVolumeKey(identity, trackName), value);
    this.applyVolumes();
  }

  applyVolumes(): void {
    const room = this.room;
    if (!room) return;
    const s = settingsStore.data;
    for (const p of room.remoteParticipants.values()) {
      const inputs: VolumeInputs = {
        master: s.outputVolume,
        userFactor: s.userVolumes?.[p.identity],
        userMuted: settingsStore.userMuted(p.identity),
        deafened: this.deafened,
      };
      try {
        p.setVolume(voiceVolume(inputs), Track.Source.Microphone);
      } catch {
        // a volume that cannot be set yet is applied at the next subscribe
      }
      for (const pub of p.trackPublications.values()) {
        const track = pub.track;
        if (pub.source !== Track.Source.ScreenShareAudio || !(track instanceof RemoteAudioTrack)) continue;
        try {
          track.setVolume(streamSoundVolume(inputs, settingsStore.streamVolumeFor(p.identity, pub.trackName)));
        } catch {
          // as above
        }
      }
    }
  }

  applyOutputDevice(): void {
    const id = settingsStore.data.outputDeviceId || "default";
    void this.mic.setOutputDevice(id).catch(() => undefined);
    void this.room?.switchActiveDevice("audiooutput", id === "default" ? "" : id).catch(() => undefined);
  }

  // --- microphone status, settings and push-to-talk -----------------------------------------------------
  private onMicStatus(s: MicStatus): void {
    if (Number.isFinite(s.levelDb)) this.micLevelDb = s.levelDb;
    this.micOpen = s.open;
    const eligible = mutedTalkEligible({
      connected: this.state === "connected",
      micAvailable: this.micAvailable,
      micMuted: this.micMuted,
      deafened: this.deafened,
      hintOn: settingsStore.data.mutedTalkHint !== false,
      remoteCount: this.room?.remoteParticipants.size ?? 0,
    });
    const remind = this.mutedTalkDetector.feed({
      now: performance.now(),
      levelDb: s.levelDb,
      thresholdDb: s.thresholdDb ?? Number.NaN,
      eligible,
      reportMs: s.dtMs,
      voice: s.voice,
    });
    if (remind) this.showMutedTalk();
  }

  /**
   * Applies a change of the microphone settings to the running call: "live" settings reconfigure the
   * gate, "restart" settings start the pipeline again and put its new track in place of the published one.
   */
  async applyMicSettings(kind: "live" | "restart"): Promise<void> {
    const room = this.room;
    if (!room || !this.micAvailable) return;
    const options = micOptionsFromSettings(settingsStore.data);
    if (kind === "live" || this.switching || this.pendingMic) {
      this.mic.configure(options);
      this.setupPtt();
      return;
    }
    try {
      this.mic.onStatus = (s) => this.onMicStatus(s);
      const track = await this.mic.start(options);
      if (room !== this.room) return;
      if (this.micTrack) await this.micTrack.replaceTrack(track, true);
      else this.micTrack = await this.publishMic(room);
      if (room !== this.room) return;
      this.mic.setMuted(this.micMuted);
      if (this.micTrack) void (this.micMuted ? this.micTrack.mute() : this.micTrack.unmute()).catch(() => undefined);
      this.applyOutputDevice();
      this.setupPtt();
    } catch {
      if (room === this.room) toasts.error("Не удалось переключить микрофон");
    }
  }

  /** (Re-)registers the push-to-talk key when the input mode asks for it; the previous key is released first. */
  setupPtt(): void {
    this.releasePtt();
    const gen = this.pttGen;
    const s = settingsStore.data;
    if (s.inputMode !== "ptt" || !this.micAvailable) return;
    const key = s.pttKey;
    registerPushToTalk(key, (down) => this.mic.setPtt(down)).then(
      (release) => {
        if (gen === this.pttGen && this.room) this.unregisterPtt = release;
        else release();
      },
      () => {
        if (gen === this.pttGen && this.room) toasts.error(pttRegistrationFailedText(key));
      },
    );
  }

  private releasePtt(): void {
    this.pttGen++;
    try {
      this.unregisterPtt?.();
    } catch {
      // releasing the key never matters to the call
    }
    this.unregisterPtt = null;
  }

  showMutedTalk(): void {
    this.mutedTalk = true;
    playCue("muted-talk");
    toasts.info("Вы говорите, но микрофон выключен");
    if (this.mutedTalkTimer) clearTimeout(this.mutedTalkTimer);
    this.mutedTalkTimer = setTimeout(() => {
      this.mutedTalkTimer = null;
      this.mutedTalk = false;
    }, 4000);
  }

  clearMutedTalk(): void {
    if (this.mutedTalkTimer) clearTimeout(this.mutedTalkTimer);
    this.mutedTalkTimer = null;
    this.mutedTalk = false;
    this.mutedTalkDetector.reset();
  }

  // --- presence attributes --------------------------------------------------------------------------------
  writePresence(): void {
    const room = this.room;
    if (!room) return;
    void this.presenceWrite.run(async () => {
      if (room !== this.room) return;
      await room.localParticipant.setAttributes(
        presenceAttributes({ deafened: this.deafened, watching: this.watching, drawAllowed: settingsStore.data.drawAllowed }),
      );
    });
  }

  /** Whether others may draw on the local user's screens; published at once as the `ink` attribute. */
  setDrawAllowed(allowed: boolean): void {
    settingsStore.update({ drawAllowed: allowed });
    this.syncParticipants();
    this.writePresence();
  }

  // --- data -----------------------------------------------------------------------------------------------
  async sendData(topic: string, bytes: Uint8Array<ArrayBuffer>, reliable: boolean): Promise<boolean> {
    const room = this.room;
    if (!room) return false;
    try {
      await room.localParticipant.publishData(bytes, { topic, reliable });
      return true;
    } catch {
      return false;
    }
  }

  // --- network ----------------------------------------------------------------------------------------------
  private resetNetwork(): void {
    this.netGen++;
    if (this.netTimer) clearInterval(this.netTimer);
    this.netTimer = null;
    this.latencyMs = null;
    this.packetLossPct = 0;
    this.netQuality = "unknown";
    this.lossSample = null;
  }

  private startNetPolling(): void {
    if (this.netTimer) clearInterval(this.netTimer);
    const gen = ++this.netGen;
    const room = this.room;
    if (!room) return;
    const tick = (): void => void this.sampleNetwork(room, gen);
    tick();
    this.netTimer = setInterval(tick, NET_PERIOD_MS);
  }

  private async sampleNetwork(room: Room, gen: number): Promise<void> {
    const sdk = sdkQuality(room.localParticipant.connectionQuality);
    let figures;
    try {
      const pcs = (room as unknown as EngineView).engine?.pcManager;
      const read = async (pc: StatsSource | undefined): Promise<StatsEntry[] | null> => {
        try {
          const report = await pc?.getStats();
          return report ? ([...report.values()] as StatsEntry[]) : null;
        } catch {
          return null;
        }
      };
      const stats = await Promise.all([read(pcs?.publisher), read(pcs?.subscriber)]);
      figures = sampleNetwork(stats, this.lossSample, sdk);
    } catch {
      figures = unmeasured(sdk);
    }
    if (gen !== this.netGen || room !== this.room) return;
    this.latencyMs = figures.latencyMs;
    this.packetLossPct = figures.packetLossPct;
    this.netQuality = figures.netQuality;
    this.lossSample = figures.lossSample;
  }

  // --- streams, camera and screen shares (logic in ../stage, ../camera and ../screen) -----------------------
  readonly streams: CallStreams = new CallStreams({
    room: () => this.room,
    controller: this,
    desiredLabel: (id) => this.shares.desiredLabels.get(id),
    localShareOf: (t) => this.shares.shareOfTrack(t),
    writePresence: () => this.writePresence(),
  });
  readonly shares: ScreenShares = new ScreenShares({
    room: () => this.room,
    controller: this,
    relabel: (id, label) => this.streams.relabelLocal(id, label),
  });

  watch(key: string | null): void {
    this.streams.setWatching(key);
  }
  setWatching(key: string | null): void {
    this.streams.setWatching(key);
  }
  focusPerson(identity: string, kind: "camera" | "screen"): void {
    this.streams.focusPerson(identity, kind);
  }
  cameraOf(identity: string): StreamEntry<VideoTrack> | undefined {
    return this.streams.cameraOf(identity);
  }
  viewersOf(key: string): CallParticipant[] {
    return this.streams.viewersOf(key);
  }
  get focused(): { entry: StreamEntry<VideoTrack>; kind: "screen" | "camera" } | null {
    return this.streams.focused();
  }
  get watchedScreen(): StreamEntry<VideoTrack> | null {
    const f = this.focused;
    return f?.kind === "screen" ? f.entry : null;
  }
  toggleCamera(): Promise<void> {
    return this.streams.toggleCamera(this.switching);
  }

  listSources(): Promise<CaptureSource[]> {
    return this.shares.listSources();
  }
  sourceKey(source: CaptureSource): string {
    return sourceKey(source);
  }
  audioMode(source: CaptureSource): "app" | "system" {
    return audioMode(source);
  }
  startScreen(source: CaptureSource, label?: string, withSound = false): Promise<void> {
    return this.shares.startScreen(source, label, withSound);
  }
  setShareAudio(source: CaptureSource, on: boolean): Promise<void> {
    return this.shares.setShareAudio(source, on);
  }
  renameScreen(id: number, text: string): void {
    this.shares.renameScreen(id, text);
  }
  stopScreen(id: number): void {
    this.shares.stopScreen(id);
  }
  stopAllScreens(): void {
    this.shares.stopAll();
  }
  previewScreen(id: number): Promise<void> {
    return this.shares.previewScreen(id);
  }
  stopPreview(id: number): Promise<void> {
    return this.shares.stopPreview(id);
  }
  grabFrame(id: number, since: number): Promise<{ seq: number; jpeg?: Uint8Array } | null> {
    return this.shares.grabFrame(id, since);
  }

  private stopAllShares(): void {
    this.shares.stopAll();
  }

  private stopCamera(room: Room): void {
    this.streams.stopLocalCamera(room);
  }
}

/** Drops a room that never became current: no listeners, local tracks kept. */
function abandon(room: Room): void {
  room.removeAllListeners();
  void room.disconnect(false).catch(() => undefined);
}

export const roomController = new RoomController();

registerVoiceHooks({
  inCall: () => roomController.state !== "idle",
  inCallIn: (id) => id !== null && roomController.state !== "idle" && roomController.channelId === id,
  leaveSilently: () => roomController.leave(true),
  refreshNames: () => roomController.refreshNames(),
  join: (id) => roomController.join(id),
  connecting: () => roomController.state === "connecting",
  micLevel: () => ({ levelDb: roomController.micLevelDb, open: roomController.micOpen }),
});
// Settings written in the settings window reach the running call at once: microphone settings
// reconfigure or restart the pipeline, the speaker device and the master volume re-apply.
onSettingsChange((kind) => {
  if (kind === "restart" || kind === "live") void roomController.applyMicSettings(kind);
  else if (kind === "output") roomController.applyOutputDevice();
  else roomController.applyVolumes();
});
communityStore.setMediaPusher(() => roomController.publishMedia());
