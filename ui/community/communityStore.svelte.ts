// communityStore: the community's live state (users, presence, channels, voice rooms and media states)
// and the realtime connection that keeps it current. The chat keeps its history in step by registering
// a listener: the community never imports the chat.
import { api, accessToken, refresh } from "../core/api";
import { ApiError } from "../core/apiError";
import { realtimeUrl } from "../core/apiUrl";
import { authSession } from "../core/authSession.svelte";
import * as model from "./communityModel";
import { RealtimeConnection, type WsState } from "./realtime";
import type { ServerFrame } from "./realtimeFrames";
import type { Channel, MediaState, User } from "./records";
import { ui } from "./uiServices";

export type ConnectionView = "idle" | "connecting" | "open" | "closed";

/** What the chat does at the community's turns. */
export interface CommunityListener {
  /** After a full load, for the open channel: its history is loaded before the load counts as done. */
  onLoaded(currentId: string): Promise<void>;
  /** After a resynchronisation's full load: history is kept for the open channel only. */
  onResynced(currentId: string | null): void;
  /** A channel became the open one. */
  onSelected(id: string): void;
  /** A channel is being removed (before the next open channel is selected). */
  onRemoved(id: string): void;
  /** A "message" or "reaction" frame from the server. */
  onFrame(f: ServerFrame): void;
  /** Sign-out: everything is forgotten. */
  onStopped(): void;
}

/** Shown on the sign-in screen after the server ended the session (password changed, signed out elsewhere). */
export const SESSION_ENDED_TEXT = "Сессия завершена. Войдите снова.";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** What a member is told when an administrator renames them: the name they now sign in with. */
export function renamedSelfText(name: string): string {
  return `Администратор изменил ваше имя. Теперь вы входите как «${name}».`;
}

class CommunityStore {
  private d: model.CommunityData = $state(model.emptyCommunity());
  /** Counted up whenever the server says the invite list changed (administrators only). */
  invitesChanged = $state(0);
  private started = $state(false);
  /** Some connection attempt has ended (opened and closed, or failed to open) since the start. */
  private attemptEnded = $state(false);
  private stopped = true;
  private lastMediaSent: string | null = null;
  private mediaPusher: (() => void) | null = null;
  private listener: CommunityListener | null = null;
  /** Incremented by stop: work that started before a sign-out must not write into the next session. */
  private session = 0;
  private readonly conn = new RealtimeConnection({
    url: realtimeUrl,
    accessToken,
    refresh: () => refresh(),
    onFrame: (f) => this.onFrame(f),
    onState: (s) => this.onState(s),
    onSessionEnded: () => void authSession.end(SESSION_ENDED_TEXT),
  });

  /** The chat registers itself here once. */
  setListener(listener: CommunityListener | null): void {
    this.listener = listener;
  }

  /** The reactive state itself, for the chat to join with its history. */
  get data(): model.CommunityData {
    return this.d;
  }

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
  /**
   * The header's "Переподключение…": the connection is not open although it has been tried, whether
   * it was open before or never became ready at all.
   */
  get reconnecting(): boolean {
    return this.started && this.attemptEnded && this.d.wsState !== "open";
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

  findChannel(id: string | null): Channel | undefined {
    return model.findChannel(this.d, id);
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
    this.started = false;
    this.attemptEnded = false;
    model.clearCommunity(this.d);
    this.lastMediaSent = null;
    this.listener?.onStopped();
  }

  // --- loading ------------------------------------------------------------------------------------
  async loadAll(): Promise<void> {
    const session = this.session;
    const [users, channels, voice] = await Promise.all([api.get("/users"), api.get("/channels"), api.get("/voice")]);
    if (session !== this.session) return;
    model.applyFullLoad(this.d, { users, channels, voice });
    const self = authSession.user ? this.d.users[authSession.user.id] : undefined;
    if (self) authSession.updateUser(self);
    if (this.d.currentId && this.listener) await this.listener.onLoaded(this.d.currentId);
  }

  async resync(): Promise<void> {
    try {
      // The full load keeps the open channel when it still exists. It is read when the load lands,
      // not when it starts: a channel the user opened meanwhile stays open.
      await this.loadAll();
      this.listener?.onResynced(this.d.currentId);
    } catch (err) {
      if (!(err instanceof ApiError)) console.error("chat: resynchronisation failed", err);
    }
  }

  selectChannel(id: string): void {
    if (!model.findChannel(this.d, id)) return;
    this.d.currentId = id;
    this.listener?.onSelected(id);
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

  /** A new or changed channel; the first channel to appear while none is open is opened. */
  upsertChannel(raw: unknown): void {
    const ch = model.upsertChannel(this.d, raw);
    if (ch && this.d.currentId === null && this.d.loaded) this.selectChannel(ch.id);
  }

  applyChannelMeta(raw: unknown): void {
    model.applyChannelMeta(this.d, raw);
  }

  removeChannel(id: string): void {
    const wasCurrent = this.d.currentId === id;
    this.listener?.onRemoved(id);
    model.removeChannel(this.d, id);
    if (wasCurrent && this.d.currentId) this.selectChannel(this.d.currentId);
  }

  /** A changed user record from elsewhere in the UI (an avatar upload, for example). */
  applyUser(user: User): void {
    model.upsertUser(this.d, user);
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
    if (s === "closed" && this.d.wsState !== "closed") this.attemptEnded = true;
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
      case "reaction":
      case "message_edited":
      case "message_deleted":
        this.listener?.onFrame(f);
        break;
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
        this.upsertChannel(f.channel);
        break;
      case "channel_updated":
        model.applyChannelMeta(d, f.channel);
        break;
      case "channel_deleted":
        if (str(f.channel_id)) this.removeChannel(str(f.channel_id));
        break;
      case "user_created":
      case "user_updated": {
        const before = authSession.user;
        const u = model.upsertUser(d, f.user);
        if (!u) break;
        authSession.updateUser(u);
        if (before && u.id === before.id && u.username !== before.username) ui.info(renamedSelfText(u.username));
        break;
      }
      case "invites_changed":
        this.invitesChanged += 1;
        break;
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
}

export const communityStore = new CommunityStore();
