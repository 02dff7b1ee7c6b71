// After a settings control has written its field, it says which kind of change it made; the parts
// concerned (the voice room, the settings window's microphone check) listen and act:
//   restart — microphone device, noise mode, echo cancellation, auto gain: reopen the capture
//   live    — input volume, input mode, push-to-talk key, release delay, auto sensitivity, threshold
//   output  — speaker device
//   volumes — master output volume: re-apply every playback volume
import type { Settings } from "./settings";

export type SettingsChangeKind = "restart" | "live" | "output" | "volumes";

const KIND_OF_FIELD: Partial<Record<keyof Settings, SettingsChangeKind>> = {
  inputDeviceId: "restart",
  noiseMode: "restart",
  echoCancellation: "restart",
  autoGain: "restart",
  inputVolume: "live",
  inputMode: "live",
  pttKey: "live",
  pttReleaseDelayMs: "live",
  autoSensitivity: "live",
  vadThresholdDb: "live",
  outputDeviceId: "output",
  outputVolume: "volumes",
};

/** The kinds of change a patch of the settings record makes, each once; other fields make none. */
export function changeKindsOf(patch: Partial<Settings>): SettingsChangeKind[] {
  const kinds = new Set<SettingsChangeKind>();
  for (const field of Object.keys(patch) as (keyof Settings)[]) {
    const kind = KIND_OF_FIELD[field];
    if (kind) kinds.add(kind);
  }
  return [...kinds];
}

type Listener = (kind: SettingsChangeKind) => void;
const listeners = new Set<Listener>();

export function onSettingsChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function announceSettingsChange(kind: SettingsChangeKind): void {
  for (const listener of [...listeners]) {
    try {
      listener(kind);
    } catch (e) {
      console.error(`settings change ${kind}:`, e);
    }
  }
}
