// Local screen shares of the call: one `ScreenPump` per shared source id, its optional sound, the label
// the user wants for it and the key its name is stored under, and every way a share stops.
import { LocalAudioTrack, LocalVideoTrack, Track, type Room } from "livekit-client";
import { SvelteSet } from "svelte/reactivity";
import { invoke } from "../../core/host";
import { screenPreset } from "../../core/settings";
import { settingsStore } from "../../core/settingsStore.svelte";
import { toasts } from "../../core/toasts.svelte";
import { parseGrab, type ByteAnswer } from "./records";
import { ScreenAudioPublisher } from "./screenAudioPublisher";
import { currentScreenEncoding, screenPublishOptions } from "./screenEncoding";
import { makeSurface, startPump, type ScreenPump, type ScreenSurface } from "./screenPump";
import {
  audioMode,
  renamedLabel,
  shareFailureText,
  shareLabel,
  soundFailureText,
  sourceClosedText,
  sourceKey,
  splitSources,
  windowAppUnknown,
  type CaptureSource,
  type SourceListing,
  type SourceListRow,
} from "./sources";

const PREVIEW = { maxWidth: 480, maxHeight: 270, fps: 2 };
const MUSIC_STEREO = { maxBitrate: 128_000 };
const SOUND_INTERRUPTED = "Звук демонстрации прерван";

/** What of the controller the shares read and write. */
export interface ShareOwner {
  switching: boolean;
  sharing: number[];
  sharingAudio: number[];
  screenOn: boolean;
  syncParticipants(): void;
}

export interface SharesWiring {
  room(): Room | null;
  controller: ShareOwner;
  /** The local stream entries of a source take a new label. */
  relabel(id: number, label: string): void;
}

/** A start overtaken by a stop, a leave or a channel switch: cleaned up without a word. */
class Superseded extends Error {}

const message = (err: unknown): string => (err instanceof Error ? err.message : typeof err === "string" ? err : "");

/** The id of a share picked in the browser's own screen picker (a page without the desktop host). */
export const PICKED_SHARE_ID = 1;

export class ScreenShares {
  readonly pumps = new Map<number, ScreenPump>();
  /** Shares picked in the browser's own screen picker: their published tracks. */
  private readonly picked = new Map<number, { video: LocalVideoTrack; audio: LocalAudioTrack | null }>();
  readonly desiredLabels = new Map<number, string>();
  readonly settingKeys = new Map<number, string>();
  /** Windows shared whose application (and so whose place) the desktop did not tell: no ink over them. */
  readonly unplaced = new SvelteSet<number>();

  constructor(private readonly w: SharesWiring) {}

  private get c(): ShareOwner {
    return this.w.controller;
  }

  private setSharing(ids: number[]): void {
    this.c.sharing = ids;
    this.c.screenOn = ids.length > 0;
  }

  async listSources(): Promise<SourceListing> {
    return splitSources(await invoke<SourceListRow[]>("list_sources"));
  }

  /** Opens the system's source dialog; what kind of source it added, or null when cancelled. */
  pickSource(): Promise<"screen" | "window" | null> {
    return invoke<"screen" | "window" | null>("pick_source");
  }

  shareOfTrack(track: MediaStreamTrack): { id: number; label: string } | undefined {
    for (const [id, pump] of this.pumps) {
      if (pump.media === track) return { id, label: this.desiredLabels.get(id) ?? `Экран ${id}` };
    }
    for (const [id, share] of this.picked) {
      if (share.video.mediaStreamTrack === track) return { id, label: this.desiredLabels.get(id) ?? `Экран ${id}` };
    }
    return undefined;
  }

