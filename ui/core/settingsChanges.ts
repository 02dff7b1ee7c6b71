// After a settings control has written its field, it says which kind of change it made; the parts
// concerned (the voice room, the settings window's microphone check) listen and act:
//   restart — microphone device, noise mode, echo cancellation, auto gain: reopen the capture
//   live    — input volume, input mode, push-to-talk key, release delay, auto sensitivity, threshold
//   output  — speaker device
//   volumes — master output volume: re-apply every playback volume
export type SettingsChangeKind = "restart" | "live" | "output" | "volumes";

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
