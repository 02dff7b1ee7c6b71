// Channels, their history, read markers and reactions.
import { readJson } from "../http/body.ts";
import { decodeParam, type Caller, type Router } from "../http/router.ts";
import { badRequest, conflict, forbidden, notFound, tooFrequent } from "../errors.ts";
import type { Services } from "../services.ts";
import type { ChannelRow } from "../store/channels.ts";
import type { MessageRecord } from "../store/messages.ts";
import { searchTerms } from "../store/searchTerms.ts";
import { checkChannelName, checkEmoji, checkText, codePoints, ensureChannelNameFree, intParam, isUuid } from "../validate.ts";

export const PAGE_SIZE = 50;
/** Search: results a page, the query's length and how many of its words count. */
export const SEARCH_PAGE = 20;
export const SEARCH_QUERY_MAX = 200;
export const SEARCH_TERMS_MAX = 8;
export const TEXT_MAX = 4000;
/** Different emoji one user may put on one message. */
export const REACTIONS_PER_USER = 20;

export async function channelOr404(s: Services, id: string): Promise<ChannelRow> {
  const channel = await s.channels.get(id);
  if (!channel) throw notFound("Канал не найден", "channel_not_found");
  return channel;
}

function mayManage(channel: ChannelRow, caller: Caller): boolean {
  return caller.isAdmin || channel.created_by === caller.userId;
}

function messageId(raw: string): number {
  if (!/^\d{1,15}$/.test(raw)) throw notFound("Сообщение не найдено", "message_not_found");
  return Number(raw);
}

/** A message of the channel that is still there (not deleted). */
async function liveMessageOr404(s: Services, channelId: string, raw: string): Promise<MessageRecord> {
  const message = await s.messages.get(messageId(raw));
  if (!message || message.channel_id !== channelId || message.deleted) throw notFound("Сообщение не найдено", "message_not_found");
  return message;
}