  // --- a page without the desktop host: the browser's own screen picker ----------------------------------
  /**
   * Asks the browser for a screen, window or tab (with its sound where the browser offers it and the
   * settings ask for it) and publishes it like a share from the host. Choosing nothing is no error.
   */
  async startPickedShare(): Promise<void> {
    const room = this.w.room();
    const id = PICKED_SHARE_ID;
    if (!room || this.picked.has(id) || this.desiredLabels.has(id)) return;
    const preset = screenPreset(settingsStore.data.screenProfile);
    const label = `Экран ${id}`;
    this.desiredLabels.set(id, label);
    let stream: MediaStream | null = null;
    try {
      stream = await navigator.mediaDevices.getDisplayMedia({
        video: { frameRate: { ideal: preset.fps, max: preset.fps }, width: { max: preset.width }, height: { max: preset.height } },
        audio: settingsStore.data.screenShareAudio === true,
      });
      const [media] = stream.getVideoTracks();
      if (!media) throw new Error("Нет видеодорожки");
      const encoding = currentScreenEncoding(preset);
      media.contentHint = encoding.contentHint;
      if (room !== this.w.room()) throw new Superseded();
      const video = new LocalVideoTrack(media, undefined, true);
      await room.localParticipant.publishTrack(video, screenPublishOptions(id, preset, encoding));
      const [sound] = stream.getAudioTracks();
      let audio: LocalAudioTrack | null = null;
      if (sound) {
        audio = new LocalAudioTrack(sound, undefined, true);
        await room.localParticipant.publishTrack(audio, { source: Track.Source.ScreenShareAudio, name: `screen-audio:${id}`, dtx: false, forceStereo: true, audioPreset: MUSIC_STEREO });
      }
      if (room !== this.w.room() || !this.desiredLabels.has(id)) {
        void room.localParticipant.unpublishTrack(video, true).catch(() => undefined);
        if (audio) void room.localParticipant.unpublishTrack(audio, true).catch(() => undefined);
        throw new Superseded();
      }
      this.picked.set(id, { video, audio });
      // The browser's own "stop sharing" ends it like the share button.
      media.addEventListener("ended", () => this.stopScreen(id), { once: true });
      this.setSharing([...this.c.sharing.filter((x) => x !== id), id]);
      if (audio) this.c.sharingAudio = [...this.c.sharingAudio.filter((x) => x !== id), id];
      this.c.syncParticipants();
      this.publishLabel(id, label);
    } catch (err) {
      this.desiredLabels.delete(id);
      for (const t of stream?.getTracks() ?? []) t.stop();
      // The user closed the browser's picker: nothing to say.
      if (err instanceof Superseded || (err instanceof DOMException && err.name === "NotAllowedError")) return;
      toasts.error(shareFailureText(message(err)));
    }
  }

  private stopPicked(id: number): boolean {
    const share = this.picked.get(id);
    if (!share) return false;
    this.picked.delete(id);
    const room = this.w.room();
    for (const t of [share.video, share.audio]) {
      if (!t) continue;
      if (room) void room.localParticipant.unpublishTrack(t, true).catch(() => undefined);
      else t.stop();
    }
    return true;
  }

  private publishLabel(id: number, label: string): void {
    const room = this.w.room();
    if (room) void room.localParticipant.setAttributes({ [`screen.${id}`]: label }).catch(() => undefined);
  }

  async startScreen(source: CaptureSource, label?: string, withSound = false): Promise<void> {
    const room = this.w.room();
    if (!room) return;
    if (this.c.switching) {
      toasts.info("Смена канала ещё не завершена");
      return;
    }
    const id = source.id;
    const text = shareLabel(source, label);
    const key = sourceKey(source);
    this.settingKeys.set(id, key);
    settingsStore.setScreenName(key, text);
    if (this.c.sharing.includes(id)) {
      this.renameScreen(id, text);
      await this.setShareAudio(source, withSound);
      return;
    }
    const preset = screenPreset(settingsStore.data.screenProfile);
    const encoding = currentScreenEncoding(preset);
    const surface = makeSurface(preset, encoding.contentHint);
    if (!surface) {
      toasts.error("Не удалось подготовить изображение экрана");
      return;
    }
    this.desiredLabels.set(id, text);
    if (windowAppUnknown(source)) this.unplaced.add(id);
    let pump: ScreenPump | null = null;
    try {
      await invoke("start_screen", { id, maxWidth: preset.width, maxHeight: preset.height, fps: preset.fps, quality: preset.jpegQuality });
      pump = startPump(id, preset, surface, () => this.onSourceClosed(id));
      const track = new LocalVideoTrack(pump.media, undefined, true);
      pump.track = track;
      this.pumps.set(id, pump);
      await room.localParticipant.publishTrack(track, screenPublishOptions(id, preset, encoding));
      if (room !== this.w.room() || this.pumps.get(id) !== pump) throw new Superseded();
      this.setSharing([...this.c.sharing.filter((x) => x !== id), id]);
      this.c.syncParticipants();
      this.publishLabel(id, text);
      if (withSound && !windowAppUnknown(source)) await this.attachSound(id, source.kind);
    } catch (err) {
      this.failStart(id, pump, surface, room, err);
    }
  }

