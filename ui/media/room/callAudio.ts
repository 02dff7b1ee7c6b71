// What the call plays: one hidden audio element per subscribed remote audio track, the volumes of
// people and of shared-screen sound (master × factor, nothing while deafened), and the output device.
import { RemoteAudioTrack, Track, type RemoteParticipant, type RemoteTrack, type Room } from "livekit-client";
import type { Settings } from "../../core/settings";
import { streamSoundVolume, voiceVolume, type VolumeInputs } from "./volumes";

export interface CallAudioWiring {
  room(): Room | null;
  settings(): Settings;
  userMuted(identity: string): boolean;
  streamFactor(identity: string, trackName: string): number;
  deafened(): boolean;
  /** Points the microphone pipeline's own output (the monitor, the keep-alive) at a device. */
  setMicOutput(deviceId: string): Promise<void>;
}

export class CallAudio {
  private box: HTMLElement | null = null;
  private readonly elements = new Map<string, HTMLMediaElement>();

  constructor(private readonly w: CallAudioWiring) {}

  /** Attaches a subscribed remote audio track once, then re-applies volumes. */
  attach(track: RemoteTrack, p: RemoteParticipant): void {
    const key = track.sid ?? `${p.identity}:${track.mediaStreamTrack.id}`;
    if (!this.elements.has(key)) {
      const el = track.attach();
      el.dataset.remoteAudio = p.identity;
      el.dataset.trackName = p.getTrackPublicationBySid(track.sid ?? "")?.trackName ?? "";
      this.container().appendChild(el);
      this.elements.set(key, el);
    }
    this.applyVolumes();
  }

  detach(track: RemoteTrack): void {
    for (const [key, el] of this.elements) {
      if (key !== track.sid && el.srcObject instanceof MediaStream && !el.srcObject.getTracks().includes(track.mediaStreamTrack)) continue;
      track.detach(el);
      el.remove();
      this.elements.delete(key);
    }
  }

  removeAll(): void {
    for (const el of this.elements.values()) {
      el.srcObject = null;
      el.remove();
    }
    this.elements.clear();
  }

  applyVolumes(): void {
    const room = this.w.room();
    if (!room) return;
    const s = this.w.settings();
    for (const p of room.remoteParticipants.values()) {
      const inputs: VolumeInputs = {
        master: s.outputVolume,
        userFactor: s.userVolumes?.[p.identity],
        userMuted: this.w.userMuted(p.identity),
        deafened: this.w.deafened(),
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
          track.setVolume(streamSoundVolume(inputs, this.w.streamFactor(p.identity, pub.trackName)));
        } catch {
          // as above
        }
      }
    }
  }

  applyOutputDevice(): void {
    const id = this.w.settings().outputDeviceId || "default";
    void this.w.setMicOutput(id).catch(() => undefined);
    void this.w.room()?.switchActiveDevice("audiooutput", id === "default" ? "" : id).catch(() => undefined);
  }

  private container(): HTMLElement {
    if (!this.box) {
      this.box = document.createElement("div");
      this.box.hidden = true;
      this.box.dataset.callAudio = "";
      document.body.appendChild(this.box);
    }
    return this.box;
  }
}
