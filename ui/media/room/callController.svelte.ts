// The main window's voice call as one object: the observable state of `CallModel` and the operations the
// views use, made of parts with one job each: the connection (join, switch, leave, the join queue), the
// microphone in the call, the call's audio, the network figures, push-to-talk, the reminder about
// talking while muted, streams and screen shares. This class wires them together and handles the
// room's events; the world (rooms, tokens, the microphone pipeline, toasts, cues) comes in as
// `CallDeps`, so that the whole call runs against fakes in tests. `roomController` is the app's one.
import { Track, type LocalAudioTrack, type Participant, type RemoteParticipant, type RemoteTrack, type Room, RoomEvent } from "livekit-client";
import { streamVolumeKey } from "../../core/settings";
import { authSession } from "../../core/authSession.svelte";
import { settingsStore } from "../../core/settingsStore.svelte";
import type { CueName } from "../../core/sounds";
import { communityStore } from "../../community/communityStore.svelte";
import { callLayout } from "../callLayout.svelte";
import { micOptionsFromSettings, type MicStatus } from "../mic";
import { CallAudio } from "./callAudio";
import type { CallMic } from "./callMic";
import { CallMicrophone } from "./callMicrophone";
import { CallModel, type CallNotifier } from "./callModel.svelte";
import { MutedTalkReminder } from "./mutedTalkReminder";
import { NetworkPoller } from "./networkPoller";
import { sdkQuality } from "./networkGrade";
import { displayName, presenceAttributes, watchingAttribute, type CallParticipant, type MicState } from "./participants";
import { PttBinding, type RegisterPtt } from "./pttBinding";
import { RoomConnection, type VoiceToken } from "./roomConnection";
import { WriteChain } from "./writeChain";
import { CallStreams } from "../stage/callStreams";
import { ScreenShares } from "../screen/screenShares";
import type { StreamEntry } from "../stage/streams";
import type { VideoTrack } from "../stage/publicationEntry";
import { audioMode, sourceKey, type CaptureSource } from "../screen/sources";
import { inkSenderOf } from "../ink/permission";
import { INK_TOPIC } from "../ink/wire";

export type { VoiceToken } from "./roomConnection";

/** The world the call runs in. */
export interface CallDeps {
  createRoom(): Room;
  requestToken(channelId: string): Promise<VoiceToken>;
  createMicPipeline(): CallMic;
  /** The pipeline's track as a user-provided local track. */
  wrapMicTrack(track: MediaStreamTrack): LocalAudioTrack;
  registerPtt: RegisterPtt;
  notify: CallNotifier;
  cue(name: CueName): void;
  /** Resolves after that many milliseconds (the pauses between attempts to get back into a lost call). */
  wait(ms: number): Promise<void>;
  /** Video keeps playing with the page in the background (see `keepVideoInBackground`). */
  keepVideoInBackground(keep: boolean): void;
}

export class RoomController extends CallModel {
  /** Where data messages of the drawing topic go, with the sending participant's identity. */
  inkReceiver: ((sender: string, bytes: Uint8Array) => void) | null = null;

  private readonly presenceWrite = new WriteChain();
  private mutedBeforeDeafen = false;
  private readonly reminder: MutedTalkReminder;
  private readonly audio: CallAudio;
  private readonly network: NetworkPoller;
  private readonly ptt: PttBinding;
  private readonly mic: CallMicrophone;
  private readonly connection: RoomConnection;

