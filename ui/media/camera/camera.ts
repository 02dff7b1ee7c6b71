// The local camera: captured and published by the SDK's own camera facility with the device and preset
// read from the settings each time it is switched on.
import { Track, type LocalParticipant, type Room, type TrackPublishOptions, type VideoCaptureOptions } from "livekit-client";
import { CAMERA_PRESETS, type CameraPreset } from "../../core/settings";

const CAMERA_FPS = 30;

export interface CameraSettings {
  cameraDeviceId: unknown;
  cameraResolution: unknown;
}

/** The preset of a stored resolution; an unknown key is a failure, not a fallback. */
export function cameraPresetOf(key: unknown): CameraPreset {
  const preset = CAMERA_PRESETS.find((p) => p.key === key);
  if (!preset) throw new Error(`неизвестное качество камеры: ${String(key)}`);
  return preset;
}

export function cameraCaptureOptions(s: CameraSettings): VideoCaptureOptions {
  const preset = cameraPresetOf(s.cameraResolution);
  const options: VideoCaptureOptions = { resolution: { width: preset.width, height: preset.height, frameRate: CAMERA_FPS } };
  if (typeof s.cameraDeviceId === "string" && s.cameraDeviceId && s.cameraDeviceId !== "default") options.deviceId = s.cameraDeviceId;
  return options;
}

export function cameraPublishOptions(s: CameraSettings): TrackPublishOptions {
  const preset = cameraPresetOf(s.cameraResolution);
  return { videoEncoding: { maxBitrate: preset.bitrate, maxFramerate: CAMERA_FPS }, simulcast: true };
}

export function cameraFailureText(err: unknown): string {
  const name = err instanceof Error || err instanceof DOMException ? err.name : "";
  return name === "NotAllowedError" ? "Нет доступа к камере" : "Не удалось включить камеру";
}

export async function setCamera(lp: LocalParticipant, on: boolean, s: CameraSettings): Promise<void> {
  if (on) await lp.setCameraEnabled(true, cameraCaptureOptions(s), cameraPublishOptions(s));
  else await lp.setCameraEnabled(false);
}

/** Stops the camera for good in a room being left behind (errors ignored). */
export async function dropCamera(room: Room): Promise<void> {
  const lp = room.localParticipant;
  const pub = lp.getTrackPublication(Track.Source.Camera);
  try {
    if (pub?.track) await lp.unpublishTrack(pub.track, true);
    else await lp.setCameraEnabled(false);
  } catch {
    // the room is being left anyway
  }
}
