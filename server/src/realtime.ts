// The realtime WebSocket (/ws): authentication by the first frame, "ready" with the online set and
// voice state, fan-out of events to every signed-in connection, presence, media reports, and the
// server's side of keep-alive. A connection whose send buffer backs up stops getting events and is
// sent "resync" once it has drained, so a slow client never holds the server's memory hostage.
import type { IncomingMessage, Server } from "node:http";
import type { Duplex } from "node:stream";
import { WebSocket, WebSocketServer } from "ws";
import type { Caller } from "./http/router.ts";
import type { OriginPolicy } from "./http/cors.ts";
import { parseMedia, type VoiceState } from "./voice.ts";

/** Who an event is for. */
export type Audience = { to: "all" } | { to: "admins" } | { to: "user"; user: string };

/**
 * What joins this instance to the others that share its store (cluster/relay.ts). Without one, the
 * sockets here are all there is.
 */
export interface Relay {
  /** Hands an event to every instance, this one included; each delivers it to its own sockets. */
  publish(audience: Audience, frame: object): void;
  /** A user's first connection to this instance opened, or their last one here closed. */
  localPresence(userId: string, online: boolean): void;
  /** The users online on any instance. */
  onlineIds(): string[];
  kick(userId: string): void;
  /** Some of the user's sessions ended: the other instances close those connections too. */
  sessionsEnded(userId: string): void;
}

interface Client {
  ws: WebSocket;
  caller: Caller | null;
  alive: boolean;
  lagging: boolean;
}

const AUTH_TIMEOUT_MS = 10_000;
const HEARTBEAT_MS = 30_000;
const BACKLOG_LIMIT = 1 << 20;
const MAX_FRAME = 16 * 1024;

export class Realtime {
  private readonly wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  private readonly clients = new Set<Client>();
  private readonly byUser = new Map<string, Set<Client>>();
  private readonly timer: NodeJS.Timeout;
  private readonly drainTimer: NodeJS.Timeout;
  private readonly lagging = new Set<Client>();
  private voice: VoiceState | null = null;
  private relay: Relay | null = null;

  constructor(
    private readonly authenticateToken: (token: string) => Promise<Caller | null>,
    private readonly origins: OriginPolicy,
  ) {
    this.timer = setInterval(() => this.heartbeat(), HEARTBEAT_MS);
    this.timer.unref();
    this.drainTimer = setInterval(() => this.resyncDrained(), 500);
    this.drainTimer.unref();
  }

  setVoice(voice: VoiceState): void {
    this.voice = voice;
  }

  setRelay(relay: Relay): void {
    this.relay = relay;
  }

