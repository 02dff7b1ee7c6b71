// Where the community server is: the address chosen on the sign-in card (`kelvra.apiUrl`, read on every
// request) or the built-in default. The default is compiled in: the host's build names it (a community
// ships its own build with its address); a plain browser build may name it at build time
// (VITE_KELVRA_SERVER); else the reference server on this machine.
import { API_URL_KEY } from "./settings";
import { readStorage, writeStorage } from "./storage";
import { hostDefaultServer } from "./host";
import { parseServerAddress } from "./serverAddress";

/** The reference community server's address on this machine. */
export const DEFAULT_API_URL = "http://127.0.0.1:8080";

function stripTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, "");
}

/** A page the community server served itself (its web client): the server is the page's own origin. */
function servedByServer(): string | null {
  if (typeof document === "undefined" || typeof location === "undefined") return null;
  if (!document.querySelector('meta[name="kelvra-server"][content="same-origin"]')) return null;
  return /^https?:$/.test(location.protocol) ? location.origin : null;
}

/** The built-in address: the host's, else the serving server's, else the build's, else the reference server's. */
export function builtInApiUrl(): string {
  const own = servedByServer();
  if (own && !hostDefaultServer) return own;
  const env = (import.meta as { env?: Record<string, unknown> }).env;
  const fromBuild = typeof env?.VITE_KELVRA_SERVER === "string" ? env.VITE_KELVRA_SERVER : "";
  for (const candidate of [hostDefaultServer, fromBuild]) {
    if (!candidate) continue;
    const parsed = parseServerAddress(candidate);
    if (parsed.ok) return parsed.url;
  }
  return DEFAULT_API_URL;
}

const SCHEME = /^https?:\/\//i;

/** The scheme in lower case, however it was typed ("HTTPS://" is "https://"). */
function lowerScheme(url: string): string {
  return url.replace(SCHEME, (scheme) => scheme.toLowerCase());
}

/** Base URL from the stored override (null when storage is unreadable or the key is missing). */
export function resolveBaseUrl(stored: string | null | undefined, fallback: string = DEFAULT_API_URL): string {
  const base = stripTrailingSlashes(lowerScheme(fallback));
  if (stored == null || stored === "") return base;
  let url = stored.trim();
  if (!url) return base;
  url = SCHEME.test(url) ? lowerScheme(url) : `http://${url}`;
  return stripTrailingSlashes(url);
}

/** Realtime address: the base URL's leading "http" becomes "ws" (so "https" gives "wss"), then "/ws". */
export function realtimeUrlOf(base: string): string {
  return `${lowerScheme(base).replace(/^http/, "ws")}/ws`;
}

export function baseUrl(): string {
  return resolveBaseUrl(readStorage(API_URL_KEY), builtInApiUrl());
}

export function realtimeUrl(): string {
  return realtimeUrlOf(baseUrl());
}

/** Keeps a checked server address for every later request; false when storage refused it. */
export function saveBaseUrl(url: string): boolean {
  return writeStorage(API_URL_KEY, url);
}
