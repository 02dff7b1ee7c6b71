// The call's fixed texts that depend on a reason: disconnects, microphone failures, the dock's status.

/** The room's disconnect reasons this client tells apart (values of the signalling protocol). */
export const DISCONNECT_DUPLICATE_IDENTITY = 2;
export const DISCONNECT_PARTICIPANT_REMOVED = 4;

/**
 * Disconnect reasons after which the call goes back into the same channel by itself: the connection or
 * the media server was lost (an unknown reason included). Not after the user or the server ended it.
 */
const LOST_CONNECTION_REASONS = new Set([0, 3, 6, 7, 8, 9, 14, 15]);

export function rejoinsAfter(reason: number | undefined): boolean {
  return reason === undefined || LOST_CONNECTION_REASONS.has(reason);
}

export function disconnectText(reason: number | undefined): string {
  if (reason === DISCONNECT_DUPLICATE_IDENTITY) return "Вы подключились к голосу с другого устройства";
  if (reason === DISCONNECT_PARTICIPANT_REMOVED) return "Вас отключили от голосового канала";
  return "Голосовое соединение потеряно";
}

export function micFailureText(errorName: string | undefined): string {
  if (errorName === "NotAllowedError") return "Нет доступа к микрофону. Разрешите его в настройках Windows.";
  if (errorName === "NotFoundError") return "Микрофон не найден. Вы подключены как слушатель.";
  return "Не удалось включить микрофон. Вы подключены как слушатель.";
}

export type CallState = "idle" | "connecting" | "connected" | "reconnecting";

export interface StatusLine {
  text: string;
  /** Shown as a warning: switching, or not "connected". */
  warning: boolean;
}

export function statusLine(s: { state: CallState; switching: boolean; relay: boolean; pendingName: string | null }): StatusLine {
  const warning = s.switching || s.state !== "connected";
  if (s.switching) return { text: s.pendingName ? `Подключение к ${s.pendingName}…` : "Подключение…", warning };
  if (s.state === "connecting") return { text: "Подключение…", warning };
  if (s.state === "reconnecting") return { text: "Переподключение…", warning };
  if (s.relay) return { text: "Голос подключён · через ретранслятор", warning };
  return { text: "Голос подключён", warning };
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}
