// Rules of the voice recorder that do not need a microphone.
import { isVoiceType, normalizeType } from "./fileTypes";

export const MAX_RECORDING_MS = 300_000;
export const MIN_RECORDING_MS = 500;
export const MAX_RECORDING_BYTES = 5 * 1024 * 1024;
export const CONTAINERS = ["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/mp4"] as const;

/** The first container the engine's recorder supports, or null. */
export function pickContainer(isSupported: (type: string) => boolean): string | null {
  for (const c of CONTAINERS) {
    try {
      if (isSupported(c)) return c;
    } catch {
      // an engine that throws for a type does not support it
    }
  }
  return null;
}

/** The recording's type: the recorder's reported one when it is a voice type we send, else WebM. */
export function recordingType(reported: string | undefined): string {
  const t = normalizeType(reported);
  return isVoiceType(t) ? t : "audio/webm";
}

/** Duration of a finished recording from its start and stop instants. */
export function recordingDuration(startedAt: number, stoppedAt: number): number {
  return Math.min(MAX_RECORDING_MS, Math.max(1, Math.round(stoppedAt - startedAt)));
}

export type SendVerdict = "too-short" | "too-large" | "ok";

export function sendVerdict(durationMs: number, bytes: number): SendVerdict {
  if (durationMs < MIN_RECORDING_MS || bytes === 0) return "too-short";
  if (bytes > MAX_RECORDING_BYTES) return "too-large";
  return "ok";
}

function errorName(err: unknown): string {
  return typeof err === "object" && err !== null && "name" in err ? String((err as { name: unknown }).name) : "";
}

/** The toast for a microphone that could not be opened. */
export function microphoneErrorText(err: unknown): string {
  if (isPermissionError(err)) return "Нет доступа к микрофону. Разрешите его в системе и попробуйте снова.";
  const name = errorName(err);
  if (name === "NotFoundError" || name === "DevicesNotFoundError" || name === "OverconstrainedError") return "Микрофон не найден";
  return "Не удалось включить микрофон";
}

export function isPermissionError(err: unknown): boolean {
  const name = errorName(err);
  return name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError";
}
