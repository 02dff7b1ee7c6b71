// Input rules shared by the endpoints: names, texts and the field readers of JSON bodies.
import { badRequest } from "./errors.ts";

export type Json = Record<string, unknown>;

/** Length in Unicode code points, as the client counts. */
export const codePoints = (s: string): number => {
  let n = 0;
  for (const _ of s) n++;
  return n;
};

const USERNAME_CHARS = /^[\p{L}\p{Nd}_.-]+$/u;

/** User names: 3 to 24 code points of letters, digits, "_", "." or "-". Returns the NFC form. */
export function checkUsername(raw: unknown): string {
  if (typeof raw !== "string") throw badRequest("Укажите имя пользователя");
  const name = raw.trim().normalize("NFC");
  const n = codePoints(name);
  if (n < 3 || n > 24) throw badRequest("Имя пользователя: от 3 до 24 символов", "invalid_username");
  if (!USERNAME_CHARS.test(name)) throw badRequest("Имя пользователя может содержать буквы, цифры и символы _ . -", "invalid_username");
  return name;
}

/** Case-insensitive key under which user and channel names are unique. */
export const nameKey = (name: string): string => name.normalize("NFC").toLowerCase();

export function checkNewPassword(raw: unknown): string {
  if (typeof raw !== "string") throw badRequest("Укажите пароль");
  const n = codePoints(raw);
  if (n < 8) throw badRequest("Пароль должен быть не короче 8 символов", "weak_password");
  if (n > 128) throw badRequest("Пароль должен быть не длиннее 128 символов", "invalid_password");
  return raw;
}

/** Channel names: trimmed, inner runs of white space collapsed, 1 to 32 code points. */
export function checkChannelName(raw: unknown): string {
  if (typeof raw !== "string") throw badRequest("Укажите название канала");
  const name = raw.replace(/\s+/gu, " ").trim().normalize("NFC");
  if (name === "") throw badRequest("Укажите название канала", "invalid_name");
  if (codePoints(name) > 32) throw badRequest("Название канала — не длиннее 32 символов", "invalid_name");
  return name;
}

export function checkText(raw: unknown, max: number, what: string): string {
  if (typeof raw !== "string") throw badRequest(`${what}: ожидается текст`);
  const text = raw.trim();
  if (codePoints(text) > max) throw badRequest(`${what} — не длиннее ${max} символов`, "too_long");
  return text;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const isUuid = (s: string): boolean => UUID.test(s);

/** A whole number within bounds, from JSON or from a query string. */
export function intParam(raw: unknown, min: number, max: number, what: string): number {
  const n = typeof raw === "string" && /^-?\d+$/.test(raw.trim()) ? Number(raw.trim()) : raw;
  if (typeof n !== "number" || !Number.isInteger(n) || n < min || n > max) {
    throw badRequest(`${what}: ожидается целое число от ${min} до ${max}`);
  }
  return n;
}

const EMOJI_PART = /^[\p{Extended_Pictographic}\p{Emoji_Component}\u200d\ufe0f\ufe0e\u20e3]+$/u;
const EMOJI_CORE = /[\p{Extended_Pictographic}\p{Regional_Indicator}\u20e3]/u;

/** One emoji (possibly a sequence: skin tone, ZWJ, flags, keycaps), at most 16 code points. */
export function checkEmoji(raw: string): string {
  const e = raw.normalize("NFC");
  if (e === "" || codePoints(e) > 16 || !EMOJI_PART.test(e) || !EMOJI_CORE.test(e)) {
    throw badRequest("Некорректная реакция", "invalid_emoji");
  }
  return e;
}