  private failStart(id: number, pump: ScreenPump | null, surface: ScreenSurface, room: Room, err: unknown): void {
    pump?.stop();
    if (!pump || this.pumps.get(id) === pump) {
      this.pumps.delete(id);
      this.desiredLabels.delete(id);
      this.settingKeys.delete(id);
      this.setSharing(this.c.sharing.filter((x) => x !== id));
    }
    if (pump?.audio) {
      void room.localParticipant.unpublishTrack(pump.audio.track, true).catch(() => undefined);
      pump.audio.publisher.stop();
    }
    if (pump?.track) void room.localParticipant.unpublishTrack(pump.track, true).catch(() => undefined);
    surface.media.stop();
    surface.dispose();
    void invoke("stop_screen", { id }).catch(() => undefined);
    if (err instanceof Superseded) return;
    const text = message(err);
    if (text.includes("SOURCE_CLOSED")) toasts.info(sourceClosedText(id));
    else toasts.error(shareFailureText(text));
  }

  private onSourceClosed(id: number): void {
    if (!this.pumps.has(id)) return;
    this.stopScreen(id);
    toasts.info(sourceClosedText(id));
  }

  // --- sound -------------------------------------------------------------------------------------------------
  async setShareAudio(source: CaptureSource, on: boolean): Promise<void> {
    const pump = this.pumps.get(source.id);
    if (!pump) return;
    if (on && !pump.audio && !windowAppUnknown(source)) await this.attachSound(source.id, source.kind);
    else if (!on && pump.audio) this.detachSound(source.id, false);
  }

  private async attachSound(id: number, kind: CaptureSource["kind"]): Promise<void> {
    const pump = this.pumps.get(id);
    const room = this.w.room();
    if (!pump || pump.audio || !room) return;
    try {
      await invoke("start_screen_audio", { sourceId: id, mode: audioMode({ kind }) });
      let publisher: ScreenAudioPublisher;
      // The sound may end before its track is attached to the share; that end is kept for below.
      let attached = false;
      let endedEarly = false;
      const onEnd = (): void => {
        if (attached) this.detachSound(id, true);
        else endedEarly = true;
      };
      try {
        publisher = await ScreenAudioPublisher.create(id, onEnd);
      } catch (err) {
        void invoke("stop_screen_audio", { sourceId: id }).catch(() => undefined);
        throw err;
      }
      const track = new LocalAudioTrack(publisher.track, undefined, true);
      try {
        await room.localParticipant.publishTrack(track, {
          source: Track.Source.ScreenShareAudio,
          name: `screen-audio:${id}`,
          dtx: false,
          forceStereo: true,
          audioPreset: MUSIC_STEREO,
        });
      } catch (err) {
        publisher.stop();
        throw err;
      }
      const current = this.pumps.get(id) === pump && room === this.w.room();
      if (!current || endedEarly) {
        void room.localParticipant.unpublishTrack(track, true).catch(() => undefined);
        publisher.stop();
        if (current && this.c.sharing.includes(id)) toasts.info(SOUND_INTERRUPTED);
        return;
      }
      pump.audio = { publisher, track };
      attached = true;
      this.c.sharingAudio = [...this.c.sharingAudio.filter((x) => x !== id), id];
    } catch (err) {
      toasts.error(soundFailureText(message(err)));
    }
  }

