// Everything a request handler may use, built once at start-up.
import type { Config } from "./config.ts";
import type { Db } from "./db.ts";
import type { AccessTokens } from "./auth/tokens.ts";
import type { Guesses } from "./auth/throttle.ts";
import type { FileStore } from "./files.ts";
import type { Caller } from "./http/router.ts";
import type { LiveKit } from "./livekit.ts";
import type { Limiter } from "./ratelimit.ts";
import type { ClientAddress } from "./http/clientAddress.ts";
import type { Realtime } from "./realtime.ts";
import type { Channels } from "./store/channels.ts";
import type { Invites } from "./store/invites.ts";
import type { Messages } from "./store/messages.ts";
import type { Sessions } from "./store/sessions.ts";
import type { SigninAddresses } from "./store/signinAddresses.ts";
import type { Users } from "./store/users.ts";
import type { VoiceState } from "./voice.ts";

export interface Services {
  config: Config;
  db: Db;
  users: Users;
  sessions: Sessions;
  signinAddresses: SigninAddresses;
  channels: Channels;
  messages: Messages;
  invites: Invites;
  tokens: AccessTokens;
  realtime: Realtime;
  voice: VoiceState;
  livekit: LiveKit;
  files: FileStore;
  reactionLimit: Limiter;
  uploadLimit: Limiter;
  editLimit: Limiter;
  guesses: Guesses;
  /** The member's address a request came from (through a trusted proxy or not). */
  clientAddress: ClientAddress;
  log: (line: string) => void;
}

/** The caller named by a valid access token whose session is still open and whose account is enabled. */
export async function callerFromToken(s: Pick<Services, "tokens" | "users" | "sessions">, token: string): Promise<Caller | null> {
  const claims = s.tokens.verify(token);
  if (!claims) return null;
  const user = await s.users.get(claims.sub);
  if (!user || user.disabled || !(await s.sessions.exists(claims.sid, user.id))) return null;
  return {
    userId: user.id,
    sessionId: claims.sid,
    username: user.username,
    isAdmin: user.is_admin === 1,
    mustChangePassword: user.must_change_password === 1,
  };
}
