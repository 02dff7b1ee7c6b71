// Input rules shared by the endpoints: names, texts and the field readers of JSON bodies.
import unhomoglyph from "unhomoglyph";
import { badRequest, conflict } from "./errors.ts";

export type Json = Record<string, unknown>;

/** Length in Unicode code points, as the client counts. */
export const codePoints = (s: string): number => {
  let n = 0;
  for (const _ of s) n++;
  return n;
};

const USERNAME_CHARS = /^[\p{L}\p{Nd}_.-]+$/u;

/**
 * Characters that show nothing or steer the text: controls, format characters (zero-width space,
 * bidirectional overrides and isolates), default-ignorable ones (fillers, variation selectors),
 * private-use and unassigned code points. Emoji sequences are taken out first, so the joiners and
 * selectors inside a real emoji stay allowed.
 */
const INVISIBLE = /[\p{Cc}\p{Cf}\p{Co}\p{Cn}\p{Default_Ignorable_Code_Point}\u2800]/u;
const EMOJI_SEQUENCE = new RegExp("\\p{RGI_Emoji}", "gv");
export const hasInvisible = (s: string): boolean => INVISIBLE.test(s.replace(EMOJI_SEQUENCE, ""));

/** Writing systems whose letters may not be mixed in one user name (look-alikes such as Latin a and Cyrillic а). */
const SCRIPTS: Array<[string, RegExp]> = [
  ...[
    "Latin", "Cyrillic", "Greek", "Armenian", "Georgian", "Hebrew", "Arabic", "Thai", "Lao", "Devanagari", "Bengali",
    "Gurmukhi", "Gujarati", "Tamil", "Telugu", "Kannada", "Malayalam", "Sinhala", "Khmer", "Myanmar", "Tibetan",
    "Ethiopic", "Mongolian", "Cherokee",
  ].map((name): [string, RegExp] => [name, new RegExp(`\\p{Script=${name}}`, "u")]),
  // Japanese and Korean text mixes these by nature
  ["CJK", /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}\p{Script=Bopomofo}]/u],
];

const scriptOf = (ch: string): string => SCRIPTS.find(([, re]) => re.test(ch))?.[0] ?? "other";

/** True when the letters of the text come from more than one writing system. */
export function mixesScripts(text: string): boolean {
  let seen: string | null = null;
  for (const ch of text) {
    if (!/\p{L}/u.test(ch)) continue;
    const script = scriptOf(ch);
    if (seen !== null && script !== seen) return true;
    seen = script;
  }
  return false;
}

/**
 * User names: 3 to 24 code points of letters, digits, "_", "." or "-", in one writing system, with
 * nothing invisible. Returns the NFKC form, so fullwidth and other compatibility letters become the
 * ordinary ones they imitate.
 */
export function checkUsername(raw: unknown): string {
  if (typeof raw !== "string") throw badRequest("Укажите имя пользователя");
  const name = raw.trim().normalize("NFKC");
  const n = codePoints(name);
  if (n < 3 || n > 24) throw badRequest("Имя пользователя: от 3 до 24 символов", "invalid_username");
  if (hasInvisible(name) || !USERNAME_CHARS.test(name)) {
    throw badRequest("Имя пользователя может содержать буквы, цифры и символы _ . -", "invalid_username");
  }
  if (mixesScripts(name)) throw badRequest("Имя пользователя не должно смешивать буквы разных алфавитов", "invalid_username");
  return name;
}

/** Key under which user and channel names are unique: compatibility forms folded (NFKC), case ignored. */
export const nameKey = (name: string): string => name.normalize("NFKC").toLowerCase().normalize("NFKC");

/** Why a new name cannot be used: another row has it (case and compatibility forms aside), or one that looks the same. */
export type NameClash = "taken" | "lookalike" | null;

/** Refuses a user name that another account has or imitates. */
export function ensureUsernameFree(clash: NameClash): void {
  if (clash === "taken") throw conflict("Имя пользователя уже занято", "username_taken");
  if (clash === "lookalike") throw conflict("Имя пользователя выглядит так же, как уже занятое", "username_lookalike");
}

/** Refuses a channel name that another channel has or imitates. */
export function ensureChannelNameFree(clash: NameClash): void {
  if (clash === "taken") throw conflict("Канал с таким названием уже есть", "channel_name_taken");
  if (clash === "lookalike") throw conflict("Канал с похожим на вид названием уже есть", "channel_name_lookalike");
}

/**
 * What a name looks like: Unicode's confusable-character mapping (the prototype of each character
 * drawn like another, from the unhomoglyph package's copy of confusables.txt) applied to the name as
 * typed, then case folded, then mapped again. Cyrillic "асе" and Latin "ace", dotless "admın" and
 * "admin" share a skeleton: two names with one skeleton cannot be told apart on screen. The first
 * mapping sees the letters as typed, because look-alikes differ by case (uppercase "Н" is drawn like
 * "H", lowercase "н" not like "h"); the second brings the folded letters to their prototypes again,
 * so "ТОМ" (Cyrillic) meets "tom", whose "m" the table draws as "rn".
 */
export function nameSkeleton(name: string): string {
  const prototypes = (s: string): string => unhomoglyph(s.normalize("NFD")).normalize("NFD");
  return prototypes(nameKey(prototypes(name.normalize("NFKC"))));
}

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
  if (hasInvisible(name)) throw badRequest("Название канала содержит невидимые или управляющие символы", "invalid_name");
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
