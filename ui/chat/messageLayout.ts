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

/** "Сегодня", "Вчера", or the Russian date ("5 марта 2024 г."), by the local calendar day. */
export function dayLabel(t: number, now: number): string {
  const k = dayKey(t);
  if (k === dayKey(now)) return "Сегодня";
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  if (k === dayKey(y.getTime())) return "Вчера";
  return dateFormat.format(new Date(t));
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

/** Walks the messages in order and places day separators and group starts between them. */
export function layoutRows(messages: readonly Message[], now: number): Row[] {
  const rows: Row[] = [];
  let prev: Message | null = null;
  let prevTime = 0;
  let prevDay = "";
  for (const m of messages) {
    const t = parseTime(m.created_at);
    const day = dayKey(t);
    const newDay = prev === null || day !== prevDay;
    if (newDay) rows.push({ type: "day", key: `day-${day}-${m.id}`, label: dayLabel(t, now) });
    const groupStart = newDay || prev === null || prev.user_id !== m.user_id || t - prevTime > GROUP_GAP_MS;
    rows.push({ type: "message", key: `m-${m.id}`, message: m, groupStart });
    prev = m;
    prevTime = t;
    prevDay = day;
  }
  return rows;
}

/**
 * Hands back the previous row object wherever a row is unchanged, so a list that grows by a page
 * redraws only the rows that are new or changed, not every row it already shows.
 */
export function reuseRows(rows: Row[], previous: Map<string, Row>): Row[] {
  const next = new Map<string, Row>();
  const out = rows.map((r) => {
    const old = previous.get(r.key);
    const same =
      old !== undefined &&
      (r.type === "day"
        ? old.type === "day" && old.label === r.label
        : old.type === "message" && old.message === r.message && old.groupStart === r.groupStart);
    const row = same ? old : r;
    next.set(r.key, row);
    return row;
  });
  previous.clear();
  for (const [k, v] of next) previous.set(k, v);
  return out;
}
