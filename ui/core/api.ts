// Client of the community server: base address, access token kept fresh by the refresh token, one error type.
import { ApiError } from "./apiError";
import { baseUrl } from "./apiUrl";
import { clearRefreshToken, loadRefreshToken, saveRefreshToken } from "./refreshTokenStore";
import type { TokenReply, User } from "./types";

/** Renew the access token when less than this much of its life is left. */
export const FRESHNESS_MARGIN_MS = 30_000;

export interface RequestOptions {
  /** Send the access token and keep it fresh (default true). */
  auth?: boolean;
  /** A body sent as it is instead of JSON. */
  raw?: BodyInit;
  /** Content-Type of a raw body. */
  contentType?: string;
  cache?: RequestCache;
  signal?: AbortSignal;
}

// Token state: memory only, for the life of the page.
let accessTokenValue: string | null = null;
let expiresAt = 0;
let refreshInFlight: Promise<TokenReply | null> | null = null;
let onUnauthorized: () => void = () => {};
// Counts every change of the session's tokens (sign-in, sign-out, refresh). A refresh that answers
// after such a change speaks for a session that is gone: it must neither replace nor clear the
// tokens of the one that took its place.
let tokenEpoch = 0;
/** The refresh's answer came for a session that has since been replaced or ended. */
const SESSION_REPLACED = new ApiError(401, "session_replaced", "Сессия истекла");

export function accessToken(): string | null {
  return accessTokenValue;
}

/** Set once by the session: called when the session has ended and cannot be renewed. */
export function setUnauthorizedHandler(handler: () => void): void {
  onUnauthorized = handler;
}

export function forgetAccessToken(): void {
  tokenEpoch += 1;
  accessTokenValue = null;
  expiresAt = 0;
}

/** Keeps the access token and its expiry and stores the new refresh token. */
export async function acceptTokenReply(reply: TokenReply): Promise<void> {
  tokenEpoch += 1;
  accessTokenValue = reply.access_token;
  const life = Number(reply.expires_in);
  expiresAt = Date.now() + (Number.isFinite(life) ? life * 1000 : 0);
  await saveRefreshToken(reply.refresh_token);
}

async function send(method: string, path: string, body: unknown, opts: RequestOptions, token: string | null): Promise<Response> {
  const headers: Record<string, string> = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  let payload: BodyInit | undefined;
  if (opts.raw !== undefined) {
    payload = opts.raw;
    if (opts.contentType) headers["Content-Type"] = opts.contentType;
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers["Content-Type"] = "application/json";
  }
  const init: RequestInit = { method, headers };
  if (payload !== undefined) init.body = payload;
  if (opts.cache) init.cache = opts.cache;
  if (opts.signal) init.signal = opts.signal;
  try {
    return await fetch(baseUrl() + path, init);
  } catch {
    throw ApiError.network;
  }
}

async function replyError(res: Response): Promise<ApiError> {
  let text = "";
  try {
    text = await res.text();
  } catch {
    // an unreadable body leaves the defaults
  }
  return ApiError.fromReply(res.status, text, res.headers.get("Retry-After"));
}

async function parseReply(res: Response): Promise<unknown> {
  if (res.status === 204) return undefined;
  const type = res.headers.get("Content-Type") ?? "";
  try {
    if (type.includes("application/json")) return await res.json();
    return await res.blob();
  } catch {
    throw new ApiError(res.status, "bad_reply", "Некорректный ответ сервера");
  }
}

/**
 * Renews the access token with the stored refresh token. Concurrent callers share one refresh.
 * Null when there is no refresh token or the server no longer accepts it (the stored one is then cleared).
 * Fails without touching any token when someone signed in or out while it ran.
 */
export function refresh(): Promise<TokenReply | null> {
  if (refreshInFlight) return refreshInFlight;
  const run = (async (): Promise<TokenReply | null> => {
    const epoch = tokenEpoch;
    const stored = await loadRefreshToken();
    if (epoch !== tokenEpoch) throw SESSION_REPLACED;
    if (!stored) return null;
    const res = await send("POST", "/api/auth/refresh", { refresh_token: stored }, { auth: false }, null);
    if (epoch !== tokenEpoch) throw SESSION_REPLACED;
    if (res.status === 401) {
      await clearRefreshToken();
      forgetAccessToken();
      return null;
    }
    if (!res.ok) throw await replyError(res);
    const reply = (await parseReply(res)) as TokenReply;
    if (epoch !== tokenEpoch) throw SESSION_REPLACED;
    await acceptTokenReply(reply);
    return reply;
  })();
  refreshInFlight = run;
  const settle = (): void => {
    if (refreshInFlight === run) refreshInFlight = null;
  };
  run.then(settle, settle);
  return run;
}

async function ensureFresh(): Promise<void> {
  if (accessTokenValue && Date.now() < expiresAt - FRESHNESS_MARGIN_MS) return;
  const reply = await refresh();
  if (!reply) {
    onUnauthorized();
    throw ApiError.unauthorized;
  }
}

/** One call to the server. The path already contains "/api". */
export async function request<T = unknown>(method: string, path: string, body?: unknown, opts: RequestOptions = {}): Promise<T> {
  const auth = opts.auth ?? true;
  if (auth) await ensureFresh();
  let res = await send(method, path, body, opts, auth ? accessTokenValue : null);
  if (res.status === 401 && auth) {
    const reply = await refresh();
    if (!reply) {
      onUnauthorized();
      throw ApiError.unauthorized;
    }
    res = await send(method, path, body, opts, accessTokenValue);
  }
  if (!res.ok) throw await replyError(res);
  return (await parseReply(res)) as T;
}

/** Calls below "/api", the form most callers use. */
export const api = {
  get<T = unknown>(path: string, opts?: RequestOptions): Promise<T> {
    return request<T>("GET", `/api${path}`, undefined, opts);
  },
  post<T = unknown>(path: string, body: unknown = {}, opts?: RequestOptions): Promise<T> {
    return request<T>("POST", `/api${path}`, body, opts);
  },
  put<T = unknown>(path: string, opts?: RequestOptions): Promise<T> {
    return request<T>("PUT", `/api${path}`, undefined, opts);
  },
  patch<T = unknown>(path: string, body: unknown, opts?: RequestOptions): Promise<T> {
    return request<T>("PATCH", `/api${path}`, body, opts);
  },
  del<T = unknown>(path: string, opts?: RequestOptions): Promise<T> {
    return request<T>("DELETE", `/api${path}`, undefined, opts);
  },
  addReaction(channelId: string, messageId: string, emoji: string): Promise<unknown> {
    return request("PUT", reactionPath(channelId, messageId, emoji));
  },
  removeReaction(channelId: string, messageId: string, emoji: string): Promise<unknown> {
    return request("DELETE", reactionPath(channelId, messageId, emoji));
  },
};

function reactionPath(channelId: string, messageId: string, emoji: string): string {
  const e = encodeURIComponent;
  return `/api/channels/${e(channelId)}/messages/${e(messageId)}/reactions/${e(emoji)}`;
}

/** A user's picture, or null when the server has none. */
export async function fetchAvatar(userId: string, version: number): Promise<Blob | null> {
  const query = version > 0 ? `?v=${version}` : "";
  try {
    const reply = await request<unknown>("GET", `/api/users/${encodeURIComponent(userId)}/avatar${query}`, undefined, { cache: "no-store" });
    return reply instanceof Blob ? reply : null;
  } catch (err) {
    if (err instanceof ApiError && err.status === 404) return null;
    throw err;
  }
}

/** The user record of a token reply or an avatar change, as the session keeps it. */
export type { User, TokenReply };
