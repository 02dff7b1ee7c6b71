import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { AccessTokens } from "../../src/auth/tokens.ts";
import { OriginPolicy } from "../../src/http/cors.ts";
import { RateLimiter } from "../../src/ratelimit.ts";
import { normaliseInviteCode, newInviteCode } from "../../src/store/invites.ts";
import { checkChannelName, checkEmoji, checkUsername, nameKey, nameSkeleton } from "../../src/validate.ts";

const outcome = (f: () => unknown): unknown => {
  try {
    return f();
  } catch (e) {
    return `error: ${(e as Error).message}`;
  }
};

describe("input rules", () => {
  test("user names", () => {
    const cases: Array<[string, unknown]> = [
      ["  Анна_К. ", "Анна_К."],
      ["abc", "abc"],
      ["ab", "error: Имя пользователя: от 3 до 24 символов"],
      ["x".repeat(24), "x".repeat(24)],
      ["x".repeat(25), "error: Имя пользователя: от 3 до 24 символов"],
      ["日本語", "日本語"],
      // counted in code points: these differ from their UTF-16 lengths (four and 48)
      ["𐐀𐐁", "error: Имя пользователя: от 3 до 24 символов"],
      ["𐐀".repeat(24), "𐐀".repeat(24)],
      ["a b", "error: Имя пользователя может содержать буквы, цифры и символы _ . -"],
      ["a😀b", "error: Имя пользователя может содержать буквы, цифры и символы _ . -"],
      ["e\u0301te", "éte"], // composed, so it is counted and compared in one form
      // look-alikes: compatibility forms fold, scripts may not mix, nothing invisible
      ["ａｄｍｉｎ", "admin"],
      ["\u0430dmin", "error: Имя пользователя не должно смешивать буквы разных алфавитов"],
      ["\u0391dmin", "error: Имя пользователя не должно смешивать буквы разных алфавитов"],
      ["Petr_Петр", "error: Имя пользователя не должно смешивать буквы разных алфавитов"],
      ["Петр_2000", "Петр_2000"],
      ["日本語ひらがな", "日本語ひらがな"],
      ["adm\u200bin", "error: Имя пользователя может содержать буквы, цифры и символы _ . -"],
      ["\u3164\u3164\u3164", "error: Имя пользователя может содержать буквы, цифры и символы _ . -"],
    ];
    for (const [raw, want] of cases) assert.equal(outcome(() => checkUsername(raw)), want, raw);
  });

  test("channel names", () => {
    const cases: Array<[string, unknown]> = [
      ["  Игры   и\tкино  ", "Игры и кино"],
      ["   ", "error: Укажите название канала"],
      ["я".repeat(32), "я".repeat(32)],
      ["я".repeat(33), "error: Название канала — не длиннее 32 символов"],
      ["Игры CS", "Игры CS"],
      ["семья 👨‍👩‍👧 ❤️", "семья 👨‍👩‍👧 ❤️"],
      ["news\u200b", "error: Название канала содержит невидимые или управляющие символы"],
      ["abc\u202edcba", "error: Название канала содержит невидимые или управляющие символы"],
      ["a\u2066b\u2069", "error: Название канала содержит невидимые или управляющие символы"],
      ["a\u0007b", "error: Название канала содержит невидимые или управляющие символы"],
    ];
    for (const [raw, want] of cases) assert.equal(outcome(() => checkChannelName(raw)), want, raw);
  });

  test("name keys fold case and compatibility forms", () => {
    assert.equal(nameKey("ＡＤＭＩＮ"), nameKey("admin"));
    assert.equal(nameKey("Ｉｇｒｙ"), nameKey("igry"));
    assert.notEqual(nameKey("\u0430dmin"), nameKey("admin"));
  });

  test("look-alike names written wholly in another script share a skeleton", () => {
    const cases: Array<[string, string, boolean]> = [
      ["асе", "ace", true], // Cyrillic а, с, е
      ["сосо", "coco", true],
      ["АСЕ", "ace", true],
      ["ｃｏｃｏ", "сосо", true], // fullwidth Latin against Cyrillic
      ["ΚΟΗ", "koh", true], // Greek capitals
      ["ТОМ", "tom", true],
      ["рор_2000", "pop_2000", true],
      ["ёжик", "ëжик", true], // the accent is kept, the base letter compared
      ["том", "tom", false], // lowercase т and м do not look like t and m
      ["Петр", "Pyotr", false],
      ["вася", "bacя", false], // lowercase в is no b
      ["ВАСЯ", "BACя", true],
      ["Игры", "Игры CS", false],
      ["Игры СS", "Игры CS", true], // a channel name with a Cyrillic С
      // beyond Cyrillic and Greek: Unicode's table of look-alikes
      ["admın", "admin", true], // Latin dotless ı
      ["Ivan", "lvan", true], // capital I and small l
      ["modern", "rnodern", true],
      ["ⅽοⅾе", "code", true], // Roman numerals and a Greek ο
      ["admin", "adnim", false],
    ];
    for (const [a, b, same] of cases) assert.equal(nameSkeleton(a) === nameSkeleton(b), same, `${a} / ${b}`);
  });

  test("emoji", () => {
    for (const ok of ["👍", "❤️", "👍🏽", "🇷🇺", "1️⃣", "👨‍👩‍👧", "☺"]) assert.equal(checkEmoji(ok), ok.normalize("NFC"), ok);
    for (const bad of ["", "a", "12", "👍a", "🔥".repeat(17)]) assert.throws(() => checkEmoji(bad), bad);
  });

  test("invite codes", () => {
    const code = newInviteCode();
    assert.match(code, /^[A-Z0-9]{16}$/);
    assert.equal(normaliseInviteCode("abcd-efgh ijkl_mnop"), "ABCDEFGHIJKLMNOP");
  });
});

