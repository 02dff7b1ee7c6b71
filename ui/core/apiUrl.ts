// Where the community server is: the built-in default or the `kelvra.apiUrl` override, read on every request.
import { API_URL_KEY } from "./settings";
import { readStorage } from "./storage";

/** The reference community server's default address. */
export const DEFAULT_API_URL = "http://127.0.0.1:8080";

function stripTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, "");
}

/** Base URL from the stored override (null when storage is unreadable or the key is missing). */
export function resolveBaseUrl(stored: string | null | undefined): string {
  const fallback = stripTrailingSlashes(DEFAULT_API_URL);
  if (stored == null || stored === "") return fallback;
  let url = stored.trim();
  if (!url) return fallback;
  if (!/^https?:\/\//i.test(url)) url = `http://${url}`;
  return stripTrailingSlashes(url);
}

/** Realtime address: the base URL's leading "http" becomes "ws" (so "https" gives "wss"), then "/ws". */
export function realtimeUrlOf(base: string): string {
  return `${base.replace(/^http/, "ws")}/ws`;
}

export function baseUrl(): string {
  return resolveBaseUrl(readStorage(API_URL_KEY));
}

export function realtimeUrl(): string {
  return realtimeUrlOf(baseUrl());
}
