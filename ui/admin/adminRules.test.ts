import { describe, expect, test } from "vitest";
import { DEFAULT_LIFETIME_HOURS, LIFETIMES, adminFailureText, decideRename, inviteNote, inviteStatus, nextExpiry, sortedUsers, stableOrder, userRowLabel, usernameProblem, type Invite } from "./adminRules";
import { ApiError } from "../core/apiError";
import type { User } from "../core/types";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const invite = (over: Partial<Invite>): Invite => ({ id: "i", note: "", expires_at: "2026-03-12T12:00:00Z", ...over });
const user = (username: string, over: Partial<User> = {}): User => ({ id: username, username, avatar_version: 0, is_admin: false, disabled: false, ...over });

describe("invite lifetimes", () => {
  test("offered in order, two days preselected", () => {
    expect(LIFETIMES.map((l) => `${l.label}=${l.hours}`)).toEqual(["1 час=1", "1 день=24", "2 дня=48", "7 дней=168", "14 дней=336"]);
    expect(DEFAULT_LIFETIME_HOURS).toBe(48);
  });
});

describe("invite status", () => {
  test.each([
    ["used by a named user", invite({ used_at: "2026-03-10T10:00:00Z", used_by_name: "анна" }), "использован: анна"],
    ["used, name not recorded", invite({ used_at: "2026-03-10T10:00:00Z" }), "использован: —"],
    ["used and also expired", invite({ used_at: "2026-03-01T10:00:00Z", used_by_name: "bob", expires_at: "2026-03-02T00:00:00Z" }), "использован: bob"],
    ["expired a second ago", invite({ expires_at: "2026-03-10T11:59:59Z" }), "истёк"],
    ["unreadable expiry", invite({ expires_at: "never" }), "истёк"],
  ])("%s", (_name, inv, text) => {
    expect(inviteStatus(inv, NOW)).toBe(text);
  });

  test("the next expiry is the earliest of the unused invites still valid", () => {
    const list = [
      invite({ id: "a", expires_at: "2026-03-12T12:00:00Z" }),
      invite({ id: "b", expires_at: "2026-03-11T12:00:00Z", used_at: "2026-03-10T10:00:00Z" }),
      invite({ id: "c", expires_at: "2026-03-10T11:00:00Z" }),
      invite({ id: "d", expires_at: "2026-03-11T18:00:00Z" }),
    ];
    expect(nextExpiry(list, NOW)).toBe(Date.parse("2026-03-11T18:00:00Z"));
    expect(nextExpiry(list.slice(1, 3), NOW)).toBeNull();
  });

  test("a valid invite names its expiry as a short Russian date and time", () => {
    expect(inviteStatus(invite({}), NOW)).toMatch(/^действует до 12\.03\.(20)?26, \d\d:00$/);
  });

  test.each([
    ["", "Без заметки"],
    ["   ", "Без заметки"],
    ["для Анны", "для Анны"],
  ])("note %j shows as %j", (note, shown) => {
    expect(inviteNote(invite({ note }))).toBe(shown);
  });
});

describe("user-name rule before a rename", () => {
  test.each([
    ["ab", "Имя пользователя: от 3 до 24 символов"],
    ["a".repeat(25), "Имя пользователя: от 3 до 24 символов"],
    ["ann smith", "Имя пользователя может содержать буквы, цифры и символы _ . -"],
    ["ann!", "Имя пользователя может содержать буквы, цифры и символы _ . -"],
    ["abc", null],
    ["Ёжик_2.0-x", null],
    ["𐐀𐐁𐐂", null], // three code points, six UTF-16 units
    ["𐐀𐐁", "Имя пользователя: от 3 до 24 символов"], // two code points, though four UTF-16 units
    ["𐐀".repeat(24), null], // 24 code points, 48 UTF-16 units
    ["a".repeat(24), null],
  ])("%j → %j", (name, problem) => {
    expect(usernameProblem(name)).toBe(problem);
  });

  test.each([
    ["same name", "  anna ", "anna", { kind: "leave" }],
    ["spaces only", "   ", "anna", { kind: "leave" }],
    ["two characters", "an", "anna", { kind: "refuse", error: "Имя пользователя: от 3 до 24 символов" }],
    ["space inside", "an na", "anna", { kind: "refuse", error: "Имя пользователя может содержать буквы, цифры и символы _ . -" }],
    ["new name, trimmed", "  hanna ", "anna", { kind: "send", name: "hanna" }],
  ])("%s", (_name, typed, current, decision) => {
    expect(decideRename(typed, current)).toEqual(decision);
  });
});

describe("account list", () => {
  test("sorted in Russian collation, ignoring case and accents", () => {
    const names = sortedUsers([user("яна"), user("Борис"), user("émile"), user("ёлка"), user("алла"), user("Zoe"), user("adam"), user("Ёж")]).map((u) => u.username);
    // Cyrillic first, as Russian collation orders scripts.
    expect(names).toEqual(["алла", "Борис", "Ёж", "ёлка", "яна", "adam", "émile", "Zoe"]);
  });

  test("while the tab is open a renamed account keeps its row, a gone one leaves, new ones come last by name", () => {
    const first = stableOrder([], [user("вера"), user("анна"), user("борис")]);
    expect(first).toEqual(["анна", "борис", "вера"]);
    const renamed = { ...user("анна"), username: "яна" };
    const next = stableOrder(first, [renamed, user("вера"), user("юрий"), user("глеб")]);
    expect(next).toEqual(["анна", "вера", "глеб", "юрий"]);
  });

  test.each([
    [user("anna"), "anna"],
    [user("root", { is_admin: true }), "root · админ"],
    [user("bob", { disabled: true }), "bob · отключён"],
    [user("odd", { is_admin: true, disabled: true }), "odd · админ · отключён"],
  ])("row label of %j", (u, label) => {
    expect(userRowLabel(u)).toBe(label);
  });
});

describe("failure toasts", () => {
  const reply = (status: number, body: unknown) => ApiError.fromReply(status, typeof body === "string" ? body : JSON.stringify(body));
  test.each([
    ["a taken name keeps the server's words", reply(409, { error: "username_taken", message: "Имя пользователя уже занято" }), "Имя пользователя уже занято"],
    ["a refused request keeps them too", reply(400, { error: "invalid_username", message: "Имя пользователя: от 3 до 24 символов" }), "Имя пользователя: от 3 до 24 символов"],
    ["too many requests", reply(429, { error: "rate_limited", message: "Слишком много запросов" }), "Слишком много запросов"],
    ["an ended session", ApiError.unauthorized, "Сессия истекла"],
    ["a server error", reply(500, { error: "internal", message: "Внутренняя ошибка сервера" }), "Не удалось создать инвайт"],
    ["a proxy's error page", reply(502, "<html>Bad gateway</html>"), "Не удалось создать инвайт"],
    ["a refusal that says nothing", reply(404, ""), "Не удалось создать инвайт"],
    ["a lost connection", ApiError.network, "Не удалось создать инвайт"],
    ["not an error of the server", new TypeError("x is undefined"), "Не удалось создать инвайт"],
  ])("%s", (_name, err, text) => {
    expect(adminFailureText(err, "Не удалось создать инвайт")).toBe(text);
  });
});