export function registerChannelRoutes(r: Router, s: Services): void {
  const baseline = async (userId: string) => (await s.users.get(userId))?.read_baseline ?? 0;

  r.add("GET", "/api/channels", "user", async ({ caller }) => {
    const b = await baseline(caller.userId);
    const records = [];
    for (const c of await s.channels.list()) records.push(await s.channels.recordFor(c, caller.userId, b));
    return records;
  });

  r.add("POST", "/api/channels", "user", async ({ req, caller }) => {
    const name = checkChannelName((await readJson(req)).name);
    const channel = await s.db.transaction(async () => {
      ensureChannelNameFree(await s.channels.nameClash(name));
      return s.channels.create(name, caller.userId);
    });
    s.realtime.broadcast({ t: "channel_created", channel: { ...channel, unread: 0, last_message_id: 0 } });
    return s.channels.recordFor(channel, caller.userId, await baseline(caller.userId));
  });

  r.add("PATCH", "/api/channels/:id", "user", async ({ req, params, caller }) => {
    const channel = await channelOr404(s, params.id!);
    if (!mayManage(channel, caller)) throw forbidden("Переименовать канал может только его создатель или администратор");
    const name = checkChannelName((await readJson(req)).name);
    await s.db.transaction(async () => {
      ensureChannelNameFree(await s.channels.nameClash(name, channel.id));
      await s.channels.rename(channel.id, name);
    });
    const updated = (await s.channels.get(channel.id))!;
    const record = await s.channels.recordFor(updated, caller.userId, await baseline(caller.userId));
    s.realtime.broadcast({ t: "channel_updated", channel: { ...updated, unread: 0, last_message_id: record.last_message_id } });
    return record;
  });

  r.add("DELETE", "/api/channels/:id", "user", async ({ params, caller }) => {
    const channel = await channelOr404(s, params.id!);
    if (!mayManage(channel, caller)) throw forbidden("Удалить канал может только его создатель или администратор");
    const paths = await s.db.transaction(async () => {
      const files = await s.messages.detachChannelFiles(channel.id);
      await s.channels.delete(channel.id);
      return files;
    });
    s.realtime.broadcast({ t: "channel_deleted", channel_id: channel.id });
    s.voice.roomFinished(channel.id);
    s.livekit.endRoom(channel.id).catch(() => undefined); // no room, or LiveKit away: nothing to end
    await Promise.all(paths.map((p) => s.files.remove(p).catch((e) => s.log(`could not remove ${p}: ${String(e)}`))));
    return undefined;
  });

  r.add("GET", "/api/channels/:id/messages", "user", async ({ params, url }) => {
    const channel = await channelOr404(s, params.id!);
    const limitRaw = url.searchParams.get("limit");
    const limit = limitRaw === null ? PAGE_SIZE : intParam(limitRaw, 1, Number.MAX_SAFE_INTEGER, "limit");
    const beforeRaw = url.searchParams.get("before");
    const before = beforeRaw === null || beforeRaw === "" ? undefined : intParam(beforeRaw, 0, Number.MAX_SAFE_INTEGER, "before");
    return s.messages.page(channel.id, Math.min(limit, PAGE_SIZE), before);
  });

  r.add("POST", "/api/channels/:id/messages", "user", async ({ req, params, caller }) => {
    const channel = await channelOr404(s, params.id!);
    const json = await readJson(req);
    const body = checkText(json.body, TEXT_MAX, "Сообщение");
    if (body === "") throw badRequest("Пустое сообщение", "empty_message");
    // The sender's own key (a UUID): a retry of a message whose first try arrived answers that message.
    const rawKey = json.client_key;
    if (rawKey !== undefined && rawKey !== null && (typeof rawKey !== "string" || !isUuid(rawKey))) {
      throw badRequest("client_key: ожидается UUID", "bad_client_key");
    }
    const clientKey = typeof rawKey === "string" ? rawKey.toLowerCase() : undefined;
    const { message, repeated } = await s.db.transaction(async () => {
      const earlier = clientKey ? await s.messages.byClientKey(caller.userId, clientKey) : undefined;
      if (earlier) return { message: earlier, repeated: true };
      const m = await s.messages.insert(channel.id, caller.userId, caller.username, body, "text", undefined, clientKey);
      await s.channels.markRead(caller.userId, channel.id, m.id);
      return { message: m, repeated: false };
    });
    if (!repeated) s.realtime.broadcast({ t: "message", message });
    return message;
  });

  const takeEdit = async (userId: string) => {
    const wait = await s.editLimit.take(userId);
    if (wait > 0) throw tooFrequent("Слишком часто", wait);
  };

  // Only the author changes a message's text, within the same limit as a new message.
  r.add("PATCH", "/api/channels/:c/messages/:m", "user", async ({ req, params, caller }) => {
    const channel = await channelOr404(s, params.c!);
    const old = await liveMessageOr404(s, channel.id, params.m!);
    if (old.user_id !== caller.userId) throw forbidden("Изменить сообщение может только его автор");
    if (old.kind !== "text") throw badRequest("Изменить можно только текстовое сообщение", "not_text");
    const body = checkText((await readJson(req)).body, TEXT_MAX, "Сообщение");
    if (body === "") throw badRequest("Пустое сообщение", "empty_message");
    await takeEdit(caller.userId);
    const message = await s.messages.edit(old.id, body);
    s.realtime.broadcast({ t: "message_edited", message });
    return message;
  });

  // The author or an administrator deletes a message; its stored file goes with it.
  r.add("DELETE", "/api/channels/:c/messages/:m", "user", async ({ params, caller }) => {
    const channel = await channelOr404(s, params.c!);
    const old = await liveMessageOr404(s, channel.id, params.m!);
    if (old.user_id !== caller.userId && !caller.isAdmin) throw forbidden("Удалить сообщение может только его автор или администратор");
    await takeEdit(caller.userId);
    const file = await s.db.transaction(() => s.messages.remove(old.id));
    s.realtime.broadcast({ t: "message_deleted", channel_id: channel.id, message_id: old.id });
    if (file) await s.files.remove(file).catch((e: unknown) => s.log(`could not remove ${file}: ${String(e)}`));
    return undefined;
  });

  // Search over every channel's messages (every member reads every channel), newest first.
  r.add("GET", "/api/search", "user", async ({ url }) => {
    const q = url.searchParams.get("q") ?? "";
    if (codePoints(q) > SEARCH_QUERY_MAX) throw badRequest(`Запрос: не больше ${SEARCH_QUERY_MAX} символов`, "query_too_long");
    const limitRaw = url.searchParams.get("limit");
    const limit = limitRaw === null ? SEARCH_PAGE : intParam(limitRaw, 1, SEARCH_PAGE, "limit");
    const beforeRaw = url.searchParams.get("before");
    const before = beforeRaw === null || beforeRaw === "" ? undefined : intParam(beforeRaw, 0, Number.MAX_SAFE_INTEGER, "before");
    const terms = [...new Set(searchTerms(q))].slice(0, SEARCH_TERMS_MAX);
    return { terms, results: await s.messages.search(terms, limit, before) };
  });

  r.add("POST", "/api/channels/:id/read", "user", async ({ req, params, caller }) => {
    const channel = await channelOr404(s, params.id!);
    const id = intParam((await readJson(req)).message_id, 0, Number.MAX_SAFE_INTEGER, "message_id");
    await s.channels.markRead(caller.userId, channel.id, id);
    return undefined;
  });

  const react = (on: boolean) => async ({ params, caller }: { params: Record<string, string>; caller: Caller }) => {
    const channel = await channelOr404(s, params.c!);
    const id = messageId(params.m!);
    if (!(await s.messages.inChannel(id, channel.id))) throw notFound("Сообщение не найдено", "message_not_found");
    const emoji = checkEmoji(decodeParam(params.emoji!));
    const wait = await s.reactionLimit.take(caller.userId);
    if (wait > 0) throw tooFrequent("Слишком часто", wait);
    if (on && !(await s.messages.hasReaction(id, emoji, caller.userId)) && await s.messages.reactionCount(id, caller.userId) >= REACTIONS_PER_USER) {
      throw conflict(`Не больше ${REACTIONS_PER_USER} разных реакций на одно сообщение`, "too_many_reactions");
    }
    if (await s.messages.setReaction(id, emoji, caller.userId, on)) {
      s.realtime.broadcast({ t: "reaction", channel_id: channel.id, message_id: id, user_id: caller.userId, emoji, on });
    }
    return undefined;
  };
  r.add("PUT", "/api/channels/:c/messages/:m/reactions/:emoji", "user", react(true));
  r.add("DELETE", "/api/channels/:c/messages/:m/reactions/:emoji", "user", react(false));
}
