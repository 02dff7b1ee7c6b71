// chatStore: the community's live state (users, presence, channels, loaded history, voice rooms and
// media states) and the realtime connection that keeps it current.
import { api, accessToken, refresh } from "../core/api";
import { ApiError } from "../core/apiError";
import { realtimeUrl } from "../core/apiUrl";
import { authSession } from "../core/authSession.svelte";
import { RealtimeConnection, type WsState } from "../core/realtime";
import type { ServerFrame } from "../core/realtimeFrames";
import { attachmentCache } from "./attachmentCache";
import { uploadAttachment, type UploadOptions } from "./attachmentApi";
import type { AttachmentKind } from "./attachmentCacheCore";
import * as model from "./chatModel";
import { has, pendingKey } from "./reactions";
import { normalizeMessage, PAGE_SIZE, previewText, type Channel, type MediaState, type Message, type User } from "./records";
import { ui, windowFocused } from "./uiServices";
import { rememberBars } from "./waveformMemory";

export type ConnectionView = "idle" | "connecting" | "open" | "closed";

export interface SendAttachmentOptions extends UploadOptions {
  bars?: number[];
  localBlob?: Blob;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

class ChatStore {
  private d: model.ChatData = $state(model.emptyData());
  private started = $state(false);
  private stopped = true;
  private lastMediaSent: string | null = null;
  private mediaPusher: (() => void) | null = null;
  private readonly pending = new Set<string>();
  private readonly loadingOlder = new Set<string>();
  /** channel id → the last message id reported read to the server. */
  private readonly readSent = new Map<string, number>();
  /** Incremented by stop: work that started before a sign-out must not write into the next session. */
  private session = 0;
  private readonly conn = new RealtimeConnection({
    url: realtimeUrl,
    accessToken,
    refresh: () => refresh(),
    onFrame: (f) => this.onFrame(f),
    onState: (s) => this.onState(s),
  });

  // --- observable state -------------------------------------------------------------------------
  get users(): Record<string, User> {
    return this.d.users;
  }
  get online(): Record<string, boolean> {
    return this.d.online;
  }
  get channels(): Channel[] {
    return this.d.channels;
  }
  get messages(): Record<string, Message[]> {
    return this.d.messages;
  }
  get hasMore(): Record<string, boolean> {
    return this.d.hasMore;
  }
  get voice(): Record<string, string[]> {
    return this.d.voice;
  }
  get media(): Record<string, MediaState> {
    return this.d.media;
  }
  get currentId(): string | null {
    return this.d.currentId;
  }
  get wsState(): WsState {
    return this.d.wsState;
  }
  get loaded(): boolean {
    return this.d.loaded;
  }
  /** "idle" before the first start, else the realtime connection's state. */
  get connection(): ConnectionView {
    return this.started ? this.d.wsState : "idle";
  }
  readonly current: Channel | null = $derived(this.d.channels.find((c) => c.id === this.d.currentId) ?? null);
  readonly userList: User[] = $derived(model.userList(this.d));

  userName(id: string): string {
    return model.userName(this.d, id);
  }

  selfId(): string | null {
    return authSession.user?.id ?? null;
  }

  /** The channel whose voice room the user is in, by the presence data. */
  voiceChannelOf(userId: string): string | null {
    return model.voiceChannelOf(this.d, userId);
  }

  // --- life cycle -------------------------------------------------------------------------------
  async start(): Promise<void> {
    if (!this.stopped) return;
    this.stopped = false;
    this.started = true;
    const session = this.session;
    try {
      await this.loadAll();
    } catch (err) {
      // Not reported: the connection still opens and its "ready" tries the load again.
      if (!(err instanceof ApiError)) console.error("chat: first load failed", err);
    }
    if (session === this.session && !this.stopped) this.conn.start();
  }

  stop(): void {
    this.stopped = true;
    this.session++;
    this.conn.stop();
    model.clearData(this.d);
    this.pending.clear();
    this.loadingOlder.clear();
    this.readSent.clear();
    this.lastMediaSent = null;
    attachmentCache.clear();
  }

  // --- loading ------------------------------------------------------------------------------------
  async loadAll(): Promise<void> {
    const session = this.session;
    const [users, channels, voice] = await Promise.all([api.get("/users"), api.get("/channels"), api.get("/voice")]);
    if (session !== this.session) return;
    model.applyFullLoad(this.d, { users, channels, voice });
    const self = authSession.user ? this.d.users[authSession.user.id] : undefined;
    if (self) authSession.updateUser(self);
    if (this.d.currentId) await this.loadHistory(this.d.currentId, false);
  }