  constructor(private readonly deps: CallDeps) {
    super();
    const room = (): Room | null => this.connection.room;
    this.reminder = new MutedTalkReminder(this, deps.notify, deps.cue);
    this.audio = new CallAudio({
      room,
      settings: () => settingsStore.data,
      userMuted: (id) => settingsStore.userMuted(id),
      streamFactor: (id, name) => settingsStore.streamVolumeFor(id, name),
      deafened: () => this.deafened,
      setMicOutput: (id) => this.mic.setOutputDevice(id),
    });
    this.network = new NetworkPoller(this, room);
    this.ptt = new PttBinding({
      register: deps.registerPtt,
      settings: () => settingsStore.data,
      notify: deps.notify,
      active: () => room() !== null,
      micAvailable: () => this.micAvailable,
      onKey: (down) => this.mic.setPtt(down),
    });
    this.mic = new CallMicrophone(this, {
      createPipeline: deps.createMicPipeline,
      wrapTrack: deps.wrapMicTrack,
      options: () => micOptionsFromSettings(settingsStore.data),
      notify: deps.notify,
      room,
      onStatus: (s) => this.onMicStatus(s),
      applyOutputDevice: () => this.applyOutputDevice(),
      setupPtt: () => this.setupPtt(),
    });
    this.connection = new RoomConnection(
      this,
      this.mic,
      {
        createRoom: deps.createRoom,
        requestToken: deps.requestToken,
        wantRelay: () => settingsStore.data.networkMode === "relay",
        notify: deps.notify,
        cue: deps.cue,
        wait: deps.wait,
      },
      {
        bind: (r) => this.bind(r),
        joined: (r) => this.entered(r, true),
        switched: (r) => this.entered(r, false),
        stopShares: () => {
          const any = this.sharing.length > 0;
          this.shares.stopAll();
          return any;
        },
        stopCamera: (r) => this.streams.stopLocalCamera(r),
        clearRoom: () => this.clearRoom(),
        cleanedUp: () => this.cleanedUp(),
        resetNetwork: () => this.network.reset(),
      },
    );
  }

  /** The current LiveKit room (diagnostics and the end-to-end tests reach it here). */
  get room(): Room | null {
    return this.connection.room;
  }

  /** Test and diagnostics view of the queued channel. */
  get queuedChannelId(): string | null {
    return this.connection.queuedChannelId;
  }

  // --- join, switch, leave (./roomConnection) -------------------------------------------------------
  join(channelId: string): Promise<void> {
    return this.connection.join(channelId);
  }

  leave(silent = false): Promise<void> {
    return this.connection.leave(silent);
  }

  /** A room became current with the microphone published: everything that runs while in a room starts. */
  private entered(room: Room, fresh: boolean): void {
    if (fresh) this.ptt.setup();
    else this.network.reset();
    this.hydrate(room);
    // The speaker chosen in the settings plays this room too (a new room starts on the default one).
    this.applyOutputDevice();
    if (fresh) this.state = "connected";
    this.network.start();
    this.writePresence();
    this.deps.cue("self-join");
    void room.startAudio().catch(() => undefined);
  }

  private clearRoom(): void {
    this.audio.removeAll();
    this.screens = [];
    this.cameras = [];
    this.watching = null;
    this.participants = [];
    this.speaking = {};
    this.cameraOn = false;
    this.screenOn = false;
    this.sharing = [];
    this.sharingAudio = [];
  }

  private cleanedUp(): void {
    this.reminder.clear();
    this.network.reset();
    this.ptt.releaseKey();
    queueMicrotask(() => {
      if (this.state === "idle" && (callLayout.pickerOpen || callLayout.fullscreen)) {
        callLayout.pickerOpen = false;
        callLayout.exitFullscreen();
      }
    });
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
    const here = (): boolean => room === this.connection.room;
    room
      .on(RoomEvent.ParticipantConnected, (p) => {
        if (!here()) return;
        this.syncParticipants();
        this.applyVolumes();
        if (p.identity !== authSession.user?.id) this.deps.cue("join");
      })
      .on(RoomEvent.ParticipantDisconnected, (p) => {
        if (!here()) return;
        this.syncParticipants();
        this.streams.participantLeft(p.identity);
        if (p.identity !== authSession.user?.id) this.deps.cue("leave");
      })
      .on(RoomEvent.TrackSubscribed, (track, _pub, p) => {
        if (here()) this.onTrackSubscribed(track, p);
      })
      .on(RoomEvent.TrackUnsubscribed, (track) => {
        if (!here()) return;
        if (track.kind === Track.Kind.Audio) this.audio.detach(track);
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
        if (here()) this.deps.notify.error(e?.message ? `Ошибка аудио- или видеоустройства: ${e.message}` : "Ошибка аудио- или видеоустройства");
      })
      .on(RoomEvent.SignalReconnecting, () => this.connectionInterrupted(here()))
      .on(RoomEvent.Reconnecting, () => this.connectionInterrupted(here()))
      .on(RoomEvent.Reconnected, () => {
        if (!here() || this.switching) return;
        this.state = "connected";
        this.syncParticipants();
        this.applyVolumes();
        this.network.start();
        this.writePresence();
      })
      .on(RoomEvent.DataReceived, (payload, participant, _kind, topic) => {
        if (!here() || topic !== INK_TOPIC || !this.inkReceiver) return;
        const sender = inkSenderOf(participant?.identity, new Set(room.remoteParticipants.keys()), room.localParticipant.identity);
        if (sender) this.inkReceiver(sender, payload);
      })
      .on(RoomEvent.Disconnected, (reason?: number) => this.connection.disconnected(room, reason));
    this.streams.bind(room, here);
  }

