// Sign-in sessions. Each holds the hash of its current refresh token; refreshing replaces the hash and
// remembers the old one, so a rotated token presented again is recognised as stolen (someone else
// holds a copy) and ends the session. Access tokens name their session, and a request is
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

  /**
   * Exchanges a valid refresh token for a new one. A token that was already rotated away ends its
   * session ("reused"); unknown or expired tokens give null.
   */
  rotate(refreshToken: string): { session: SessionRow; refreshToken: string } | { reused: SessionRow } | null {
    const session = this.findByToken(refreshToken);
    if (!session) {
      const stolen = this.findRetired(refreshToken);
      if (!stolen) return null;
      this.close(stolen.id);
      return { reused: stolen };
    }
    if (session.expires_ms <= Date.now()) {
      this.close(session.id);
      return null;
    }
    const next = newRefreshToken();
    const changed = this.db.transaction(() => {
      const n = this.db
        .prepare("UPDATE sessions SET refresh_hash = ?, expires_ms = ? WHERE id = ? AND refresh_hash = ?")
        .run(sha256(next), Date.now() + this.ttlMs, session.id, sha256(refreshToken)).changes;
      if (n === 1) {
        this.db
          .prepare("INSERT OR IGNORE INTO retired_refresh (hash, session_id, retired_ms) VALUES (?, ?, ?)")
          .run(sha256(refreshToken), session.id, Date.now());
      }
      return n;
    })();
    return changed === 1 ? { session, refreshToken: next } : null;
  }

  private findRetired(refreshToken: string): SessionRow | undefined {
    return this.db
      .prepare<[string], SessionRow>(
        "SELECT s.id, s.user_id, s.expires_ms FROM retired_refresh r JOIN sessions s ON s.id = r.session_id WHERE r.hash = ?",
      )
      .get(sha256(refreshToken));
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
    this.db.prepare("DELETE FROM retired_refresh WHERE retired_ms <= ?").run(Date.now() - this.ttlMs);
  }
}
