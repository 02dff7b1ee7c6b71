// The one failure type of server calls.

export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  /** How long the server asked to wait before trying again (its Retry-After), when it said so. */
  readonly retryAfterMs: number | null;

  constructor(status: number, code: string, message: string, retryAfterMs: number | null = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.retryAfterMs = retryAfterMs;
  }

  /** The server could not be reached. */
  static readonly network = new ApiError(0, "network", "Нет связи с сервером");
  /** The session has ended and could not be renewed. */
  static readonly unauthorized = new ApiError(401, "unauthorized", "Сессия истекла");

  /** An error from a failed reply: `error` and `message` of its JSON body, with defaults. */
  static fromReply(status: number, bodyText: string | null | undefined, retryAfter: string | null = null): ApiError {
    let code = "error";
    let message = `Ошибка ${status}`;
    if (bodyText) {
      try {
        const body: unknown = JSON.parse(bodyText);
        if (body && typeof body === "object" && !Array.isArray(body)) {
          const rec = body as Record<string, unknown>;
          if (typeof rec.error === "string" && rec.error) code = rec.error;
          if (typeof rec.message === "string" && rec.message) message = rec.message;
        }
      } catch {
        // not JSON: the defaults stand
      }
    }
    return new ApiError(status, code, message, parseRetryAfter(retryAfter, Date.now()));
  }
}

/** A Retry-After value (seconds, or an HTTP date) in milliseconds from `now`; null when absent or unreadable. */
export function parseRetryAfter(value: string | null, now: number): number | null {
  const text = value?.trim() ?? "";
  if (!text) return null;
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const at = Date.parse(text);
  return Number.isNaN(at) ? null : Math.max(0, at - now);
}

/** A failure's text for the user: the ApiError's message, else the caller's fallback. */
export function errorText(err: unknown, fallback: string): string {
  return err instanceof ApiError ? err.message : fallback;
}
