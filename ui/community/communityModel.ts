// The community's live state as communityStore holds it (users, presence, channels, voice rooms and
// media states), and every change that can happen to it. Plain functions over a plain object: the store
// wraps the object in reactive state, tests use it as is.
import { normalizeChannel, normalizeMedia, normalizeUser, sortUsers, UNKNOWN_USER, type Channel, type MediaState, type User } from "./records";

export type ConnectionState = "closed" | "connecting" | "open";

export interface CommunityData {
  users: Record<string, User>;
  online: Record<string, boolean>;
  channels: Channel[];
  voice: Record<string, string[]>;
  media: Record<string, MediaState>;
  currentId: string | null;
  wsState: ConnectionState;
  loaded: boolean;
}

export function emptyCommunity(): CommunityData {
  return {
    users: {},
    online: {},
    channels: [],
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
export function applyFullLoad(d: CommunityData, load: FullLoad): void {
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

export function findChannel(d: CommunityData, id: string | null): Channel | undefined {
  return id === null ? undefined : d.channels.find((c) => c.id === id);
}

/** Inserts a channel, or replaces the record with the same id. */
export function upsertChannel(d: CommunityData, raw: unknown): Channel | null {
  const c = normalizeChannel(raw);
  if (!c.id) return null;
  const i = d.channels.findIndex((x) => x.id === c.id);
  if (i >= 0) d.channels[i] = c;
  else d.channels.push(c);
  return c;
}

/** Copies name, creator and creation time into a known channel; unknown ids change nothing. */
export function applyChannelMeta(d: CommunityData, raw: unknown): void {
  const c = normalizeChannel(raw);
  const known = findChannel(d, c.id);
  if (!known) return;
  known.name = c.name;
  known.created_by = c.created_by;
  known.created_at = c.created_at;
}

/** Removes a channel with its voice list; the first remaining one becomes current. */
export function removeChannel(d: CommunityData, id: string): void {
  d.channels = d.channels.filter((c) => c.id !== id);
  if (own(d.voice, id)) {
    const members = d.voice[id];
    delete d.voice[id];
    for (const u of members) if (!inAnyVoice(d, u)) delete d.media[u];
  }
  if (d.currentId === id) d.currentId = d.channels[0]?.id ?? null;
}

export function upsertUser(d: CommunityData, raw: unknown): User | null {
  const u = normalizeUser(raw);
  if (!u.id) return null;
  d.users[u.id] = u;
  return u;
}

export function inAnyVoice(d: CommunityData, userId: string): boolean {
  return Object.values(d.voice).some((ids) => ids.includes(userId));
}

/** The channel whose voice room a user is in, or null. */
export function voiceChannelOf(d: CommunityData, userId: string): string | null {
  for (const [cid, ids] of Object.entries(d.voice)) if (ids.includes(userId)) return cid;
  return null;
}

/** A "voice" event: join appends the user once; leave removes them and, if in no room now, their media. */
export function applyVoice(d: CommunityData, channelId: string, userId: string, joined: boolean): void {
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

export function applyVoiceMedia(d: CommunityData, frame: Record<string, unknown>): void {
  const userId = typeof frame.user_id === "string" ? frame.user_id : "";
  if (!userId) return;
  if (frame.active === true) d.media[userId] = normalizeMedia(frame);
  else delete d.media[userId];
}

/** A "ready" frame replaces the online set, the voice map and the media map. */
export function applyReady(d: CommunityData, frame: Record<string, unknown>): void {
  const online: Record<string, boolean> = {};
  for (const id of idList(frame.online)) online[id] = true;
  d.online = online;
  d.voice = parseVoiceMap(frame.voice);
  const media: Record<string, MediaState> = {};
  for (const [uid, m] of Object.entries(asRecord(frame.media))) media[uid] = normalizeMedia(m);
  d.media = media;
}

/** Forgets everything (sign-out). */
export function clearCommunity(d: CommunityData): void {
  Object.assign(d, emptyCommunity());
}

export function userName(d: CommunityData, id: string): string {
  return own(d.users, id) ? d.users[id].username : UNKNOWN_USER;
}

export function userList(d: CommunityData): User[] {
  return sortUsers(Object.values(d.users));
}
