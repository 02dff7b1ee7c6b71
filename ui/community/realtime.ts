// The realtime connection to the community server: one WebSocket, authenticated by the access token,
// kept alive by pings, reopened after every close with a growing delay until the session ends. What
// the frames mean is the business of whoever owns the connection (chatStore); this module only runs its life cycle.
import { backoffDelay } from "../core/backoff";
import { parseServerFrame, type ClientFrame, type ServerFrame } from "./realtimeFrames";

export { backoffDelay };

export type WsState = "closed" | "connecting" | "open";

export const PING_INTERVAL_MS = 20_000;
export const PING_TEXT = '{"t":"ping"}';


/** The part of a WebSocket this module uses, so tests can drive it without a network. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onclose: ((ev: { code?: number }) => void) | null;
  send(data: string): void;
  close(): void;
}

const OPEN = 1;

/** Close code of a connection whose session was refused or ended by the server. */
export const SESSION_CLOSE_CODE = 4001;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const globalTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

export interface RealtimeOptions {
  /** The address to open, computed at each connect (the server address may be overridden). */
  url(): string;
  /** The access token held right now, or null. */
  accessToken(): string | null;
  /** Refreshes the access token: null when the session has ended; other failures are ignored. */
  refresh(): Promise<unknown>;
  /** The server refused the session for good (signed out or password changed elsewhere). */
  onSessionEnded?(): void;
  /** Every known frame, in arrival order. "ready" is passed on after the connection marked itself open. */
  onFrame(frame: ServerFrame): void;
  onState?(state: WsState): void;
  createSocket?(url: string): SocketLike;
  timers?: Timers;
}

export class RealtimeConnection {
  private socket: SocketLike | null = null;
  private retry = 0;
  private stopped = true;
  private pingTimer: unknown = null;
  private reconnectTimer: unknown = null;
  private current: WsState = "closed";
  /** Counts start/stop cycles so a reconnect that was waiting for a refresh cannot outlive its cycle. */
  private epoch = 0;
  private readonly timers: Timers;
  private readonly createSocket: (url: string) => SocketLike;

  constructor(private readonly opts: RealtimeOptions) {
    this.timers = opts.timers ?? globalTimers;
    this.createSocket = opts.createSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
  }

  get state(): WsState {
    return this.current;
  }

  /** Failures in a row since the last "ready". */
  get retries(): number {
    return this.retry;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.retry = 0;
    this.connect();
  }

  stop(): void {
    this.stopped = true;
    this.epoch++;
    this.clearPing();
    if (this.reconnectTimer !== null) this.timers.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onmessage = s.onerror = s.onclose = null;
      try {
        s.close();
      } catch {
        // closing a socket that never opened may throw in some engines
      }
    }
    this.setState("closed");
  }

  /** Sends a frame when the socket is open; false otherwise. */
  send(frame: ClientFrame): boolean {
    const s = this.socket;
    if (!s || s.readyState !== OPEN) return false;
    s.send(JSON.stringify(frame));
    return true;
  }

  /** Closes the current socket; the normal back-off then reconnects. */
  drop(): void {
    this.socket?.close();
  }

  private setState(s: WsState): void {
    if (this.current === s) return;
    this.current = s;
    this.opts.onState?.(s);
  }

  private connect(): void {
    if (this.stopped) return;
    this.setState("connecting");
    let socket: SocketLike;
    try {
      socket = this.createSocket(this.opts.url());
    } catch {
      // An address the engine refuses behaves as a connection that closed at once.
      this.socket = null;
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      const token = this.opts.accessToken();
      if (!token) {
        socket.close();
        return;
      }
      socket.send(JSON.stringify({ t: "auth", token } satisfies ClientFrame));
    };
    socket.onmessage = (ev) => {
      if (this.socket !== socket) return;
      const frame = parseServerFrame(ev.data);
      if (!frame) return;
      if (frame.t === "ready") this.onReady(socket);
      else if (frame.t === "auth_failed") this.onAuthFailed(socket);
      this.opts.onFrame(frame);
    };
    socket.onerror = () => {
      if (this.socket === socket) socket.close();
    };
    socket.onclose = (ev) => this.onClose(socket, ev?.code);
  }

  private onReady(socket: SocketLike): void {
    this.retry = 0;
    this.setState("open");
    this.clearPing();
    this.pingTimer = this.timers.setInterval(() => {
      if (this.socket === socket && socket.readyState === OPEN) socket.send(PING_TEXT);
    }, PING_INTERVAL_MS);
  }

  private onAuthFailed(socket: SocketLike): void {
    void this.opts
      .refresh()
      .catch(() => undefined)
      .then(() => {
        if (this.socket === socket) socket.close();
      });
  }

  private onClose(socket: SocketLike, code: number | undefined): void {
    if (this.socket !== socket) return;
    this.socket = null;
    this.clearPing();
    this.setState("closed");
    if (this.stopped) return;
    // The same code also means a refused token: a refresh tells an ended session from a stale token.
    if (code === SESSION_CLOSE_CODE) void this.checkSession();
    this.scheduleReconnect();
  }

  private async checkSession(): Promise<void> {
    const epoch = this.epoch;
    if ((await this.refreshOrFail()) === null && epoch === this.epoch) this.endSession();
  }

  /** The refresh's answer; a failure that is not an ended session counts as "unknown". */
  private async refreshOrFail(): Promise<unknown> {
    try {
      return await this.opts.refresh();
    } catch {
      return undefined;
    }
  }

  private endSession(): void {
    if (this.stopped) return;
    this.stop();
    this.opts.onSessionEnded?.();
  }

  private scheduleReconnect(): void {
    this.setState("closed");
    const delay = backoffDelay(this.retry);
    this.reconnectTimer = this.timers.setTimeout(() => {
      this.reconnectTimer = null;
      this.retry += 1;
      void this.reconnect();
    }, delay);
  }

  private async reconnect(): Promise<void> {
    if (this.stopped) return;
    const epoch = this.epoch;
    // A failed refresh is retried by the back-off; a refused one ends the session instead of
    // reconnecting for ever with a token the server will never accept.
    const reply = await this.refreshOrFail();
    if (epoch !== this.epoch) return;
    if (reply === null) this.endSession();
    else this.connect();
  }

  private clearPing(): void {
    if (this.pingTimer !== null) this.timers.clearInterval(this.pingTimer);
    this.pingTimer = null;
  }
}
