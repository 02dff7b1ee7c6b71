// Sign-in sessions. Each holds the hash of its current refresh token; refreshing replaces the hash and
// remembers the old one, so a rotated token presented again after a short grace is recognised as
// stolen (someone else holds a copy) and ends the session. Access tokens name their session, and a request is
// only accepted while that session exists, so logout, password reset and disabling take effect at once.
import crypto from "node:crypto";
import type { Db } from "../db.ts";
import { nowIso } from "../db.ts";
import { newRefreshToken, sha256 } from "../auth/tokens.ts";

export interface SessionRow {
  id: string;
  user_id: string;
  expires_ms: number;
}

/** A rotated session: its new refresh token and the access token handed out with it. */
export interface Rotation {
  session: SessionRow;
  refreshToken: string;
  accessToken: string;
}

/**
 * How long a refresh token just rotated away still answers with the pair it was exchanged for: two
 * refreshes with one token at the same moment (a retry after a lost answer, two windows) are one
 * client, not a thief. Presented later, it ends the session.
 */
export const ROTATION_GRACE_MS = 30_000;

export class Sessions {
  /**
   * Hash of a token rotated away within the grace → the pair it became, in memory only (the plain
   * tokens are never stored; after a restart a repeat is treated as reuse). Insertion order is age order.
   */
  private readonly recent = new Map<string, Rotation & { until: number }>();

  constructor(
    private readonly db: Db,
    private readonly ttlMs: number,
    private readonly now: () => number = Date.now,
  ) {}

  /** A new session and its first refresh token. */
  async open(userId: string): Promise<{ sessionId: string; refreshToken: string }> {
    const sessionId = crypto.randomUUID();
    const refreshToken = newRefreshToken();
    await this.db.run(
      "INSERT INTO sessions (id, user_id, refresh_hash, created_at, expires_ms) VALUES (?, ?, ?, ?, ?)",
      sessionId,
      userId,
      sha256(refreshToken),
      nowIso(),
      this.now() + this.ttlMs,
    );
    return { sessionId, refreshToken };
  }

  /**
   * Exchanges a valid refresh token for a new one, with an access token from `issueAccess`. The
   * token rotated away last answers with the same pair for ROTATION_GRACE_MS while that pair is still
   * the session's own; any other token that was already rotated away ends its session ("reused").
   * Unknown or expired tokens give null.
   */
  async rotate(refreshToken: string, issueAccess: (session: SessionRow) => string): Promise<Rotation | { reused: SessionRow } | null> {
    const hash = sha256(refreshToken);
    const session = await this.findByHash(hash);
    if (!session) {
      const repeated = await this.repeatedRotation(hash);
      if (repeated) return repeated;
      const stolen = await this.findRetired(hash);
      if (!stolen) return null;
      await this.close(stolen.id);
      return { reused: stolen };
    }
    if (session.expires_ms <= this.now()) {
      await this.close(session.id);
      return null;
    }
    const next = newRefreshToken();
    const rotation: Rotation = { session, refreshToken: next, accessToken: issueAccess(session) };
    const changed = await this.db.transaction(async () => {
      const n = await this.db.run(
        "UPDATE sessions SET refresh_hash = ?, expires_ms = ? WHERE id = ? AND refresh_hash = ?",
        sha256(next),
        this.now() + this.ttlMs,
        session.id,
        hash,
      );
      if (n === 1) {
        await this.db.run(
          "INSERT INTO retired_refresh (hash, session_id, retired_ms) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
          hash,
          session.id,
          this.now(),
        );
        // Remembered before the commit, so a refresh with the same token waiting on this row finds
        // the pair once it may read the new token (a pair that never commits is never the session's).
        this.forgetOldRotations();
        this.recent.set(hash, { ...rotation, until: this.now() + ROTATION_GRACE_MS });
      }
      return n;
    });
    // Another refresh with this token changed the row first: its pair is the answer.
    if (changed !== 1) return this.repeatedRotation(hash);
    return rotation;
  }

  /** The pair a token was just exchanged for, while within the grace and still the session's current one. */
  private async repeatedRotation(hash: string): Promise<Rotation | null> {
    this.forgetOldRotations();
    const r = this.recent.get(hash);
    if (!r) return null;
    const current = await this.findByHash(sha256(r.refreshToken));
    if (current?.id !== r.session.id || current.expires_ms <= this.now()) return null;
    return { session: current, refreshToken: r.refreshToken, accessToken: r.accessToken };
  }

  private forgetOldRotations(): void {
    const t = this.now();
    for (const [hash, r] of this.recent) {
      if (r.until > t) break;
      this.recent.delete(hash);
    }
  }

  private findRetired(hash: string): Promise<SessionRow | undefined> {
    return this.db.get<SessionRow>(
      "SELECT s.id, s.user_id, s.expires_ms FROM retired_refresh r JOIN sessions s ON s.id = r.session_id WHERE r.hash = ?",
      hash,
    );
  }

  private findByHash(hash: string): Promise<SessionRow | undefined> {
    return this.db.get<SessionRow>("SELECT id, user_id, expires_ms FROM sessions WHERE refresh_hash = ?", hash);
  }

  findByToken(refreshToken: string): Promise<SessionRow | undefined> {
    return this.findByHash(sha256(refreshToken));
  }

  async exists(sessionId: string, userId: string): Promise<boolean> {
    return (await this.db.get("SELECT 1 FROM sessions WHERE id = ? AND user_id = ?", sessionId, userId)) !== undefined;
  }

  async close(sessionId: string): Promise<void> {
    await this.db.run("DELETE FROM sessions WHERE id = ?", sessionId);
  }

  /** Ends every session of a user except, optionally, one. */
  async closeAll(userId: string, exceptSessionId?: string): Promise<void> {
    await this.db.run("DELETE FROM sessions WHERE user_id = ? AND id != ?", userId, exceptSessionId ?? "");
  }

  async prune(): Promise<void> {
    await this.db.run("DELETE FROM sessions WHERE expires_ms <= ?", this.now());
    await this.db.run("DELETE FROM retired_refresh WHERE retired_ms <= ?", this.now() - this.ttlMs);
  }
}
