// Rules of the administration tab without Svelte: invite lifetimes and statuses, the user-name rule
// checked before a rename is sent, and the order in which accounts are listed.
import { ApiError } from "../core/apiError";
import type { User } from "../core/types";

export const NOTE_MAX = 80;
export const USERNAME_MAX = 24;
export const USERNAME_MIN = 3;

export interface Lifetime {
  hours: number;
  label: string;
}

export const LIFETIMES: readonly Lifetime[] = [
  { hours: 1, label: "1 час" },
  { hours: 24, label: "1 день" },
  { hours: 48, label: "2 дня" },
  { hours: 168, label: "7 дней" },
  { hours: 336, label: "14 дней" },
];

export const DEFAULT_LIFETIME_HOURS = 48;

/** An invite as the server lists it; `code` only in the answer to its creation. */
export interface Invite {
  id: string;
  code?: string;
  note: string;
  expires_at: string;
  used_at?: string | null;
  used_by_name?: string | null;
}

const expiryFormat = new Intl.DateTimeFormat("ru-RU", { dateStyle: "short", timeStyle: "short" });

export function isUsed(invite: Invite): boolean {
  return typeof invite.used_at === "string" && invite.used_at !== "";
}

/** "использован: <name>", "истёк" or "действует до <short date, short time>". */
export function inviteStatus(invite: Invite, now: number): string {
  if (isUsed(invite)) return `использован: ${invite.used_by_name || "—"}`;
  const expires = Date.parse(invite.expires_at);
  if (!Number.isFinite(expires) || expires < now) return "истёк";
  return `действует до ${expiryFormat.format(new Date(expires))}`;
}

/** When the next of the unused invites still valid at `now` expires; null when none will. */
export function nextExpiry(invites: readonly Invite[], now: number): number | null {
  let next: number | null = null;
  for (const invite of invites) {
    const at = Date.parse(invite.expires_at);
    if (isUsed(invite) || !Number.isFinite(at) || at <= now) continue;
    if (next === null || at < next) next = at;
  }
  return next;
}

export function inviteNote(invite: Invite): string {
  return invite.note.trim() ? invite.note : "Без заметки";
}

export const USERNAME_LENGTH_ERROR = "Имя пользователя: от 3 до 24 символов";
export const USERNAME_CHARS_ERROR = "Имя пользователя может содержать буквы, цифры и символы _ . -";
const USERNAME_CHARS = /^[\p{L}\p{N}_.-]+$/u;

/** Why a (trimmed) user name breaks the rule, or null when it is fine. Length is counted in code points. */
export function usernameProblem(name: string): string | null {
  const length = [...name].length;
  if (length < USERNAME_MIN || length > USERNAME_MAX) return USERNAME_LENGTH_ERROR;
  return USERNAME_CHARS.test(name) ? null : USERNAME_CHARS_ERROR;
}

/** What a finished rename should do with the typed text. */
export type RenameDecision = { kind: "leave" } | { kind: "refuse"; error: string } | { kind: "send"; name: string };

export function decideRename(typed: string, current: string): RenameDecision {
  const name = typed.trim();
  if (!name || name === current) return { kind: "leave" };
  const problem = usernameProblem(name);
  return problem ? { kind: "refuse", error: problem } : { kind: "send", name };
}

const collator = new Intl.Collator("ru", { sensitivity: "base" });

/** Accounts by user name in Russian collation, ignoring case and accents. */
export function sortedUsers(users: Iterable<User>): User[] {
  return [...users].sort((a, b) => collator.compare(a.username, b.username) || a.id.localeCompare(b.id));
}

/** The row's name line: the name with " · админ" and " · отключён" as they apply. */
export function userRowLabel(user: User): string {
  return `${user.username}${user.is_admin ? " · админ" : ""}${user.disabled ? " · отключён" : ""}`;
}

/**
 * The accounts in the order the list shows them: the order it had (by name when the tab was shown),
 * with accounts that appeared since at the end by name. A rename moves no row while the tab is open.
 */
export function stableOrder(previous: readonly string[], users: Iterable<User>): string[] {
  const byId = new Map([...users].map((u) => [u.id, u]));
  const kept = previous.filter((id) => byId.has(id));
  const known = new Set(kept);
  const added = sortedUsers([...byId.values()].filter((u) => !known.has(u.id))).map((u) => u.id);
  return [...kept, ...added];
}

export function disableConfirmMessage(name: string): string {
  return `Отключить пользователя ${name}? Он выйдет на всех устройствах, будет отключён от голосового канала и не сможет войти, пока аккаунт не включат снова.`;
}

export function resetConfirmMessage(name: string): string {
  return `Сбросить пароль пользователю ${name}? Он будет отключён от всех устройств.`;
}

/**
 * The toast of a failed administration call. The server's own words when it refused the request and
 * said why (a 4xx reply with a message: a taken name, too many requests, an ended session); the tab's
 * text for everything else (server errors, a lost connection), which would only say "Ошибка 500" or
 * that there is no connection, not what failed.
 */
export function adminFailureText(err: unknown, fallback: string): string {
  if (!(err instanceof ApiError) || err.status < 400 || err.status >= 500) return fallback;
  // A reply without a message of its own carries the generic "Ошибка <status>".
  return err.message && err.message !== `Ошибка ${err.status}` ? err.message : fallback;
}
