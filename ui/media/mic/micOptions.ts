// What the microphone pipeline is started and configured with, how those options come from the local
// settings, and how the gate's status messages are read. Plain code, testable without audio.
import { defaultSettings, SETTING_BOUNDS, type InputMode, type NoiseMode, type Settings } from "../../core/settings";
import { SILENCE_DB, type GateControl } from "./gate";

export interface MicOptions {
  deviceId?: string;
  noiseMode?: NoiseMode;
  echoCancellation?: boolean;
  autoGain?: boolean;
  inputVolume?: number;
  inputMode?: InputMode;
  thresholdDb?: number;
  autoSensitivity?: boolean;
  pttReleaseMs?: number;
}

/** A gate status report as the pipeline passes it on. */
export interface MicStatus {
  levelDb: number;
  open: boolean;
  thresholdDb?: number;
  voice?: boolean;
  dtMs?: number;
}

function bounded(v: unknown, bounds: { min: number; max: number }, fallback: number): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return fallback;
  return Math.min(bounds.max, Math.max(bounds.min, v));
}

const NOISE_MODES: readonly NoiseMode[] = ["off", "standard", "enhanced"];
const INPUT_MODES: readonly InputMode[] = ["always", "vad", "ptt"];

/** Pipeline options from the settings record, with each field's bounds applied. */
export function micOptionsFromSettings(s: Settings): Required<MicOptions> {
  const d = defaultSettings();
  const flag = (v: unknown, fallback: boolean) => (typeof v === "boolean" ? v : fallback);
  return {
    deviceId: typeof s.inputDeviceId === "string" && s.inputDeviceId !== "" ? s.inputDeviceId : d.inputDeviceId,
    noiseMode: NOISE_MODES.includes(s.noiseMode) ? s.noiseMode : d.noiseMode,
    echoCancellation: flag(s.echoCancellation, d.echoCancellation),
    autoGain: flag(s.autoGain, d.autoGain),
    inputVolume: bounded(s.inputVolume, SETTING_BOUNDS.inputVolume, d.inputVolume),
    inputMode: INPUT_MODES.includes(s.inputMode) ? s.inputMode : d.inputMode,
    thresholdDb: Math.round(bounded(s.vadThresholdDb, SETTING_BOUNDS.vadThresholdDb, d.vadThresholdDb)),
    autoSensitivity: flag(s.autoSensitivity, d.autoSensitivity),
    pttReleaseMs: bounded(s.pttReleaseDelayMs, SETTING_BOUNDS.pttReleaseDelayMs, d.pttReleaseDelayMs),
  };
}

/** The audio constraints of the capture: mono 48 kHz, the browser's noise suppression only in "standard". */
export function captureConstraints(options: MicOptions): MediaTrackConstraints {
  const constraints: MediaTrackConstraints = {
    channelCount: 1,
    sampleRate: 48000,
    echoCancellation: options.echoCancellation ?? true,
    autoGainControl: options.autoGain ?? true,
    noiseSuppression: options.noiseMode === "standard",
  };
  if (options.deviceId && options.deviceId !== "default") constraints.deviceId = { exact: options.deviceId };
  return constraints;
}

/** The control message that configures the gate: `auto` always, the other fields when given. */
export function gateControlFor(options: MicOptions, storedAutoSensitivity: boolean): GateControl {
  const control: GateControl = { auto: options.autoSensitivity ?? storedAutoSensitivity };
  if (options.inputVolume !== undefined) control.gain = options.inputVolume;
  if (options.inputMode !== undefined) control.mode = options.inputMode;
  if (options.thresholdDb !== undefined) control.thresholdDb = options.thresholdDb;
  if (options.pttReleaseMs !== undefined) control.pttReleaseMs = options.pttReleaseMs;
  return control;
}

/** Reads a status message from the gate; null when it is not an object. */
export function readGateStatus(data: unknown): MicStatus | null {
  if (typeof data !== "object" || data === null || Array.isArray(data)) return null;
  const m = data as Record<string, unknown>;
  const levelDb = typeof m.levelDb === "number" ? m.levelDb : typeof m.level === "number" ? m.level : SILENCE_DB;
  const status: MicStatus = { levelDb, open: Boolean(m.open) };
  if (typeof m.thresholdDb === "number") status.thresholdDb = m.thresholdDb;
  if (typeof m.voice === "boolean") status.voice = m.voice;
  if (typeof m.dtMs === "number" && Number.isFinite(m.dtMs)) status.dtMs = m.dtMs;
  return status;
}