  attach(server: Server): void {
    server.on("upgrade", (req: IncomingMessage, socket: Duplex, head: Buffer) => {
      const path = (req.url ?? "").split("?")[0];
      const origin = req.headers.origin;
      if (path !== "/ws" || (origin !== undefined && !this.origins.allows(origin))) {
        socket.end("HTTP/1.1 " + (path !== "/ws" ? "404 Not Found" : "403 Forbidden") + "\r\nConnection: close\r\n\r\n");
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws));
    });
  }

  /** Sends one event to every signed-in connection; the frame is serialised once. */
  broadcast(frame: object): void {
    this.dispatch({ to: "all" }, frame);
  }

  /** Sends one event to the administrators' connections only (invites are theirs to see). */
  broadcastToAdmins(frame: object): void {
    this.dispatch({ to: "admins" }, frame);
  }

  sendToUser(userId: string, frame: object): void {
    this.dispatch({ to: "user", user: userId }, frame);
  }

  private dispatch(audience: Audience, frame: object): void {
    if (this.relay) this.relay.publish(audience, frame);
    else this.deliver(audience, frame);
  }

  /** Sends one event to this instance's connections of its audience; the frame is serialised once. */
  deliver(audience: Audience, frame: object): void {
    const text = JSON.stringify(frame);
    if (audience.to === "user") {
      for (const c of this.byUser.get(audience.user) ?? []) this.send(c, text);
      return;
    }
    const admins = audience.to === "admins";
    for (const c of this.clients) if (c.caller && (!admins || c.caller.isAdmin)) this.send(c, text);
  }

  /** An administrator ended the user's sessions: every connection gets "kicked" and is closed. */
  kick(userId: string): void {
    this.kickHere(userId);
    this.relay?.kick(userId);
  }

  kickHere(userId: string): void {
    for (const c of [...(this.byUser.get(userId) ?? [])]) {
      if (c.ws.readyState === WebSocket.OPEN) c.ws.send(JSON.stringify({ t: "kicked" }));
      c.ws.close(4003, "kicked");
    }
  }

  /** Closes a user's connections whose session matches (sign-out, password changed on another device). */
  closeSessions(userId: string, which: (sessionId: string) => boolean): void {
    for (const c of [...(this.byUser.get(userId) ?? [])]) {
      if (c.caller && which(c.caller.sessionId)) c.ws.close(4001, "session ended");
    }
    this.relay?.sessionsEnded(userId);
  }

  /** Closes this instance's connections of a user whose session is no longer open. */
  async closeEndedSessions(userId: string, isOpen: (sessionId: string) => Promise<boolean>): Promise<void> {
    for (const c of [...(this.byUser.get(userId) ?? [])]) {
      if (c.caller && !(await isOpen(c.caller.sessionId))) c.ws.close(4001, "session ended");
    }
  }

  onlineIds(): string[] {
    return this.relay ? this.relay.onlineIds() : this.onlineHere();
  }

  /** The users with a connection to this instance. */
  onlineHere(): string[] {
    return [...this.byUser.keys()];
  }

  isOnlineHere(userId: string): boolean {
    return this.byUser.has(userId);
  }

  connectionCount(): number {
    return this.clients.size;
  }

  close(): void {
    clearInterval(this.timer);
    clearInterval(this.drainTimer);
    // "Going away": clients reconnect with their usual back-off and resynchronise.
    for (const c of this.clients) c.ws.close(1001, "server stopping");
    this.wss.close();
  }

  private accept(ws: WebSocket): void {
    const client: Client = { ws, caller: null, alive: true, lagging: false };
    this.clients.add(client);
    const authTimer = setTimeout(() => {
      if (!client.caller) ws.close(4001, "auth timeout");
    }, AUTH_TIMEOUT_MS);
    ws.on("pong", () => (client.alive = true));
    ws.on("message", (data, isBinary) => {
      client.alive = true;
      if (isBinary) return;
      let frame: unknown;
      try {
        frame = JSON.parse(data.toString());
      } catch {
        return; // frames that are not JSON are ignored
      }
      if (typeof frame !== "object" || frame === null || Array.isArray(frame)) return;
      void this.onFrame(client, frame as Record<string, unknown>);
    });
    ws.on("close", () => {
      clearTimeout(authTimer);
      this.clients.delete(client);
      const userId = client.caller?.userId;
      if (!userId) return;
      const set = this.byUser.get(userId);
      set?.delete(client);
      if (set && set.size === 0) {
        this.byUser.delete(userId);
        if (this.relay) this.relay.localPresence(userId, false);
        else this.broadcast({ t: "presence", user_id: userId, online: false });
      }
    });
    ws.on("error", () => ws.terminate());
  }

  private async onFrame(client: Client, frame: Record<string, unknown>): Promise<void> {
    switch (frame.t) {
      case "auth": {
        if (client.caller) return;
        const caller = typeof frame.token === "string" ? await this.authenticateToken(frame.token).catch(() => null) : null;
        // the socket closed, or another auth frame won, while the account was looked up
        if (client.caller || client.ws.readyState !== WebSocket.OPEN) return;
        if (!caller) {
          client.ws.send(JSON.stringify({ t: "auth_failed" }));
          client.ws.close(4001, "auth failed");
          return;
        }
        client.caller = caller;
        let set = this.byUser.get(caller.userId);
        const cameOnline = !set;
        if (!set) this.byUser.set(caller.userId, (set = new Set()));
        set.add(client);
        if (cameOnline && this.relay) this.relay.localPresence(caller.userId, true);
        else if (cameOnline) this.broadcast({ t: "presence", user_id: caller.userId, online: true });
        client.ws.send(
          JSON.stringify({
            t: "ready",
            user_id: caller.userId,
            online: this.onlineIds(),
            voice: this.voice?.snapshot() ?? {},
            media: this.voice?.mediaSnapshot() ?? {},
          }),
        );
        return;
      }
      case "ping":
        if (client.caller) client.ws.send('{"t":"pong"}');
        return;
      case "media": {
        if (!client.caller) return;
        const state = parseMedia(frame);
        if (state) this.voice?.setMedia(client.caller.userId, state);
        return;
      }
      default:
        return; // unknown types are ignored
    }
  }

  private send(c: Client, text: string): void {
    if (c.ws.readyState !== WebSocket.OPEN) return;
    if (c.lagging) return;
    if (c.ws.bufferedAmount > BACKLOG_LIMIT) {
      c.lagging = true;
      this.lagging.add(c);
      return;
    }
    c.ws.send(text);
  }

  /** A connection that missed events because its buffer was full is told to resynchronise once it drained. */
  private resyncDrained(): void {
    for (const c of this.lagging) {
      if (c.ws.readyState !== WebSocket.OPEN) {
        this.lagging.delete(c);
      } else if (c.ws.bufferedAmount < BACKLOG_LIMIT / 4) {
        c.lagging = false;
        this.lagging.delete(c);
        c.ws.send('{"t":"resync"}');
      }
    }
  }

  private heartbeat(): void {
    for (const c of this.clients) {
      if (!c.alive) {
        c.ws.terminate();
        continue;
      }
      c.alive = false;
      c.ws.ping();
    }
  }
}
