// The chat's part of the live state (loaded history per channel) joined with the community's state, and
// every change that can happen to the history. Plain functions over a plain object: chatStore joins its
// reactive state with the community's, tests use the object as is. The community's changes are
// re-exported so the whole state is handled from one module.
//
// The history is never changed in place: every change puts a new list (and a new map of lists) in
// `messages`, and a changed message is a new record. chatStore keeps it as raw state, so a page of 50
// costs one signal, not a proxy per message, and views can tell changed records by identity.
import {
  emptyCommunity,
  findChannel,
  removeChannel as removeCommunityChannel,
  type CommunityData,
} from "../community/communityModel";
import { normalizeMessage, PAGE_SIZE, type Message } from "./records";
import { toggle } from "./reactions";

export {
  applyChannelMeta,
  applyFullLoad,
  applyReady,
  applyVoice,
  applyVoiceMedia,
  findChannel,
  inAnyVoice,
  parseVoiceMap,
  upsertChannel,
  upsertUser,
  userList,
  userName,
  voiceChannelOf,
  type CommunityData,
  type ConnectionState,
  type FullLoad,
} from "../community/communityModel";

/** The loaded history: channel id → its messages (replaced, never changed in place), and whether older pages remain. */
export interface MessageData {
  messages: Readonly<Record<string, readonly Message[]>>;
  hasMore: Record<string, boolean>;
}

export type ChatData = CommunityData & MessageData;

export function emptyMessages(): MessageData {
  return { messages: {}, hasMore: {} };
}

export function emptyData(): ChatData {
  return { ...emptyCommunity(), ...emptyMessages() };
}

const own = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

const listOf = (d: MessageData, channelId: string): readonly Message[] | undefined =>
  own(d.messages, channelId) ? d.messages[channelId] : undefined;

function setList(d: MessageData, channelId: string, list: readonly Message[]): void {
  d.messages = { ...d.messages, [channelId]: list };
}

function replaced(list: readonly Message[], i: number, m: Message): Message[] {
  const next = list.slice();
  next[i] = m;
  return next;
}

/** Keeps the loaded history of the channels `keep` accepts. */
function keepLists(d: MessageData, keep: (channelId: string) => boolean): void {
  const ids = Object.keys(d.messages);
  if (ids.every(keep)) return;
  d.messages = Object.fromEntries(ids.filter(keep).map((id) => [id, d.messages[id]]));
}

/**
 * Puts a page of history in: an older page goes in front; the latest page replaces the list, but what
 * arrived after it (already in the list, or passed in as `arrived` because the list was not loaded yet)
 * is merged back, so a message delivered while the page was on its way is never lost.
 */
export function applyHistory(d: ChatData, channelId: string, raw: unknown, older: boolean, arrived: readonly Message[] = []): Message[] {
  const page = (Array.isArray(raw) ? raw : []).map(normalizeMessage);
  d.hasMore[channelId] = page.length === PAGE_SIZE;
  const loaded = listOf(d, channelId);
  if (older && loaded) {
    const oldest = loaded.length ? loaded[0].id : Infinity;
    // A new list of plain records: copying the references of a long list is cheap next to redrawing.
    const front = page.filter((m) => m.id < oldest);
    if (front.length) setList(d, channelId, front.concat(loaded));
    return page;
  }
  const newest = page.reduce((max, m) => Math.max(max, m.id), 0);
  const later = [...(loaded ?? []), ...arrived].filter((m) => m.id > newest);
  setList(d, channelId, page);
  for (const m of later) addMessage(d, m);
  return page;
}

/** The id of the oldest loaded message, to ask for the page before it. */
export function oldestId(d: ChatData, channelId: string): number | null {
  const list = d.messages[channelId];
  return list && list.length ? list[0].id : null;
}

export function lastLoadedId(d: ChatData, channelId: string): number | null {
  const list = d.messages[channelId];
  return list && list.length ? list[list.length - 1].id : null;
}

export type AddResult = "appended" | "replaced" | "ignored" | "not-loaded";

/**
 * Merges a message from a send reply or a realtime event: one copy per id; a copy with its attachment
 * replaces one without (keeping its reactions); a picture or voice message without its attachment is
 * held back until a copy with it arrives.
 */