  async resync(): Promise<void> {
    try {
      // The full load keeps the open channel when it still exists. It is read when the load lands,
      // not when it starts: a channel the user opened meanwhile stays open.
      await this.loadAll();
      model.dropOtherHistory(this.d, this.d.currentId);
    } catch (err) {
      if (!(err instanceof ApiError)) console.error("chat: resynchronisation failed", err);
    }
  }

  async loadHistory(channelId: string, older: boolean): Promise<void> {
    const session = this.session;
    const oldest = older ? model.oldestId(this.d, channelId) : null;
    if (older) {
      if (this.loadingOlder.has(channelId)) return;
      this.loadingOlder.add(channelId);
    }
    try {
      let path = `/channels/${encodeURIComponent(channelId)}/messages?limit=${PAGE_SIZE}`;
      if (older && oldest !== null) path += `&before=${oldest}`;
      const page = await api.get<unknown>(path);
      if (session !== this.session || !model.findChannel(this.d, channelId)) return;
      model.applyHistory(this.d, channelId, page, older && oldest !== null);
      if (!(older && oldest !== null)) this.markRead(channelId);
    } finally {
      if (older) this.loadingOlder.delete(channelId);
    }
  }

  isLoadingOlder(channelId: string): boolean {
    return this.loadingOlder.has(channelId);
  }

  selectChannel(id: string): void {
    if (!model.findChannel(this.d, id)) return;
    this.d.currentId = id;
    if (!this.d.messages[id]) {
      this.loadHistory(id, false).catch((err: unknown) => {
        if (!(err instanceof ApiError)) console.error("chat: history failed", err);
      });
    } else this.markRead(id);
  }

  markRead(channelId: string): void {
    const ch = model.findChannel(this.d, channelId);
    const last = model.lastLoadedId(this.d, channelId);
    if (!ch || !this.d.messages[channelId]) return;
    if (ch.unread > 0) ch.unread = 0;
    // Every scroll at the bottom marks read; the server hears of each last message once.
    if (last !== null && windowFocused() && this.readSent.get(channelId) !== last) {
      this.readSent.set(channelId, last);
      api.post(`/channels/${encodeURIComponent(channelId)}/read`, { message_id: last }).catch(() => {
        if (this.readSent.get(channelId) === last) this.readSent.delete(channelId);
      });
    }
  }

  markCurrentRead(): void {
    if (this.d.currentId) this.markRead(this.d.currentId);
  }

  // --- messages -----------------------------------------------------------------------------------
  addMessage(raw: unknown): model.AddResult {
    return model.addMessage(this.d, raw).result;
  }

  async send(channelId: string, text: string): Promise<Message> {
    const reply = await api.post<unknown>(`/channels/${encodeURIComponent(channelId)}/messages`, { body: text });
    const m = normalizeMessage(reply);
    this.addMessage(reply);
    return m;
  }

  async sendAttachment(channelId: string, kind: AttachmentKind, file: Blob, opts: SendAttachmentOptions = {}): Promise<Message> {
    const local = opts.localBlob ?? file;
    if (opts.attachmentId) {
      attachmentCache.prime(opts.attachmentId, local);
      if (opts.bars) rememberBars(opts.attachmentId, opts.bars);
    }
    const reply = await uploadAttachment(channelId, kind, file, opts);
    const m = normalizeMessage(reply);
    if (m.attachment) {
      attachmentCache.prime(m.attachment.id, local);
      if (opts.bars) rememberBars(m.attachment.id, opts.bars);
    }
    this.addMessage(reply);
    return m;
  }

  // --- channels -----------------------------------------------------------------------------------
  async createChannel(name: string): Promise<Channel> {
    const reply = await api.post<unknown>("/channels", { name });
    const ch = model.upsertChannel(this.d, reply);
    if (!ch) throw new ApiError(500, "bad_reply", "Некорректный ответ сервера");
    this.selectChannel(ch.id);
    return ch;
  }

  async renameChannel(id: string, name: string): Promise<void> {
    const reply = await api.patch<unknown>(`/channels/${encodeURIComponent(id)}`, { name });
    model.applyChannelMeta(this.d, { ...(typeof reply === "object" && reply ? reply : {}), id });
  }

  async deleteChannel(id: string): Promise<void> {
    await api.del(`/channels/${encodeURIComponent(id)}`);
    this.removeChannel(id);
  }

  upsertChannel(raw: unknown): void {
    model.upsertChannel(this.d, raw);
  }

  applyChannelMeta(raw: unknown): void {
    model.applyChannelMeta(this.d, raw);
  }

  removeChannel(id: string): void {
    const wasCurrent = this.d.currentId === id;
    model.removeChannel(this.d, id);
    if (wasCurrent && this.d.currentId) this.selectChannel(this.d.currentId);
  }