  /** The SDK lost the server or the media and tries to get them back: shown at once, the network as lost. */
  private connectionInterrupted(here: boolean): void {
    if (!here || this.switching) return;
    this.state = "reconnecting";
    this.network.reset();
    this.netQuality = "lost";
  }

  private onTrackSubscribed(track: RemoteTrack, p: RemoteParticipant): void {
    if (track.kind === Track.Kind.Audio) this.audio.attach(track, p);
    else this.syncParticipants();
  }

  // --- participants -----------------------------------------------------------------------------------
  syncParticipants(): void {
    const room = this.connection.room;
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
    const room = this.connection.room;
    const own = authSession.user?.username;
    if (room && own && room.localParticipant.name !== own) void room.localParticipant.setName(own).catch(() => undefined);
  }

  // --- mute and deafen --------------------------------------------------------------------------------
  toggleMute(): void {
    if (!this.micAvailable) {
      this.deps.notify.error("Микрофон недоступен");
      return;
    }
    const next = !this.micMuted;
    this.setMuted(next);
    if (!next && this.deafened) this.setDeafened(false);
  }

  setMuted(muted: boolean): void {
    this.mic.setMuted(muted);
    this.deps.cue(muted ? "mute" : "unmute");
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

  // --- volumes and output (./callAudio) -----------------------------------------------------------------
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
    this.deps.keepVideoInBackground(keep);
  }
  streamVolume(identity: string, trackName: string): number {
    return settingsStore.streamVolumeFor(identity, trackName);
  }
  setStreamVolume(identity: string, value: number, trackName: string): void {
    settingsStore.setStreamVolume(streamVolumeKey(identity, trackName), value);
    this.applyVolumes();
  }
  applyVolumes(): void {
    this.audio.applyVolumes();
  }
  applyOutputDevice(): void {
    this.audio.applyOutputDevice();
  }

  // --- microphone status, settings and push-to-talk (./callMicrophone, ./pttBinding) --------------------
  private onMicStatus(s: MicStatus): void {
    if (Number.isFinite(s.levelDb)) this.micLevelDb = s.levelDb;
    this.micOpen = s.open;
    this.reminder.feed(s, {
      connected: this.state === "connected",
      micAvailable: this.micAvailable,
      micMuted: this.micMuted,
      deafened: this.deafened,
      hintOn: settingsStore.data.mutedTalkHint !== false,
      remoteCount: this.connection.room?.remoteParticipants.size ?? 0,
    });
  }

  /** Applies a change of the microphone settings to the running call. */
  applyMicSettings(kind: "live" | "restart"): Promise<void> {
    return this.mic.applySettings(kind);
  }

  /** (Re-)registers the push-to-talk key when the input mode asks for it; the previous key is released first. */
  setupPtt(): void {
    this.ptt.setup();
  }

  showMutedTalk(): void {
    this.reminder.show();
  }

  clearMutedTalk(): void {
    this.reminder.clear();
  }

  // --- presence attributes --------------------------------------------------------------------------------
  writePresence(): void {
    const room = this.connection.room;
    if (!room) return;
    void this.presenceWrite.run(async () => {
      if (room !== this.connection.room) return;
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
    const room = this.connection.room;
    if (!room) return false;
    try {
      await room.localParticipant.publishData(bytes, { topic, reliable });
      return true;
    } catch {
      return false;
    }
  }

  // --- streams, camera and screen shares (logic in ../stage, ../camera and ../screen) -----------------------
  readonly streams: CallStreams = new CallStreams({
    room: () => this.connection.room,
    controller: this,
    desiredLabel: (id) => this.shares.desiredLabels.get(id),
    localShareOf: (t) => this.shares.shareOfTrack(t),
    writePresence: () => this.writePresence(),
  });
  readonly shares: ScreenShares = new ScreenShares({
    room: () => this.connection.room,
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
}
