// Builds the whole server from a Config: storage, services, routes, the realtime endpoint.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { hashPassword } from "./auth/passwords.ts";
import { GuessThrottle, SharedGuessThrottle } from "./auth/throttle.ts";
import { AccessTokens } from "./auth/tokens.ts";
import type { Config } from "./config.ts";
import { openStore } from "./db.ts";
import { FileStore } from "./files.ts";
import { OriginPolicy } from "./http/cors.ts";
import { Router } from "./http/router.ts";
import { webUiHandler } from "./http/webUi.ts";
import { LiveKit, dataFolderKeys } from "./livekit.ts";
import { RateLimiter, SharedRateLimiter, type Limiter } from "./ratelimit.ts";
import { RedisBus } from "./cluster/bus.ts";
import { BusRelay } from "./cluster/relay.ts";
import { SharedVoice } from "./cluster/sharedVoice.ts";
import { ClientAddress } from "./http/clientAddress.ts";
import { Realtime } from "./realtime.ts";
import { registerAdminRoutes } from "./routes/admin.ts";
import { registerAttachmentRoutes } from "./routes/attachments.ts";
import { registerAuthRoutes } from "./routes/auth.ts";
import { registerChannelRoutes } from "./routes/channels.ts";
import { registerReleaseRoutes } from "./routes/releases.ts";
import { registerUserRoutes } from "./routes/users.ts";
import { registerVoiceRoutes } from "./routes/voice.ts";
import { callerFromToken, type Services } from "./services.ts";
import { Channels } from "./store/channels.ts";
import { Invites } from "./store/invites.ts";
import { Messages } from "./store/messages.ts";
import { Sessions } from "./store/sessions.ts";
import { SigninAddresses } from "./store/signinAddresses.ts";
import { Users, mayUseVoice } from "./store/users.ts";
import { VoiceState } from "./voice.ts";
import { VoiceWatch } from "./voiceWatch.ts";

/** Reactions: 10 at once, then 2 a second. Uploads: 10 at once, then one every 2 seconds. */
export const REACTION_LIMIT = { burst: 10, perSecond: 2 };
export const UPLOAD_LIMIT = { burst: 10, perSecond: 0.5 };
/** Edits and deletions of messages, per user. */
export const EDIT_LIMIT = { burst: 10, perSecond: 1 };

/** The key that signs access tokens: kept in the data folder (owner-only), made on first start. */
function tokenSecret(dataDir: string): Buffer {
  const file = path.join(dataDir, "token-secret");
  try {
    const existing = fs.readFileSync(file);
    if (existing.length >= 32) {
      fs.chmodSync(file, 0o600);
      return existing;
    }
  } catch {
    // first start
  }
  const secret = crypto.randomBytes(48);
  fs.writeFileSync(file, secret, { mode: 0o600 });
  return secret;
}

export interface App {
  server: http.Server;
  services: Services;
  /** Set when this start created the first administrator with a random password: shown once. */
  firstAdminPassword: string | null;
  /** This start created the first administrator (with the fixed or the random password). */
  adminCreated: boolean;
  close(): Promise<void>;
}