export function addMessage(d: ChatData, raw: unknown): { message: Message; result: AddResult } {
  const m = normalizeMessage(raw);
  let result: AddResult = "not-loaded";
  const list = listOf(d, m.channel_id);
  if (list) {
    const i = list.findIndex((x) => x.id === m.id);
    if (i >= 0) {
      if (!list[i].attachment && m.attachment) {
        setList(d, m.channel_id, replaced(list, i, { ...m, reactions: list[i].reactions }));
        result = "replaced";
      } else result = "ignored";
    } else if ((m.kind === "image" || m.kind === "voice") && !m.attachment) {
      result = "ignored";
    } else {
      // Ids grow with time; an out-of-order arrival is still put where it belongs.
      let at = list.length;
      while (at > 0 && list[at - 1].id > m.id) at--;
      setList(d, m.channel_id, [...list.slice(0, at), m, ...list.slice(at)]);
      result = "appended";
    }
  }
  const ch = findChannel(d, m.channel_id);
  if (ch && m.id > ch.last_message_id) ch.last_message_id = m.id;
  return { message: m, result };
}

/** Applies a reaction change to a loaded message; false when nothing changed. */
export function applyReaction(
  d: ChatData,
  channelId: string,
  messageId: number,
  userId: string,
  emoji: string,
  on: boolean,
): boolean {
  const list = listOf(d, channelId);
  const i = list ? list.findIndex((m) => m.id === messageId) : -1;
  if (!list || i < 0) return false;
  const next = toggle(list[i].reactions, userId, emoji, on);
  if (next === list[i].reactions) return false;
  setList(d, channelId, replaced(list, i, { ...list[i], reactions: next }));
  return true;
}

/**
 * A loaded message's new text from an edit (its reply or its event); a record older than the one held
 * (by its edit time) changes nothing. False when nothing changed.
 */
export function applyEdit(d: ChatData, raw: unknown): boolean {
  const m = normalizeMessage(raw);
  const list = listOf(d, m.channel_id);
  const i = list ? list.findIndex((x) => x.id === m.id) : -1;
  if (!list || i < 0 || list[i].deleted) return false;
  const held = list[i];
  if (held.edited_at && m.edited_at && Date.parse(m.edited_at) < Date.parse(held.edited_at)) return false;
  if (held.body === m.body && held.edited_at === m.edited_at) return false;
  setList(d, m.channel_id, replaced(list, i, { ...held, body: m.body, edited_at: m.edited_at }));
  return true;
}

/** A loaded message deleted: its text, attachment and reactions go. False when nothing changed. */
export function applyDeletion(d: ChatData, channelId: string, messageId: number): boolean {
  const list = listOf(d, channelId);
  const i = list ? list.findIndex((x) => x.id === messageId) : -1;
  if (!list || i < 0 || list[i].deleted) return false;
  setList(d, channelId, replaced(list, i, { ...list[i], body: "", attachment: null, reactions: [], deleted: true }));
  return true;
}

export function findMessage(d: ChatData, channelId: string, messageId: number): Message | undefined {
  return listOf(d, channelId)?.find((m) => m.id === messageId);
}

/** Forgets one channel's loaded history (the channel went away). */
export function dropHistory(d: MessageData, id: string): void {
  keepLists(d, (c) => c !== id);
  delete d.hasMore[id];
}

/** Removes a channel with its messages and voice list; the first remaining one becomes current. */
export function removeChannel(d: ChatData, id: string): void {
  dropHistory(d, id);
  removeCommunityChannel(d, id);
}

/** After a resynchronisation only the current channel keeps its loaded history. */
export function dropOtherHistory(d: ChatData, keepId: string | null): void {
  keepLists(d, (c) => c === keepId);
  for (const id of Object.keys(d.hasMore)) if (id !== keepId) delete d.hasMore[id];
}

/** Forgets everything (sign-out). */
export function clearData(d: ChatData): void {
  Object.assign(d, emptyData());
}
/** Forgets the loaded history (sign-out). */
export function clearMessages(m: MessageData): void {
  Object.assign(m, emptyMessages());
}
