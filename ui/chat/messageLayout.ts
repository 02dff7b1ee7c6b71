// How the message list is laid out: day separators, author groups and the texts of dates and times.
import type { Message } from "./records";

export const GROUP_GAP_MS = 300_000;

export type Row =
  | { type: "day"; key: string; label: string }
  | { type: "message"; key: string; message: Message; groupStart: boolean };

function parseTime(createdAt: string): number {
  const t = Date.parse(createdAt);
  return Number.isFinite(t) ? t : 0;
}

function dayKey(t: number): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

const dateFormat = new Intl.DateTimeFormat("ru-RU", { day: "numeric", month: "long", year: "numeric" });
const timeFormat = new Intl.DateTimeFormat("ru-RU", { hour: "2-digit", minute: "2-digit" });

/** The local calendar days of today and yesterday, as dayKey gives them. */
function nearDays(now: number): { today: string; yesterday: string } {
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  return { today: dayKey(now), yesterday: dayKey(y.getTime()) };
}

const dateCache = new Map<string, string>();

function labelOf(day: string, t: number, near: { today: string; yesterday: string }): string {
  if (day === near.today) return "Сегодня";
  if (day === near.yesterday) return "Вчера";
  let label = dateCache.get(day);
  if (label === undefined) dateCache.set(day, (label = dateFormat.format(new Date(t))));
  return label;
}

/** "Сегодня", "Вчера", or the Russian date ("5 марта 2024 г."), by the local calendar day. */
export function dayLabel(t: number, now: number): string {
  return labelOf(dayKey(t), t, nearDays(now));
}

const timeCache = new Map<string, string>();

/** Hours and minutes, two digits each (cached: formatting is the costly part of a long list). */
export function timeLabel(createdAt: string): string {
  let label = timeCache.get(createdAt);
  if (label === undefined) {
    label = timeFormat.format(new Date(parseTime(createdAt)));
    if (timeCache.size > 50_000) timeCache.clear();
    timeCache.set(createdAt, label);
  }
  return label;
}

/** When a message was sent and its local calendar day, worked out once per record. */
interface Placed {
  t: number;
  day: string;
}
const placedOf = new WeakMap<Message, Placed>();

function placed(m: Message): Placed {
  let p = placedOf.get(m);
  if (p === undefined) {
    const t = parseTime(m.created_at);
    placedOf.set(m, (p = { t, day: dayKey(t) }));
  }
  return p;
}

/**
 * Lays out a channel's messages again and again (every page, every new message), handing back the
 * same row object wherever a row did not change: the message list keys its measured heights by row,
 * so a list that grows by a page redraws and re-measures only the rows that are new or changed. A
 * record that changed (reactions, an attachment that arrived) is a new record and so a new row; a
 * message that stops or starts heading a group gets the row of that shape.
 */
export class RowLayout {
  private readonly heads = new WeakMap<Message, Row>();
  private readonly continuations = new WeakMap<Message, Row>();
  private days = new Map<string, Row>();

  layout(messages: readonly Message[], now: number): Row[] {
    const near = nearDays(now);
    const days = new Map<string, Row>();
    const rows: Row[] = [];
    let prev: Message | null = null;
    let prevTime = 0;
    let prevDay = "";
    for (const m of messages) {
      const { t, day } = placed(m);
      const newDay = prev === null || day !== prevDay;
      if (newDay) {
        const key = `day-${day}-${m.id}`;
        const label = labelOf(day, t, near);
        let row = this.days.get(key);
        if (row?.type !== "day" || row.label !== label) row = { type: "day", key, label };
        days.set(key, row);
        rows.push(row);
      }
      const groupStart = newDay || prev === null || prev.user_id !== m.user_id || t - prevTime > GROUP_GAP_MS;
      const cache = groupStart ? this.heads : this.continuations;
      let row = cache.get(m);
      if (row === undefined) cache.set(m, (row = { type: "message", key: `m-${m.id}`, message: m, groupStart }));
      rows.push(row);
      prev = m;
      prevTime = t;
      prevDay = day;
    }
    this.days = days;
    return rows;
  }
}

/** Walks the messages in order and places day separators and group starts between them. */
export function layoutRows(messages: readonly Message[], now: number): Row[] {
  return new RowLayout().layout(messages, now);
}
