// The community's live state as chatStore holds it, and every change that can happen to it. Plain
// functions over a plain object: chatStore wraps the object in reactive state, tests use it as is.
import {
  normalizeChannel,
  normalizeMedia,
  normalizeMessage,
  normalizeUser,
  PAGE_SIZE,
  sortUsers,
  UNKNOWN_USER,
  type Channel,
  type MediaState,
  type Message,
  type User,
} from "./records";
import { toggle } from "./reactions";

export type ConnectionState = "closed" | "connecting" | "open";

export interface ChatData {
  users: Record<string, User>;
  online: Record<string, boolean>;
  channels: Channel[];
  messages: Record<string, Message[]>;
  hasMore: Record<string, boolean>;
  voice: Record<string, string[]>;
  media: Record<string, MediaState>;
  currentId: string | null;
  wsState: ConnectionState;
  loaded: boolean;
}

export function emptyData(): ChatData {
  return {
    users: {},
    online: {},
    channels: [],
    messages: {},
    hasMore: {},
    voice: {},
    media: {},
    currentId: null,
    wsState: "closed",
    loaded: false,
  };
}

const own = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

function asRecord(v: unknown): Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function idList(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

/** Voice map from the server: channel id → user ids. */
export function parseVoiceMap(v: unknown): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const [cid, ids] of Object.entries(asRecord(v))) {
    const list = [...new Set(idList(ids))];
    if (list.length) out[cid] = list;
  }
  return out;
}

export interface FullLoad {
  users: unknown; // GET /users reply: {users, online}
  channels: unknown; // GET /channels reply: channel records
  voice: unknown; // GET /voice reply
}

/** Replaces users, online set, channels and voice map; keeps the current channel if it still exists. */
export function applyFullLoad(d: ChatData, load: FullLoad): void {
  const u = asRecord(load.users);
  const users: Record<string, User> = {};
  for (const raw of Array.isArray(u.users) ? u.users : []) {
    const user = normalizeUser(raw);
    if (user.id) users[user.id] = user;
  }
  const online: Record<string, boolean> = {};
  for (const id of idList(u.online)) online[id] = true;
  d.users = users;
  d.online = online;
  d.channels = (Array.isArray(load.channels) ? load.channels : []).map(normalizeChannel).filter((c) => c.id);
  d.voice = parseVoiceMap(load.voice);
  if (!d.currentId || !d.channels.some((c) => c.id === d.currentId)) d.currentId = d.channels[0]?.id ?? null;
  d.loaded = true;
}

export function findChannel(d: ChatData, id: string | null): Channel | undefined {
  return id === null ? undefined : d.channels.find((c) => c.id === id);
}