  private detachSound(id: number, interrupted: boolean): void {
    const pump = this.pumps.get(id);
    const audio = pump?.audio;
    if (!pump || !audio) return;
    pump.audio = null;
    this.c.sharingAudio = this.c.sharingAudio.filter((x) => x !== id);
    const room = this.w.room();
    if (room) void room.localParticipant.unpublishTrack(audio.track, true).catch(() => undefined);
    else audio.track.stop();
    audio.publisher.stop();
    if (interrupted && this.c.sharing.includes(id)) toasts.info(SOUND_INTERRUPTED);
  }

  // --- names -------------------------------------------------------------------------------------------------
  renameScreen(id: number, text: string): void {
    const label = renamedLabel(id, text);
    const key = this.settingKeys.get(id);
    if (key) settingsStore.setScreenName(key, label);
    if (!this.c.sharing.includes(id)) return;
    const before = this.desiredLabels.get(id);
    this.desiredLabels.set(id, label);
    this.w.relabel(id, label);
    if (before !== label) this.publishLabel(id, label);
  }

  /** Stores a picker row's name under its source key (and renames the share when it runs). */
  storeName(source: CaptureSource, text: string): void {
    const key = sourceKey(source);
    settingsStore.setScreenName(key, text.trim().slice(0, 40));
    if (this.c.sharing.includes(source.id)) {
      this.settingKeys.set(source.id, key);
      this.renameScreen(source.id, text);
    }
  }

  // --- stopping ----------------------------------------------------------------------------------------------
  stopScreen(id: number): void {
    if (this.stopPicked(id)) {
      this.c.sharingAudio = this.c.sharingAudio.filter((x) => x !== id);
      this.setSharing(this.c.sharing.filter((x) => x !== id));
      this.desiredLabels.delete(id);
      this.c.syncParticipants();
      return;
    }
    this.detachSound(id, false);
    this.setSharing(this.c.sharing.filter((x) => x !== id));
    this.desiredLabels.delete(id);
    this.settingKeys.delete(id);
    const pump = this.pumps.get(id);
    if (pump) {
      pump.stop();
      this.pumps.delete(id);
      pump.surface.dispose();
      const room = this.w.room();
      if (room && pump.track) void room.localParticipant.unpublishTrack(pump.track, true).catch(() => undefined);
      else pump.media.stop();
    }
    this.c.syncParticipants();
    void invoke("stop_screen", { id }).catch(() => undefined);
  }

  stopAll(): void {
    for (const id of [...this.picked.keys()]) this.stopPicked(id);
    this.c.sharing = [];
    this.c.sharingAudio = [];
    this.c.screenOn = false;
    const room = this.w.room();
    for (const [id, pump] of this.pumps) {
      pump.stop();
      if (pump.audio) {
        if (room) void room.localParticipant.unpublishTrack(pump.audio.track, true).catch(() => undefined);
        else pump.audio.track.stop();
        pump.audio.publisher.stop();
        pump.audio = null;
      }
      if (room && pump.track) void room.localParticipant.unpublishTrack(pump.track, true).catch(() => undefined);
      else pump.media.stop();
      pump.surface.dispose();
      void invoke("stop_screen", { id }).catch(() => undefined);
      void invoke("stop_screen_audio", { sourceId: id }).catch(() => undefined);
    }
    this.pumps.clear();
    this.desiredLabels.clear();
    this.settingKeys.clear();
  }

  // --- picker previews ---------------------------------------------------------------------------------------
  /** Shared, or its share is starting: previews leave its capture session alone. */
  private taken(id: number): boolean {
    return this.c.sharing.includes(id) || this.desiredLabels.has(id);
  }

  async previewScreen(id: number): Promise<void> {
    if (this.taken(id)) return;
    await invoke("start_screen", { id, ...PREVIEW });
  }

  async stopPreview(id: number): Promise<void> {
    if (this.taken(id)) return;
    await invoke("stop_screen", { id });
  }

  async grabFrame(id: number, since: number): Promise<{ seq: number; jpeg?: Uint8Array } | null> {
    return parseGrab(await invoke<ByteAnswer>("screen_frame", { id, since }));
  }
}
