// The call's watchable streams and the local camera, as the room controller runs them: publications
// become entries, removals move the stage, the watched key goes out as the `watching` attribute, and the
// camera button switches the SDK's camera. The lists themselves live in the controller's state.
import { RoomEvent, Track, type Participant, type Room, type TrackPublication } from "livekit-client";
import { authSession } from "../../core/authSession.svelte";
import { settingsStore } from "../../core/settingsStore.svelte";
import { toasts } from "../../core/toasts.svelte";
import { communityStore } from "../../community/communityStore.svelte";
import { cameraFailureText, dropCamera, setCamera } from "../camera/camera";
import { displayName, type CallParticipant } from "../room/participants";
import { considerPublication, type EntryContext, type VideoTrack } from "./publicationEntry";
import {
  addStream,
  cameraKey,
  focusedStream,
  removeParticipantStreams,
  removeStream,
  viewersOf,
  type StreamEntry,
  type StreamKind,
  type Streams,
} from "./streams";

/** What of the controller the streams read and write. */
export interface StreamOwner {
  screens: StreamEntry<VideoTrack>[];
  cameras: StreamEntry<VideoTrack>[];
  watching: string | null;
  cameraOn: boolean;
  participants: CallParticipant[];
  syncParticipants(): void;
}

export interface StreamsWiring {
  room(): Room | null;
  controller: StreamOwner;
  desiredLabel(id: number): string | undefined;
  localShareOf(track: MediaStreamTrack): { id: number; label: string } | undefined;
  writePresence(): void;
}

export class CallStreams {
  private watchingQueued = false;
  private cameraBusy = false;

  constructor(private readonly w: StreamsWiring) {}

  private get c(): StreamOwner {
    return this.w.controller;
  }

  private get state(): Streams<VideoTrack> {
    return { screens: this.c.screens, cameras: this.c.cameras, watching: this.c.watching };
  }

  private apply(next: Streams<VideoTrack>): void {
    if (next.screens !== this.c.screens) this.c.screens = next.screens;
    if (next.cameras !== this.c.cameras) this.c.cameras = next.cameras;
    this.setWatching(next.watching);
  }

  private context(room: Room): EntryContext {
    const selfName = authSession.user?.username;
    return {
      localIdentity: room.localParticipant.identity,
      cameraOn: this.c.cameraOn,
      name: (p: Participant) =>
        displayName({ known: communityStore.users[p.identity]?.username, roomName: p.name, local: p === room.localParticipant, selfName }),
      desiredLabel: (id) => this.w.desiredLabel(id),
      localShareOf: (t) => this.w.localShareOf(t),
    };
  }

  /** Handles a publish, subscribe, mute or unmute of a camera or screen-share video. */
  consider(pub: TrackPublication, p: Participant): void {
    const room = this.w.room();
    if (!room) return;
    const r = considerPublication(pub, p, this.context(room));
    if (!r) return;
    this.apply(r.entry ? addStream(this.state, r.kind, r.entry) : removeStream(this.state, r.key));
  }

  remove(key: string): void {
    this.apply(removeStream(this.state, key));
  }

  participantLeft(identity: string): void {
    this.apply(removeParticipantStreams(this.state, identity));
  }

  /** Existing local publications and subscribed remote videos, as if they had just happened. */
  hydrate(room: Room): void {
    for (const pub of room.localParticipant.trackPublications.values()) this.consider(pub, room.localParticipant);
    for (const p of room.remoteParticipants.values()) {
      for (const pub of p.trackPublications.values()) if (pub.track && pub.isSubscribed) this.consider(pub, p);
    }
  }

  /** Names or labels may have changed: re-consider every video of the room. */
  refresh(): void {
    const room = this.w.room();
    if (!room) return;
    for (const p of [room.localParticipant, ...room.remoteParticipants.values()]) this.refreshParticipant(p);
  }

  private refreshParticipant(p: Participant): void {
    for (const pub of p.trackPublications.values()) {
      if (pub.kind === Track.Kind.Video && pub.track) this.consider(pub, p);
    }
  }

