import { describe, expect, test } from "vitest";
import { dayLabel, layoutRows, RowLayout, type Row } from "../messageLayout";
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

test("unchanged rows keep their identity when a page is put in front", () => {
  const now = new Date(2024, 2, 10, 12, 0).getTime();
  const t = (mi: number) => new Date(2024, 2, 10, 10, mi).toISOString();
  const m2 = msg(2, "a", t(10));
  const m3 = msg(3, "b", t(11));
  const layout = new RowLayout();
  const first = layout.layout([m2, m3], now);
  const second = layout.layout([msg(1, "a", t(9)), m2, m3], now);
  const byKey = (rows: Row[], key: string) => rows.find((r) => r.key === key);
  expect(byKey(second, "m-3")).toBe(byKey(first, "m-3"));
  // Message 2 no longer starts a group (same author a minute after message 1): a row of that shape.
  expect(byKey(second, "m-2")).not.toBe(byKey(first, "m-2"));
  expect(second.filter((r) => r.type === "message").map((r) => r.type === "message" && r.groupStart)).toEqual([true, false, true]);
  // A changed record (a reaction) is a new row; the day separator is kept until its label changes.
  const m3b = { ...m3, reactions: [{ emoji: "👍", user_ids: ["a"] }] };
  const third = layout.layout([m2, m3b], now);
  expect(byKey(third, "m-3")).not.toBe(byKey(second, "m-3"));
  const day = layout.layout([m2, m3b], now);
  expect(day[0]).toBe(third[0]);
  expect(layout.layout([m2, m3b], now + 86_400_000)[0]).toMatchObject({ type: "day", label: "Вчера" });
});
