// Why the settings window's microphone check could not start, as the level row says it.

export const MIC_NO_ACCESS = "Нет доступа к микрофону";
export const MIC_NOT_FOUND = "Микрофон не найден";
export const MIC_OPEN_FAILED = "Не удалось открыть микрофон";

export function micStartError(err: unknown): string {
  const name = typeof err === "object" && err !== null && typeof (err as { name?: unknown }).name === "string" ? (err as { name: string }).name : "";
  if (name === "NotAllowedError" || name === "SecurityError" || name === "PermissionDeniedError") return MIC_NO_ACCESS;
  if (name === "NotFoundError" || name === "OverconstrainedError" || name === "DevicesNotFoundError") return MIC_NOT_FOUND;
  return MIC_OPEN_FAILED;
}
