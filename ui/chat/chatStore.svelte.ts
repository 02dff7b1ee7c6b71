// chatStore: the chat's live state (loaded history, attachments, reactions, unread counts) on top of the
// community's state (users, presence, channels, voice rooms and media states), which it passes through
// so the chat's views read one store.
import { api } from "../core/api";
import { authSession } from "../core/authSession.svelte";
import { ApiError } from "../core/apiError";
import { communityStore, type CommunityListener, type ConnectionView } from "../community/communityStore.svelte";
import type { WsState } from "../community/realtime";
import type { ServerFrame } from "../community/realtimeFrames";
import { ui, windowFocused } from "../community/uiServices";
import { attachmentCache } from "./attachmentCache";
import { uploadAttachment, type UploadOptions } from "./attachmentApi";
import type { AttachmentKind } from "./attachmentCacheCore";
import * as model from "./chatModel";
import { has, pendingKey } from "./reactions";
import { normalizeMessage, PAGE_SIZE, previewText, type Channel, type MediaState, type Message, type User } from "./records";
import { rememberBars } from "./waveformMemory";

export type { ConnectionView };

export interface SendAttachmentOptions extends UploadOptions {
  bars?: number[];
  localBlob?: Blob;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** One object over two reactive ones: reads and writes of each field go to the object that has it. */
function joined<A extends object, B extends object>(a: A, b: B): A & B {
  const view = {};
  for (const src of [a, b] as Record<string, unknown>[]) {
    for (const key of Object.keys(src)) {
      Object.defineProperty(view, key, {
        get: () => src[key],
        set: (v: unknown) => {
          src[key] = v;
        },
        enumerable: true,
      });
    }
  }
  return view as A & B;
}

const community = communityStore;

class ChatStore implements CommunityListener {
  /**
   * The loaded history as raw state: the model replaces a channel's list instead of changing it, so a
   * page costs one signal and no message record is ever wrapped in a proxy.
   */
  private history: model.MessageData["messages"] = $state.raw({});
  private hasMoreOf: Record<string, boolean> = $state({});
  private readonly m: model.MessageData = this.historyState();
  /** The community's state joined with the history, as the chat's model functions take it. */
  private readonly d: model.ChatData = joined(community.data, this.m);
  /** channel id → its latest page failed to load (the list shows the failure with "Повторить"). */
  private readonly failedHistory: Record<string, boolean> = $state({});
  private readonly pending = new Set<string>();
  private readonly loadingOlder = new Set<string>();
  /** channel id → messages that arrived while its latest page was on its way and its list was not loaded. */
  private readonly arrivedDuringLoad = new Map<string, Message[]>();
  /** channel id → the last message id reported read to the server. */
  private readonly readSent = new Map<string, number>();
  /** Incremented by stop: work that started before a sign-out must not write into the next session. */
  private session = 0;
  /** The message whose text is being edited in the list, if any. */
  editing: { channelId: string; messageId: number } | null = $state(null);
  /** A message the list should bring into view and mark (a search result opened). */
  focus: { channelId: string; messageId: number } | null = $state(null);

  constructor() {
    community.setListener(this);
  }

  /** The history fields as one object of accessors, for the model's functions to read and replace. */
  private historyState(): model.MessageData {
    const store = this;
    return {
      get messages() {
        return store.history;
      },
      set messages(v) {
        store.history = v;
      },
      get hasMore() {
        return store.hasMoreOf;
      },
      set hasMore(v) {
        store.hasMoreOf = v;
      },
    };
  }

  // --- observable state -------------------------------------------------------------------------
  get users(): Record<string, User> {
    return community.users;
  }
  get online(): Record<string, boolean> {
    return community.online;
  }
  get channels(): Channel[] {
    return community.channels;
  }
  get messages(): Readonly<Record<string, readonly Message[]>> {
    return this.m.messages;
  }
  get hasMore(): Record<string, boolean> {
    return this.m.hasMore;
  }
  get voice(): Record<string, string[]> {
    return community.voice;
  }
  get media(): Record<string, MediaState> {
    return community.media;
  }
  get currentId(): string | null {
    return community.currentId;
  }
  get wsState(): WsState {
    return community.wsState;
  }
  get loaded(): boolean {
    return community.loaded;
  }
  /** "idle" before the first start, else the realtime connection's state. */
  get connection(): ConnectionView {
    return community.connection;
  }
  /** "Переподключение…" in the header: the connection has been tried and is not open. */
  get reconnecting(): boolean {
    return community.reconnecting;
  }
  get current(): Channel | null {
    return community.current;
  }
  get userList(): User[] {
    return community.userList;
  }

