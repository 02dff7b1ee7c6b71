// Invite codes: 16 characters A–Z and 0–9 from a secure random source, single use, with expiry.
// Only the SHA-256 of a code is kept; the code itself is shown once, in the answer to its creation.
import crypto from "node:crypto";
import type { Db } from "../db.ts";
import { nowIso } from "../db.ts";
import { sha256 } from "../auth/tokens.ts";

export interface InviteRecord {
  id: string;
  code?: string;
  note: string;
  created_at: string;
  created_by: string | null;
  expires_at: string;
  used_at?: string;
  used_by?: string;
  used_by_name?: string;
}

interface InviteRow {
  id: string;
  note: string;
  created_at: string;
  created_by: string | null;
  expires_ms: number;
  used_at: string | null;
  used_by: string | null;
  used_by_name: string | null;
}

const CODE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

export function newInviteCode(): string {
  let code = "";
  for (let i = 0; i < 16; i++) code += CODE_ALPHABET[crypto.randomInt(CODE_ALPHABET.length)];
  return code;
}

/** What people type: any case, with or without the group dashes. */
export const normaliseInviteCode = (raw: string): string => raw.toUpperCase().replace(/[^A-Z0-9]/g, "");

const record = (r: InviteRow): InviteRecord => {
  const rec: InviteRecord = {
    id: r.id,
    note: r.note,
    created_at: r.created_at,
    created_by: r.created_by,
    expires_at: new Date(r.expires_ms).toISOString(),
  };
  if (r.used_at !== null) {
    rec.used_at = r.used_at;
    if (r.used_by !== null) rec.used_by = r.used_by;
    if (r.used_by_name !== null) rec.used_by_name = r.used_by_name;
  }
  return rec;
};

const SELECT = `SELECT i.id, i.note, i.created_at, i.created_by, i.expires_ms, i.used_at, i.used_by, u.username AS used_by_name
  FROM invites i LEFT JOIN users u ON u.id = i.used_by`;

export type InviteState = "ok" | "unknown" | "used" | "expired";

export class Invites {
  constructor(private readonly db: Db) {}

  async create(note: string, ttlHours: number, createdBy: string): Promise<InviteRecord> {
    const id = crypto.randomUUID();
    const code = newInviteCode();
    await this.db.run(
      "INSERT INTO invites (id, code_hash, note, created_by, created_at, expires_ms) VALUES (?, ?, ?, ?, ?, ?)",
      id,
      sha256(code),
      note,
      createdBy,
      nowIso(),
      Date.now() + ttlHours * 3_600_000,
    );
    return { ...(await this.get(id))!, code };
  }

  async get(id: string): Promise<InviteRecord | undefined> {
    const row = await this.db.get<InviteRow>(`${SELECT} WHERE i.id = ?`, id);
    return row ? record(row) : undefined;
  }

  /** The newest `limit` invites, newest first. */
  async list(limit: number): Promise<InviteRecord[]> {
    return (await this.db.all<InviteRow>(`${SELECT} ORDER BY i.created_at DESC, i.rowid DESC LIMIT ?`, limit)).map(record);
  }

  async delete(id: string): Promise<void> {
    await this.db.run("DELETE FROM invites WHERE id = ?", id);
  }

  /** Checks a code; with `consumeFor`, marks it used by that user (call inside the registration transaction). */
  async use(code: string, consumeFor?: string): Promise<InviteState> {
    const row = await this.db.get<{ id: string; expires_ms: number; used_at: string | null }>(
      "SELECT id, expires_ms, used_at FROM invites WHERE code_hash = ?",
      sha256(normaliseInviteCode(code)),
    );
    if (!row) return "unknown";
    if (row.used_at !== null) return "used";
    if (row.expires_ms <= Date.now()) return "expired";
    // Only an unused code is taken: of two registrations racing for it, one changes the row.
    if (consumeFor && (await this.db.run("UPDATE invites SET used_at = ?, used_by = ? WHERE id = ? AND used_at IS NULL", nowIso(), consumeFor, row.id)) === 0) {
      return "used";
    }
    return "ok";
  }
}