/** Puts a page of history in: an older page goes in front, the latest page replaces the list. */
export function applyHistory(d: ChatData, channelId: string, raw: unknown, older: boolean): Message[] {
  const page = (Array.isArray(raw) ? raw : []).map(normalizeMessage);
  d.hasMore[channelId] = page.length === PAGE_SIZE;
  if (older && own(d.messages, channelId)) {
    const loaded = d.messages[channelId];
    const known = new Set(loaded.map((m) => m.id));
    d.messages[channelId] = [...page.filter((m) => !known.has(m.id)), ...loaded];
  } else {
    d.messages[channelId] = page;
  }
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
  const list = own(d.messages, m.channel_id) ? d.messages[m.channel_id] : undefined;
  if (list) {
    const i = list.findIndex((x) => x.id === m.id);
    if (i >= 0) {
      if (!list[i].attachment && m.attachment) {
        list[i] = { ...m, reactions: list[i].reactions };
        result = "replaced";
      } else result = "ignored";
    } else if ((m.kind === "image" || m.kind === "voice") && !m.attachment) {
      result = "ignored";
    } else {
      // Ids grow with time; an out-of-order arrival is still put where it belongs.
      let at = list.length;
      while (at > 0 && list[at - 1].id > m.id) at--;
      list.splice(at, 0, m);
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
  const list = own(d.messages, channelId) ? d.messages[channelId] : undefined;
  const i = list ? list.findIndex((m) => m.id === messageId) : -1;
  if (!list || i < 0) return false;
  const next = toggle(list[i].reactions, userId, emoji, on);
  if (next === list[i].reactions) return false;
  list[i] = { ...list[i], reactions: next };
  return true;
}

export function findMessage(d: ChatData, channelId: string, messageId: number): Message | undefined {
  const list = own(d.messages, channelId) ? d.messages[channelId] : undefined;
  return list?.find((m) => m.id === messageId);
}

/** Inserts a channel, or replaces the record with the same id. */
export function upsertChannel(d: ChatData, raw: unknown): Channel | null {
  const c = normalizeChannel(raw);
  if (!c.id) return null;
  const i = d.channels.findIndex((x) => x.id === c.id);
  if (i >= 0) d.channels[i] = c;
  else d.channels.push(c);
  return c;
}

/** Copies name, creator and creation time into a known channel; unknown ids change nothing. */
export function applyChannelMeta(d: ChatData, raw: unknown): void {
  const c = normalizeChannel(raw);
  const known = findChannel(d, c.id);
  if (!known) return;
  known.name = c.name;
  known.created_by = c.created_by;
  known.created_at = c.created_at;
}

/** Removes a channel with its messages and voice list; the first remaining one becomes current. */
export function removeChannel(d: ChatData, id: string): void {
  d.channels = d.channels.filter((c) => c.id !== id);
  delete d.messages[id];
  delete d.hasMore[id];
  if (own(d.voice, id)) {
    const members = d.voice[id];
    delete d.voice[id];
    for (const u of members) if (!inAnyVoice(d, u)) delete d.media[u];
  }
  if (d.currentId === id) d.currentId = d.channels[0]?.id ?? null;
}

export function upsertUser(d: ChatData, raw: unknown): User | null {
  const u = normalizeUser(raw);
  if (!u.id) return null;
  d.users[u.id] = u;
  return u;
}

export function inAnyVoice(d: ChatData, userId: string): boolean {
  return Object.values(d.voice).some((ids) => ids.includes(userId));
}

/** The channel whose voice room a user is in, or null. */
export function voiceChannelOf(d: ChatData, userId: string): string | null {
  for (const [cid, ids] of Object.entries(d.voice)) if (ids.includes(userId)) return cid;
  return null;
}

/** A "voice" event: join appends the user once; leave removes them and, if in no room now, their media. */
export function applyVoice(d: ChatData, channelId: string, userId: string, joined: boolean): void {
  if (joined) {
    const list = d.voice[channelId] ?? [];
    if (!list.includes(userId)) d.voice[channelId] = [...list, userId];
    return;
  }
  if (own(d.voice, channelId)) {
    const rest = d.voice[channelId].filter((u) => u !== userId);
    if (rest.length) d.voice[channelId] = rest;
    else delete d.voice[channelId];
  }
  if (!inAnyVoice(d, userId)) delete d.media[userId];
}

export function applyVoiceMedia(d: ChatData, frame: Record<string, unknown>): void {
  const userId = typeof frame.user_id === "string" ? frame.user_id : "";
  if (!userId) return;
  if (frame.active === true) d.media[userId] = normalizeMedia(frame);
  else delete d.media[userId];
}

/** A "ready" frame replaces the online set, the voice map and the media map. */
export function applyReady(d: ChatData, frame: Record<string, unknown>): void {
  const online: Record<string, boolean> = {};
  for (const id of idList(frame.online)) online[id] = true;
  d.online = online;
  d.voice = parseVoiceMap(frame.voice);
  const media: Record<string, MediaState> = {};
  for (const [uid, m] of Object.entries(asRecord(frame.media))) media[uid] = normalizeMedia(m);
  d.media = media;
}

/** After a resynchronisation only the current channel keeps its loaded history. */
export function dropOtherHistory(d: ChatData, keepId: string | null): void {
  for (const id of Object.keys(d.messages)) if (id !== keepId) delete d.messages[id];
  for (const id of Object.keys(d.hasMore)) if (id !== keepId) delete d.hasMore[id];
}

/** Forgets everything (sign-out). */
export function clearData(d: ChatData): void {
  Object.assign(d, emptyData());
}

export function userName(d: ChatData, id: string): string {
  return own(d.users, id) ? d.users[id].username : UNKNOWN_USER;
}

export function userList(d: ChatData): User[] {
  return sortUsers(Object.values(d.users));
}
