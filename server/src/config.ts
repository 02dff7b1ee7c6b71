// Server settings: environment variables, overridable by command-line flags of the same meaning
// (--port 8080 or --port=8080). README.md lists them.
import path from "node:path";
import { parseCidr } from "./http/clientAddress.ts";

export interface Config {
  host: string;
  port: number;
  dataDir: string;
  /** A PostgreSQL server's address (postgres://…) holding the data instead of the data folder's SQLite file; null: SQLite. */
  databaseUrl: string | null;
  /** Origins allowed to call the API from a browser page; "*" inside an entry matches any run of characters. */
  allowedOrigins: string[];
  /** LiveKit address handed to clients in voice tokens. */
  livekitUrl: string;
  /** LiveKit address this server uses for its room-service calls. */
  livekitApiUrl: string;
  /** The API key pair LiveKit knows; null when not configured: a random pair is kept in the data folder. */
  livekitKeys: KeyPair | null;
  /** The key pair LiveKit signs its webhooks with; null: the API pair. */
  webhookKeys: KeyPair | null;
  /** Fixed password of the first administrator; random (printed once) when unset. */
  adminPassword: string | undefined;
  accessTtlSec: number;
  refreshTtlDays: number;
  /** The built web client served at the server's own address; null: none is served. */
  webDir: string | null;
  /** A folder of client releases (latest.json and its packages) served under /vid/; null: none. */
  releasesDir: string | null;
  /** Redis shared by the instances that serve one store (realtime events, presence, limits); null: this is the only instance. */
  redisUrl: string | null;
  /** Reverse proxies whose X-Forwarded-For names the member's address; empty: the socket's address is the member's. */
  trustedProxies: string[];
}

const FLAGS: Record<string, string> = {
  "--host": "KELVRA_HOST",
  "--port": "KELVRA_PORT",
  "--data-dir": "KELVRA_DATA_DIR",
  "--allowed-origins": "KELVRA_ALLOWED_ORIGINS",
  "--livekit-url": "LIVEKIT_URL",
  "--livekit-api-url": "LIVEKIT_API_URL",
  "--livekit-key": "LIVEKIT_API_KEY",
  "--livekit-secret": "LIVEKIT_API_SECRET",
  "--webhook-key": "LIVEKIT_WEBHOOK_KEY",
  "--webhook-secret": "LIVEKIT_WEBHOOK_SECRET",
  "--admin-password": "KELVRA_ADMIN_PASSWORD",
  "--access-ttl": "KELVRA_ACCESS_TTL",
  "--web-dir": "KELVRA_WEB_DIR",
  "--releases-dir": "KELVRA_RELEASES_DIR",
  "--redis-url": "KELVRA_REDIS_URL",
  "--trusted-proxies": "KELVRA_TRUSTED_PROXIES",
};

export interface KeyPair {
  key: string;
  secret: string;
}

function keyPair(env: Record<string, string | undefined>, keyName: string, secretName: string): KeyPair | null {
  const key = env[keyName] || "";
  const secret = env[secretName] || "";
  if (key === "" && secret === "") return null;
  if (key === "" || secret === "") throw new ConfigError(`${keyName} and ${secretName} go together: set both or neither`);
  return { key, secret };
}

export const DEFAULT_ORIGINS = "kelvra://*,http://127.0.0.1:*,http://localhost:*,http://[::1]:*";

export class ConfigError extends Error {}

export function parseArgs(argv: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    const eq = arg.indexOf("=");
    const flag = eq > 0 ? arg.slice(0, eq) : arg;
    const name = FLAGS[flag];
    if (!name) throw new ConfigError(`unknown option ${flag}; known: ${Object.keys(FLAGS).join(" ")}`);
    let value: string | undefined = eq > 0 ? arg.slice(eq + 1) : argv[++i];
    if (value === undefined) throw new ConfigError(`option ${flag} needs a value`);
    out[name] = value;
  }
  return out;
}

function intSetting(env: Record<string, string | undefined>, name: string, fallback: number, min: number, max: number): number {
  const raw = env[name];
  if (raw === undefined || raw === "") return fallback;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < min || n > max) throw new ConfigError(`${name} must be an integer from ${min} to ${max}, got "${raw}"`);
  return n;
}

function redisUrl(raw: string | undefined): string | null {
  if (!raw) return null;
  if (!/^rediss?:\/\//.test(raw)) throw new ConfigError(`KELVRA_REDIS_URL must start with redis:// or rediss://`);
  return raw;
}

function trustedProxies(raw: string | undefined): string[] {
  const list = (raw ?? "").split(",").map((s) => s.trim()).filter(Boolean);
  for (const entry of list) {
    if (!parseCidr(entry)) throw new ConfigError(`KELVRA_TRUSTED_PROXIES: "${entry}" is not an address or address/prefix`);
  }
  return list;
}

function databaseUrl(raw: string | undefined): string | null {
  if (raw === undefined || raw === "") return null;
  // the address may carry a password: it is never repeated in a message
  if (!/^postgres(ql)?:\/\//i.test(raw)) throw new ConfigError("KELVRA_DATABASE_URL must be a postgres:// address");
  return raw;
}

export function loadConfig(argv: string[], environment: NodeJS.ProcessEnv = process.env): Config {
  const env: Record<string, string | undefined> = { ...environment, ...parseArgs(argv) };
  const port = intSetting(env, "KELVRA_PORT", 8080, 0, 65535);
  const livekitPort = intSetting(env, "LIVEKIT_PORT", 7880, 1, 65535);
  const host = env.KELVRA_HOST || "127.0.0.1";
  const livekitUrl = env.LIVEKIT_URL || `ws://127.0.0.1:${livekitPort}`;
  return {
    host,
    port,
    dataDir: path.resolve(env.KELVRA_DATA_DIR || "data"),
    databaseUrl: databaseUrl(env.KELVRA_DATABASE_URL),
    allowedOrigins: (env.KELVRA_ALLOWED_ORIGINS || DEFAULT_ORIGINS).split(",").map((s) => s.trim()).filter(Boolean),
    livekitUrl,
    livekitApiUrl: env.LIVEKIT_API_URL || livekitUrl.replace(/^ws/i, "http"),
    livekitKeys: keyPair(env, "LIVEKIT_API_KEY", "LIVEKIT_API_SECRET"),
    webhookKeys: keyPair(env, "LIVEKIT_WEBHOOK_KEY", "LIVEKIT_WEBHOOK_SECRET"),
    adminPassword: env.KELVRA_ADMIN_PASSWORD || undefined,
    accessTtlSec: intSetting(env, "KELVRA_ACCESS_TTL", 900, 30, 86400),
    refreshTtlDays: 30,
    webDir: env.KELVRA_WEB_DIR ? path.resolve(env.KELVRA_WEB_DIR) : null,
    releasesDir: env.KELVRA_RELEASES_DIR ? path.resolve(env.KELVRA_RELEASES_DIR) : null,
    redisUrl: redisUrl(env.KELVRA_REDIS_URL),
    trustedProxies: trustedProxies(env.KELVRA_TRUSTED_PROXIES),
  };
}