  userName(id: string): string {
    return community.userName(id);
  }

  selfId(): string | null {
    return community.selfId();
  }

  /** The channel whose voice room the user is in, by the presence data. */
  voiceChannelOf(userId: string): string | null {
    return community.voiceChannelOf(userId);
  }

  // --- life cycle -------------------------------------------------------------------------------
  start(): Promise<void> {
    return community.start();
  }

  stop(): void {
    community.stop();
  }

  onStopped(): void {
    this.session++;
    model.clearMessages(this.m);
    this.pending.clear();
    this.loadingOlder.clear();
    this.arrivedDuringLoad.clear();
    for (const id of Object.keys(this.failedHistory)) delete this.failedHistory[id];
    this.readSent.clear();
    attachmentCache.clear();
  }

  // --- loading ------------------------------------------------------------------------------------
  loadAll(): Promise<void> {
    return community.loadAll();
  }

  resync(): Promise<void> {
    return community.resync();
  }

  onLoaded(currentId: string): Promise<void> {
    return this.loadHistory(currentId, false);
  }

  onResynced(currentId: string | null): void {
    model.dropOtherHistory(this.d, currentId);
  }

  async loadHistory(channelId: string, older: boolean): Promise<void> {
    const session = this.session;
    const oldest = older ? model.oldestId(this.d, channelId) : null;
    const latest = !(older && oldest !== null);
    if (older) {
      if (this.loadingOlder.has(channelId)) return;
      this.loadingOlder.add(channelId);
    }
    // Two latest loads of one channel may overlap (a resync while it was being opened): they share one
    // buffer; once the list is loaded, later arrivals are in it and the next page keeps them.
    const arrived = this.arrivedDuringLoad.get(channelId) ?? [];
    if (latest) this.arrivedDuringLoad.set(channelId, arrived);
    try {
      let path = `/channels/${encodeURIComponent(channelId)}/messages?limit=${PAGE_SIZE}`;
      if (!latest) path += `&before=${oldest}`;
      let page: unknown;
      try {
        page = await api.get<unknown>(path);
      } catch (err) {
        if (latest && session === this.session && !this.m.messages[channelId]) this.failedHistory[channelId] = true;
        throw err;
      }
      if (session !== this.session || !model.findChannel(this.d, channelId)) return;
      delete this.failedHistory[channelId];
      model.applyHistory(this.d, channelId, page, !latest, latest ? arrived : []);
      if (latest) this.markRead(channelId);
    } finally {
      if (older) this.loadingOlder.delete(channelId);
      if (latest && session === this.session && this.arrivedDuringLoad.get(channelId) === arrived) {
        this.arrivedDuringLoad.delete(channelId);
      }
    }
  }

  /** The channel's history could not be loaded and nothing of it is shown. */
  historyFailed(channelId: string): boolean {
    return this.failedHistory[channelId] === true;
  }

  /** "Повторить" after a failed history load. */
  retryHistory(channelId: string): Promise<void> {
    delete this.failedHistory[channelId];
    return this.loadHistory(channelId, false).catch((err: unknown) => {
      if (!(err instanceof ApiError)) console.error("chat: history failed", err);
    });
  }

  isLoadingOlder(channelId: string): boolean {
    return this.loadingOlder.has(channelId);
  }

  selectChannel(id: string): void {
    community.selectChannel(id);
  }

  /**
   * Opens a channel at one of its messages: its history is loaded back to that message (at most
   * `maxPages` pages) and the list brings it into view. False when it could not be reached.
   */
  async openAt(channelId: string, messageId: number, maxPages = 40): Promise<boolean> {
    const session = this.session;
    this.focus = null;
    if (this.d.currentId !== channelId) this.selectChannel(channelId);
    const has = () => (this.m.messages[channelId] ?? []).some((m) => m.id === messageId);
    for (let page = 0; !has() && page < maxPages; page++) {
      if (session !== this.session) return false;
      const loaded = this.m.messages[channelId] !== undefined;
      if (loaded && this.hasMoreOf[channelId] !== true) break;
      if (this.loadingOlder.has(channelId)) await new Promise((r) => setTimeout(r, 50));
      else await this.loadHistory(channelId, loaded);
    }
    if (session !== this.session || !has()) return false;
    this.focus = { channelId, messageId };
    return true;
  }