describe("access tokens", () => {
  test("valid, expired, tampered, other key", () => {
    const t = new AccessTokens(Buffer.alloc(32, 1), 900);
    const tok = t.issue("user", "sess", 1000);
    assert.deepEqual(t.verify(tok, 1000), { sub: "user", sid: "sess", iat: 1000, exp: 1900 });
    assert.equal(t.verify(tok, 1900), null);
    assert.equal(new AccessTokens(Buffer.alloc(32, 2), 900).verify(tok, 1000), null);
    const [h, p, s] = tok.split(".");
    const forged = Buffer.from(JSON.stringify({ sub: "admin", sid: "sess", iat: 1000, exp: 1900 })).toString("base64url");
    assert.equal(t.verify(`${h}.${forged}.${s}`, 1000), null);
    assert.equal(t.verify(`${h}.${p}`, 1000), null);
  });
});

describe("rate limiter", () => {
  test("burst, refill, per key", () => {
    let now = 0;
    const r = new RateLimiter(3, 2, () => now);
    assert.deepEqual([r.take("a"), r.take("a"), r.take("a")], [0, 0, 0]);
    assert.equal(r.take("a"), 0.5);
    assert.equal(r.take("b"), 0);
    now = 500;
    assert.equal(r.take("a"), 0);
    assert.ok(r.take("a") > 0);
  });

  test("a long idle time refills only up to the burst", () => {
    let now = 0;
    const r = new RateLimiter(3, 2, () => now);
    assert.equal(r.take("idle"), 0); // known since t = 0, then idle for an hour
    now = 3_600_000;
    const taken = Array.from({ length: 6 }, () => r.take("idle"));
    assert.deepEqual(taken.map((w) => w === 0), [true, true, true, false, false, false]);
    assert.equal(r.waitMs("idle"), 500);
  });
});

describe("origins", () => {
  test("patterns", () => {
    const p = new OriginPolicy(["kelvra://*", "http://127.0.0.1:*", "https://chat.example.org"]);
    const cases: Array<[string, boolean]> = [
      ["kelvra://app", true],
      ["http://127.0.0.1:1420", true],
      ["https://chat.example.org", true],
      ["https://chat.example.org.evil.net", false],
      ["http://127.0.0.1.evil.net", false],
      ["http://evil.net", false],
      ["null", false],
    ];
    for (const [origin, ok] of cases) assert.equal(p.allows(origin), ok, origin);
  });
});
