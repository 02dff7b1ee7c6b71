import { describe, expect, test } from "vitest";
import { dayLabel, layoutRows, type Row } from "../messageLayout";
import { normalizeMessage } from "../records";

const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo, d, h, mi).toISOString();
const msg = (id: number, user: string, created: string) =>
  normalizeMessage({ id, channel_id: "c", user_id: user, username: user, body: `m${id}`, kind: "text", created_at: created });

function shape(rows: Row[]): string[] {
  return rows.map((r) => (r.type === "day" ? `[${r.label}]` : `${r.message.id}${r.groupStart ? "*" : ""}`));
}

describe("grouping and day separators", () => {
  const now = new Date(2024, 2, 10, 12, 0).getTime();
  test.each([
    {
      name: "same author 4 minutes apart is one group",
      msgs: [msg(1, "a", at(2024, 2, 10, 10, 0)), msg(2, "a", at(2024, 2, 10, 10, 4))],
      want: ["[Сегодня]", "1*", "2"],
    },
    {
      name: "same author 6 minutes apart is two groups",
      msgs: [msg(1, "a", at(2024, 2, 10, 10, 0)), msg(2, "a", at(2024, 2, 10, 10, 6))],
      want: ["[Сегодня]", "1*", "2*"],
    },
    {
      name: "exactly 5 minutes still groups",
      msgs: [msg(1, "a", at(2024, 2, 10, 10, 0)), msg(2, "a", at(2024, 2, 10, 10, 5))],
      want: ["[Сегодня]", "1*", "2"],
    },
    {
      name: "another author starts a group",
      msgs: [msg(1, "a", at(2024, 2, 10, 10, 0)), msg(2, "b", at(2024, 2, 10, 10, 1))],
      want: ["[Сегодня]", "1*", "2*"],
    },
    {
      name: "midnight splits days even within 5 minutes",
      msgs: [msg(1, "a", at(2024, 2, 9, 23, 58)), msg(2, "a", at(2024, 2, 10, 0, 1))],
      want: ["[Вчера]", "1*", "[Сегодня]", "2*"],
    },
    {
      name: "older days are dated in Russian",
      msgs: [msg(1, "a", at(2024, 2, 5, 9, 0)), msg(2, "a", at(2024, 2, 10, 9, 0))],
      want: ["[5 марта 2024 г.]", "1*", "[Сегодня]", "2*"],
    },
  ])("$name", ({ msgs, want }) => {
    expect(shape(layoutRows(msgs, now))).toEqual(want);
  });

  test("day labels across a month and year boundary", () => {
    const jan1 = new Date(2025, 0, 1, 8, 0).getTime();
    expect(dayLabel(new Date(2024, 11, 31, 23, 0).getTime(), jan1)).toBe("Вчера");
    expect(dayLabel(new Date(2024, 11, 30, 23, 0).getTime(), jan1)).toBe("30 декабря 2024 г.");
  });
});
