// Access tokens: short-lived HS256 JWTs naming the user (sub) and the session (sid). Refresh tokens:
// 32 random bytes, of which only the SHA-256 is stored.
import crypto from "node:crypto";

export interface AccessClaims {
  sub: string;
  sid: string;
  iat: number;
  exp: number;
}

const b64url = (b: Buffer | string): string => Buffer.from(b).toString("base64url");
const HEADER = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));

export class AccessTokens {
  constructor(
    private readonly secret: Buffer,
    readonly ttlSec: number,
  ) {}

  issue(userId: string, sessionId: string, nowSec = Math.floor(Date.now() / 1000)): string {
    const payload = b64url(JSON.stringify({ sub: userId, sid: sessionId, iat: nowSec, exp: nowSec + this.ttlSec }));
    return `${HEADER}.${payload}.${this.sign(`${HEADER}.${payload}`)}`;
  }

  /** The claims of a valid, unexpired token; null otherwise. */
  verify(token: string, nowSec = Math.floor(Date.now() / 1000)): AccessClaims | null {
    const parts = token.split(".");
    if (parts.length !== 3 || parts[0] !== HEADER) return null;
    const expected = Buffer.from(this.sign(`${parts[0]}.${parts[1]}`));
    const given = Buffer.from(parts[2]!);
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) return null;
    let claims: unknown;
    try {
      claims = JSON.parse(Buffer.from(parts[1]!, "base64url").toString("utf8"));
    } catch {
      return null;
    }
    if (typeof claims !== "object" || claims === null) return null;
    const c = claims as Record<string, unknown>;
    if (typeof c.sub !== "string" || typeof c.sid !== "string" || typeof c.exp !== "number" || typeof c.iat !== "number") return null;
    if (c.exp <= nowSec) return null;
    return { sub: c.sub, sid: c.sid, iat: c.iat, exp: c.exp };
  }

  private sign(data: string): string {
    return crypto.createHmac("sha256", this.secret).update(data).digest("base64url");
  }
}

export const newRefreshToken = (): string => crypto.randomBytes(32).toString("base64url");
export const sha256 = (s: string): string => crypto.createHash("sha256").update(s).digest("hex");