  /** A changed user record from elsewhere in the UI (an avatar upload, for example). */
  applyUser(user: User): void {
    model.upsertUser(this.d, user);
  }

  // --- reactions ----------------------------------------------------------------------------------
  isReactionPending(channelId: string, messageId: number, emoji: string): boolean {
    return this.pending.has(pendingKey(channelId, messageId, emoji));
  }

  async toggleReaction(channelId: string, messageId: number, emoji: string): Promise<void> {
    const self = this.selfId();
    const key = pendingKey(channelId, messageId, emoji);
    if (!self || this.pending.has(key)) return;
    const m = model.findMessage(this.d, channelId, messageId);
    if (!m) return;
    const on = !has(m.reactions, self, emoji);
    model.applyReaction(this.d, channelId, messageId, self, emoji, on);
    this.pending.add(key);
    const session = this.session;
    try {
      if (on) await api.addReaction(channelId, String(messageId), emoji);
      else await api.removeReaction(channelId, String(messageId), emoji);
    } catch (err) {
      if (session !== this.session) return;
      model.applyReaction(this.d, channelId, messageId, self, emoji, !on);
      ui.error(err instanceof ApiError && err.status === 429 ? "Слишком часто" : "Не удалось поставить реакцию");
    } finally {
      if (session === this.session) this.pending.delete(key);
    }
  }

  // --- voice media ----------------------------------------------------------------------------------
  setMediaPusher(fn: (() => void) | null): void {
    this.mediaPusher = fn;
  }

  reportMedia(state: MediaState): void {
    const self = this.selfId();
    if (!self) return;
    const flags: MediaState = { camera: state.camera, screen: state.screen, muted: state.muted, deafened: state.deafened };
    this.d.media[self] = flags;
    const text = JSON.stringify(flags);
    if (text === this.lastMediaSent) return;
    if (this.conn.send({ t: "media", ...flags })) this.lastMediaSent = text;
  }

  private askForMedia(): void {
    this.lastMediaSent = null;
    try {
      this.mediaPusher?.();
    } catch (err) {
      console.error("chat: media report failed", err);
    }
  }

  // --- realtime -------------------------------------------------------------------------------------
  private onState(s: WsState): void {
    this.d.wsState = s;
  }

  private onFrame(f: ServerFrame): void {
    const d = this.d;
    switch (f.t) {
      case "ready":
        model.applyReady(d, f);
        this.askForMedia();
        if (d.loaded) void this.resync();
        else void this.loadAll().catch(() => undefined);
        break;
      case "message":
        this.onMessage(f.message);
        break;
      case "reaction": {
        const mid = typeof f.message_id === "number" ? f.message_id : Number(f.message_id);
        if (Number.isFinite(mid)) model.applyReaction(d, str(f.channel_id), mid, str(f.user_id), str(f.emoji), f.on === true);
        break;
      }
      case "presence":
        if (str(f.user_id)) d.online[str(f.user_id)] = f.online === true;
        break;
      case "voice": {
        const uid = str(f.user_id);
        if (!uid || !str(f.channel_id)) break;
        model.applyVoice(d, str(f.channel_id), uid, f.joined === true);
        if (f.joined === true && uid === this.selfId()) this.askForMedia();
        break;
      }
      case "voice_media":
        model.applyVoiceMedia(d, f);
        break;
      case "channel_created":
        model.upsertChannel(d, f.channel);
        break;
      case "channel_updated":
        model.applyChannelMeta(d, f.channel);
        break;
      case "channel_deleted":
        if (str(f.channel_id)) this.removeChannel(str(f.channel_id));
        break;
      case "user_created":
      case "user_updated": {
        const u = model.upsertUser(d, f.user);
        if (u) authSession.updateUser(u);
        break;
      }
      case "resync":
        void this.resync();
        break;
      case "kicked":
        ui.error("Сессия завершена администратором");
        void authSession.logout();
        break;
      case "auth_failed":
        // The connection refreshes the token and reconnects by itself.
        break;
    }
  }

  private onMessage(raw: unknown): void {
    const { message: m } = model.addMessage(this.d, raw);
    const ch = model.findChannel(this.d, m.channel_id);
    if (!ch || m.user_id === this.selfId()) return;
    const focused = windowFocused();
    if (m.channel_id === this.d.currentId && focused) {
      this.markRead(m.channel_id);
      return;
    }
    ch.unread += 1;
    ui.playCue("message");
    if (!focused) ui.notify(`${m.username || this.userName(m.user_id)} · ${ch.name}`, previewText(m));
  }
}

export const chatStore = new ChatStore();
