// The app's one voice call (`RoomController` in ./callController.svelte) with its real world: LiveKit
// rooms, the community server's voice tokens, the microphone pipeline, the host's push-to-talk key,
// toasts and sound cues. Also where the call is hooked to the rest of the app.
import { LocalAudioTrack, type AdaptiveStreamSettings, type RoomOptions } from "livekit-client";
import { api } from "../../core/api";
import { playCue } from "../../core/sounds";
import { toasts } from "../../core/toasts.svelte";
import { communityStore } from "../../community/communityStore.svelte";
import { registerVoiceHooks } from "../../community/layoutHooks";
import { onSettingsChange } from "../../core/settingsChanges";
import { MicPipeline, registerPushToTalk } from "../mic";
import { RoomController, type VoiceToken } from "./callController.svelte";
import { createCallRoom } from "./callRoom";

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

async function requestVoiceToken(channelId: string): Promise<VoiceToken> {
  const reply = await api.post<unknown>(`/channels/${encodeURIComponent(channelId)}/voice-token`, {});
  const r = (typeof reply === "object" && reply ? reply : {}) as Record<string, unknown>;
  if (typeof r.url !== "string" || typeof r.token !== "string") throw new Error("Некорректный ответ сервера");
  return { url: r.url, token: r.token };
}

export const roomController = new RoomController({
  createRoom: () => createCallRoom(ROOM_OPTIONS),
  requestToken: requestVoiceToken,
  createMicPipeline: () => new MicPipeline(),
  wrapMicTrack: (track) => new LocalAudioTrack(track, undefined, true),
  registerPtt: registerPushToTalk,
  notify: toasts,
  cue: playCue,
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  keepVideoInBackground: (keep) => {
    ADAPTIVE_STREAM.pauseVideoInBackground = !keep;
  },
});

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
