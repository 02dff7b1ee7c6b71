// Reaction lists of a message: pure toggling, membership and the chip tooltip.
import type { ReactionEntry } from "./records";

export const QUICK_REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🔥"] as const;

/**
 * Adds (`on`) or removes one user's reaction. Never changes its input: when nothing changes the same
 * list comes back, so callers can tell an echo from a change by identity.
 */
export function toggle(entries: ReactionEntry[], userId: string, emoji: string, on: boolean): ReactionEntry[] {
  const i = entries.findIndex((e) => e.emoji === emoji);
  if (on) {
    if (i >= 0 && entries[i].user_ids.includes(userId)) return entries;
    if (i < 0) return [...entries, { emoji, user_ids: [userId] }];
    const copy = entries.slice();
    copy[i] = { emoji, user_ids: [...entries[i].user_ids, userId] };
    return copy;
  }
  if (i < 0 || !entries[i].user_ids.includes(userId)) return entries;
  const rest = entries[i].user_ids.filter((u) => u !== userId);
  const copy = entries.slice();
  if (rest.length) copy[i] = { emoji, user_ids: rest };
  else copy.splice(i, 1);
  return copy;
}

export function has(entries: ReactionEntry[], userId: string | null | undefined, emoji: string): boolean {
  if (!userId) return false;
  return entries.some((e) => e.emoji === emoji && e.user_ids.includes(userId));
}

/** Joins display names for a chip's tooltip: "Вы", "Вы и Анна", "Анна, Олег", "Вы, Анна и Олег". */
export function names(list: string[]): string {
  if (list.length === 0) return "";
  if (list.length === 1) return list[0];
  if (list.length === 2) return list[0] === "Вы" ? `Вы и ${list[1]}` : `${list[0]}, ${list[1]}`;
  return `${list.slice(0, -1).join(", ")} и ${list[list.length - 1]}`;
}

/** The names behind one chip: oneself first as "Вы", then the others by their current names. */
export function chipNames(entry: ReactionEntry, selfId: string | null, nameOf: (id: string) => string): string[] {
  const out: string[] = [];
  if (selfId && entry.user_ids.includes(selfId)) out.push("Вы");
  for (const id of entry.user_ids) if (id !== selfId) out.push(nameOf(id));
  return out;
}

/** Key of one reaction request; at most one per key is in flight. */
export function pendingKey(channelId: string, messageId: number, emoji: string): string {
  return `${channelId}\u0000${messageId}\u0000${emoji}`;
}

export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export const BAR_WIDTH = 212;
export const BAR_HEIGHT = 42;

/**
 * Where the quick-reaction bar goes, in viewport coordinates: below the button when it sits near the
 * list's top, else above it, always inside the list's visible box; right edge aligned with the button's.
 */
export function placeReactionBar(button: Box, list: Box): { left: number; top: number } {
  let top = button.top - list.top < 48 ? button.bottom + 6 : button.top - BAR_HEIGHT - 6;
  top = Math.min(Math.max(top, list.top + 4), list.bottom - BAR_HEIGHT - 4);
  let left = button.right - BAR_WIDTH;
  left = Math.min(left, list.right - 4 - BAR_WIDTH);
  left = Math.max(left, list.left + 4);
  return { left, top };
}
