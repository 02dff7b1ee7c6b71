// The community server's records of users, channels and voice media, and the normalisation every
// record gets on its way into the store. Server JSON keeps its snake_case field names.

import type { User } from "../core/types";

export type { User };

export interface Channel {
  id: string;
  name: string;
  created_by: string;
  created_at: string;
  unread: number;
  last_message_id: number;
}

/** Media state of one user in a voice room. */
export interface MediaState {
  camera: boolean;
  screen: boolean;
  muted: boolean;
  deafened: boolean;
}

export const UNKNOWN_USER = "Неизвестный";

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function num(v: unknown, fallback = 0): number {
  return typeof v === "number" && Number.isFinite(v) ? v : fallback;
}

function text(v: unknown): string {
  return typeof v === "string" ? v : v === null || v === undefined ? "" : String(v);
}

export function normalizeUser(raw: unknown): User {
  const u = isRecord(raw) ? raw : {};
  return {
    id: text(u.id),
    username: text(u.username),
    avatar_version: num(u.avatar_version),
    is_admin: u.is_admin === true,
    disabled: u.disabled === true,
  };
}

export function normalizeChannel(raw: unknown): Channel {
  const c = isRecord(raw) ? raw : {};
  return {
    id: text(c.id),
    name: text(c.name),
    created_by: text(c.created_by),
    created_at: text(c.created_at),
    unread: Math.max(0, num(c.unread)),
    last_message_id: num(c.last_message_id),
  };
}

export function normalizeMedia(raw: unknown): MediaState {
  const m = isRecord(raw) ? raw : {};
  return { camera: m.camera === true, screen: m.screen === true, muted: m.muted === true, deafened: m.deafened === true };
}

const collator = new Intl.Collator("ru", { sensitivity: "base" });

/** Users sorted by name with Russian collation, ignoring case and accents. */
export function sortUsers(users: Iterable<User>): User[] {
  return [...users].sort((a, b) => collator.compare(a.username, b.username) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}