export async function createApp(config: Config, log: (line: string) => void = (l) => console.error(l)): Promise<App> {
  const db = await openStore(config.dataDir, config.databaseUrl, log);
  const livekitKeys = config.livekitKeys ?? dataFolderKeys(config.dataDir, log);
  const users = new Users(db);
  const sessions = new Sessions(db, config.refreshTtlDays * 86_400_000);
  const signinAddresses = new SigninAddresses(db, config.refreshTtlDays * 86_400_000);
  const tokens = new AccessTokens(tokenSecret(config.dataDir), config.accessTtlSec);
  const origins = new OriginPolicy(config.allowedOrigins);
  // A temporary password opens no realtime connection: it must be changed first.
  const realtime = new Realtime(async (token) => {
    const caller = await callerFromToken({ tokens, users, sessions }, token);
    return caller && !caller.mustChangePassword ? caller : null;
  }, origins);
  // With Redis, this instance is one of several sharing the store: events, presence and voice state
  // go round the bus (cluster/relay.ts). Without it, everything stays in this process.
  const messages = new Messages(db);
  let bus: RedisBus | null = null;
  let relay: BusRelay | null = null;
  let voice: VoiceState;
  if (config.redisUrl) {
    bus = new RedisBus(config.redisUrl, "kelvra:realtime", log);
    const theRelay = new BusRelay({
      bus,
      realtime,
      seqOf: (id) => messages.seqOf(id),
      sessionOpen: (userId, sessionId) => sessions.exists(sessionId, userId),
      log,
    });
    const shared = new SharedVoice((frame) => realtime.deliver({ to: "all" }, frame), (op) => theRelay.voiceOp(op));
    theRelay.setVoice(shared);
    realtime.setRelay(theRelay);
    voice = shared;
    relay = theRelay;
    await bus.ready().catch((err: unknown) => {
      throw new Error(`cannot reach Redis (KELVRA_REDIS_URL): ${err instanceof Error ? err.message : String(err)}`);
    });
    relay.start();
  } else {
    voice = new VoiceState((frame) => realtime.broadcast(frame));
  }
  realtime.setVoice(voice);
  const limiter = (name: string, l: { burst: number; perSecond: number }): Limiter =>
    bus ? new SharedRateLimiter(bus.redis, `kelvra:limit:${name}:`, l.burst, l.perSecond) : new RateLimiter(l.burst, l.perSecond);
  const services: Services = {
    config,
    db,
    users,
    sessions,
    signinAddresses,
    channels: new Channels(db),
    messages,
    invites: new Invites(db),
    tokens,
    realtime,
    voice,
    livekit: new LiveKit(config, livekitKeys, config.webhookKeys ?? livekitKeys),
    files: new FileStore(config.dataDir),
    reactionLimit: limiter("reactions", REACTION_LIMIT),
    uploadLimit: limiter("uploads", UPLOAD_LIMIT),
    editLimit: limiter("edits", EDIT_LIMIT),
    guesses: bus ? new SharedGuessThrottle(bus.redis) : new GuessThrottle(),
    clientAddress: new ClientAddress(config.trustedProxies),
    log,
  };

  let firstAdminPassword: string | null = null;
  let adminCreated = false;
  if ((await users.count()) === 0) {
    const fixed = config.adminPassword;
    const password = fixed ?? crypto.randomBytes(9).toString("base64url");
    const hash = await hashPassword(password);
    // Instances starting together on one empty database: one of them creates it.
    adminCreated = await db.transaction(async () => {
      if ((await users.count()) !== 0) return false;
      await users.create("admin", hash, { isAdmin: true, mustChange: fixed === undefined });
      return true;
    });
    if (adminCreated && fixed === undefined) firstAdminPassword = password;
  }
  const prune = async () => {
    await sessions.prune();
    await signinAddresses.prune();
  };
  await prune();
  const pruneTimer = setInterval(() => void prune().catch((e: unknown) => log(`could not prune sessions: ${String(e)}`)), 3_600_000);
  pruneTimer.unref();

  const router = new Router(
    async (req) => {
      const h = req.headers.authorization;
      return h?.startsWith("Bearer ") ? callerFromToken(services, h.slice(7).trim()) : null;
    },
    origins,
    log,
  );
  // `web`: this server also serves the web client at its own address.
  router.add("GET", "/api/health", "open", () => ({ ok: true, web: config.webDir !== null }));
  registerAuthRoutes(router, services);
  registerUserRoutes(router, services);
  registerChannelRoutes(router, services);
  registerAttachmentRoutes(router, services);
  registerVoiceRoutes(router, services);
  registerAdminRoutes(router, services);
  registerReleaseRoutes(router, config.releasesDir);

  if (config.webDir) router.fallback = webUiHandler(config.webDir);
  const server = http.createServer((req, res) => void router.handle(req, res));
  server.keepAliveTimeout = 30_000;
  realtime.attach(server);

  // Start from who is in the rooms now; webhooks keep it current from here on, and the watch
  // compares with LiveKit's own lists when webhooks cannot be trusted (see voiceWatch.ts).
  const voiceWatch = new VoiceWatch(
    services.livekit,
    voice,
    async (m) => (await services.channels.get(m.room)) !== undefined && mayUseVoice(await users.get(m.identity)),
    log,
  );
  voiceWatch.start();

  return {
    server,
    services,
    firstAdminPassword,
    adminCreated,
    close: () =>
      new Promise<void>((resolve) => {
        clearInterval(pruneTimer);
        voiceWatch.stop();
        relay?.stop();
        realtime.close();
        server.close(() => void Promise.allSettled([db.close(), bus?.close()]).then(() => resolve()));
        server.closeAllConnections();
      }),
  };
}