  bind(room: Room, here: () => boolean): void {
    const screenOrCamera = (pub: TrackPublication): boolean =>
      pub.kind === Track.Kind.Video && (pub.source === Track.Source.ScreenShare || pub.source === Track.Source.Camera);
    room
      .on(RoomEvent.LocalTrackPublished, (pub, p) => here() && this.consider(pub, p))
      .on(RoomEvent.TrackSubscribed, (_t, pub, p) => here() && this.consider(pub, p))
      .on(RoomEvent.TrackMuted, (pub, p) => here() && this.consider(pub, p))
      .on(RoomEvent.TrackUnmuted, (pub, p) => here() && this.consider(pub, p))
      .on(RoomEvent.TrackUnsubscribed, (_t, pub, p) => {
        if (!here() || !screenOrCamera(pub)) return;
        this.remove(this.keyOf(pub, p.identity));
      })
      .on(RoomEvent.LocalTrackUnpublished, (pub, p) => {
        if (!here() || !screenOrCamera(pub)) return;
        if (pub.source === Track.Source.Camera) this.c.cameraOn = false;
        this.remove(this.keyOf(pub, p.identity));
        this.c.syncParticipants();
      })
      .on(RoomEvent.ParticipantAttributesChanged, (changed: Record<string, string>, p: Participant) => {
        if (here() && Object.keys(changed).some((k) => k.startsWith("screen."))) this.refreshParticipant(p);
      });
  }

  private keyOf(pub: TrackPublication, identity: string): string {
    return pub.source === Track.Source.Camera ? cameraKey(identity) : this.state.screens.find((e) => e.track === pub.track)?.key ?? pub.trackSid;
  }

  /** Updates the local entries of a source after a rename. */
  relabelLocal(id: number, label: string): void {
    const screens = this.c.screens.map((e) => (e.local && e.monitorId === id && e.label !== label ? { ...e, label } : e));
    if (screens.some((e, i) => e !== this.c.screens[i])) this.c.screens = screens;
  }

  // --- watching ------------------------------------------------------------------------------------------
  setWatching(key: string | null): void {
    if (key === this.c.watching) return;
    this.c.watching = key;
    const local = this.c.participants[0];
    if (local?.local) this.c.participants = [{ ...local, watching: key ?? "" }, ...this.c.participants.slice(1)];
    if (this.watchingQueued) return;
    this.watchingQueued = true;
    queueMicrotask(() => {
      this.watchingQueued = false;
      this.w.writePresence();
    });
  }

  focused(): { entry: StreamEntry<VideoTrack>; kind: StreamKind } | null {
    return focusedStream(this.state);
  }

  /** Watches that person's first camera or screen, if any. */
  focusPerson(identity: string, kind: StreamKind): void {
    const entry = (kind === "camera" ? this.c.cameras : this.c.screens).find((e) => e.identity === identity);
    if (entry) this.setWatching(entry.key);
  }

  cameraOf(identity: string): StreamEntry<VideoTrack> | undefined {
    return this.c.cameras.find((e) => e.identity === identity);
  }

  viewersOf(key: string): CallParticipant[] {
    return viewersOf(this.c.participants, key);
  }

  // --- camera ----------------------------------------------------------------------------------------------
  async toggleCamera(switching: boolean): Promise<void> {
    const room = this.w.room();
    if (!room || this.cameraBusy) return;
    const on = !this.c.cameraOn;
    if (on && switching) return;
    this.cameraBusy = true;
    const lp = room.localParticipant;
    try {
      await setCamera(lp, on, settingsStore.data);
      if (room !== this.w.room()) return;
      this.c.cameraOn = on;
      const pub = lp.getTrackPublication(Track.Source.Camera);
      if (pub) this.consider(pub, lp);
      else this.remove(cameraKey(lp.identity));
      this.c.syncParticipants();
    } catch (err) {
      if (room !== this.w.room()) return;
      this.c.cameraOn = false;
      this.remove(cameraKey(lp.identity));
      this.c.syncParticipants();
      toasts.error(cameraFailureText(err));
    } finally {
      this.cameraBusy = false;
    }
  }

  /** The camera does not follow into another channel. */
  stopLocalCamera(room: Room): void {
    if (!this.c.cameraOn) return;
    void dropCamera(room);
    this.c.cameraOn = false;
    this.remove(cameraKey(room.localParticipant.identity));
  }
}