  onSelected(id: string): void {
    if (!this.m.messages[id]) {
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

  /** Posts a text message; with `key`, a retry whose first try arrived answers that message. */
  async send(channelId: string, text: string, key?: string): Promise<Message> {
    const reply = await api.post<unknown>(`/channels/${encodeURIComponent(channelId)}/messages`, key ? { body: text, client_key: key } : { body: text });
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

  // --- editing and deleting -----------------------------------------------------------------------
  /** Whether the user may change this message's text (their own text message). */
  mayEdit(m: Message): boolean {
    return !m.deleted && m.kind === "text" && m.user_id === this.selfId();
  }

  /** Whether the user may delete this message (their own, or anyone's for an administrator). */
  mayDelete(m: Message): boolean {
    return !m.deleted && (m.user_id === this.selfId() || authSession.user?.is_admin === true);
  }

  startEdit(channelId: string, messageId: number): void {
    const m = model.findMessage(this.d, channelId, messageId);
    this.editing = m && this.mayEdit(m) ? { channelId, messageId } : null;
  }

  /** Up in an empty composer: the user's last text message in the channel, if one is loaded. */
  editLast(channelId: string): boolean {
    const list = this.m.messages[channelId] ?? [];
    for (let i = list.length - 1; i >= 0; i--) {
      if (this.mayEdit(list[i])) {
        this.editing = { channelId, messageId: list[i].id };
        return true;
      }
    }
    return false;
  }

  stopEdit(): void {
    this.editing = null;
  }

  /** Saves an edited text; throws (with the server's words where it gave some) when it cannot. */
  async saveEdit(channelId: string, messageId: number, text: string): Promise<void> {
    const session = this.session;
    const path = `/channels/${encodeURIComponent(channelId)}/messages/${encodeURIComponent(String(messageId))}`;
    const reply = await api.patch<unknown>(path, { body: text });
    if (session !== this.session) return;
    model.applyEdit(this.d, reply);
    if (this.editing?.channelId === channelId && this.editing.messageId === messageId) this.editing = null;
  }

  async deleteMessage(channelId: string, messageId: number): Promise<void> {
    const session = this.session;
    await api.del(`/channels/${encodeURIComponent(channelId)}/messages/${encodeURIComponent(String(messageId))}`);
    if (session !== this.session) return;
    model.applyDeletion(this.d, channelId, messageId);
  }

  // --- channels -----------------------------------------------------------------------------------
  createChannel(name: string): Promise<Channel> {
    return community.createChannel(name);
  }

  renameChannel(id: string, name: string): Promise<void> {
    return community.renameChannel(id, name);
  }

  deleteChannel(id: string): Promise<void> {
    return community.deleteChannel(id);
  }

  upsertChannel(raw: unknown): void {
    community.upsertChannel(raw);
  }

  applyChannelMeta(raw: unknown): void {
    community.applyChannelMeta(raw);
  }

  removeChannel(id: string): void {
    community.removeChannel(id);
  }

  onRemoved(id: string): void {
    delete this.failedHistory[id];
    model.dropHistory(this.m, id);
  }

  /** A changed user record from elsewhere in the UI (an avatar upload, for example). */
  applyUser(user: User): void {
    community.applyUser(user);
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
    community.setMediaPusher(fn);
  }

  reportMedia(state: MediaState): void {
    community.reportMedia(state);
  }

  // --- realtime -------------------------------------------------------------------------------------
  onFrame(f: ServerFrame): void {
    const d = this.d;
    switch (f.t) {
      case "message":
        this.onMessage(f.message);
        break;
      case "reaction": {
        const mid = typeof f.message_id === "number" ? f.message_id : Number(f.message_id);
        if (Number.isFinite(mid)) model.applyReaction(d, str(f.channel_id), mid, str(f.user_id), str(f.emoji), f.on === true);
        break;
      }
      case "message_edited":
        model.applyEdit(d, f.message);
        break;
      case "message_deleted": {
        const mid = typeof f.message_id === "number" ? f.message_id : Number(f.message_id);
        if (!Number.isFinite(mid)) break;
        model.applyDeletion(d, str(f.channel_id), mid);
        if (this.editing?.channelId === str(f.channel_id) && this.editing.messageId === mid) this.editing = null;
        break;
      }
    }
  }

  private onMessage(raw: unknown): void {
    const { message: m, result } = model.addMessage(this.d, raw);
    if (result === "not-loaded") this.arrivedDuringLoad.get(m.channel_id)?.push(m);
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
