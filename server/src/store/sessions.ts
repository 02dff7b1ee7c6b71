// Sign-in sessions. Each holds the hash of its current refresh token; refreshing replaces the hash,
// so a rotated token is unknown from then on. Access tokens name their session, and a request is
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

export class Sessions {
  private readonly existsStmt;

  constructor(
    private readonly db: Db,
    private readonly ttlMs: number,
  ) {
    this.existsStmt = db.prepare<[string, string]>("SELECT 1 FROM sessions WHERE id = ? AND user_id = ?");
  }

  /** A new session and its first refresh token. */
  open(userId: string): { sessionId: string; refreshToken: string } {
    const sessionId = crypto.randomUUID();
    const refreshToken = newRefreshToken();
    this.db
      .prepare("INSERT INTO sessions (id, user_id, refresh_hash, created_at, expires_ms) VALUES (?, ?, ?, ?, ?)")
      .run(sessionId, userId, sha256(refreshToken), nowIso(), Date.now() + this.ttlMs);
    return { sessionId, refreshToken };
  }

  /** Exchanges a valid refresh token for a new one; null when the token is unknown, rotated or expired. */
  rotate(refreshToken: string): { session: SessionRow; refreshToken: string } | null {
    const session = this.findByToken(refreshToken);
    if (!session) return null;
    if (session.expires_ms <= Date.now()) {
      this.close(session.id);
      return null;
    }
    const next = newRefreshToken();
    const changed = this.db
      .prepare("UPDATE sessions SET refresh_hash = ?, expires_ms = ? WHERE id = ? AND refresh_hash = ?")
      .run(sha256(next), Date.now() + this.ttlMs, session.id, sha256(refreshToken)).changes;
    return changed === 1 ? { session, refreshToken: next } : null;
  }

  findByToken(refreshToken: string): SessionRow | undefined {
    return this.db
      .prepare<[string], SessionRow>("SELECT id, user_id, expires_ms FROM sessions WHERE refresh_hash = ?")
      .get(sha256(refreshToken));
  }

  exists(sessionId: string, userId: string): boolean {
    return this.existsStmt.get(sessionId, userId) !== undefined;
  }

  close(sessionId: string): void {
    this.db.prepare("DELETE FROM sessions WHERE id = ?").run(sessionId);
  }

  /** Ends every session of a user except, optionally, one. */
  closeAll(userId: string, exceptSessionId?: string): void {
    this.db.prepare("DELETE FROM sessions WHERE user_id = ? AND id != ?").run(userId, exceptSessionId ?? "");
  }

  prune(): void {
    this.db.prepare("DELETE FROM sessions WHERE expires_ms <= ?").run(Date.now());
  }
}
