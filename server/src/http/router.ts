// A small router: method + path pattern ("/api/channels/:id") → handler. Handlers return a JSON
// value (200), undefined (204) or a Binary (bytes with a type); failures are ApiFailure and become
// {error, message}. Authentication is resolved before the handler runs, per route.
import fs from "node:fs";
import type { IncomingMessage, ServerResponse } from "node:http";
import { pipeline } from "node:stream/promises";
import { ApiFailure, forbidden, notFound, unauthorized } from "../errors.ts";
import { CORS_HEADERS, CORS_METHODS, type OriginPolicy } from "./cors.ts";

export interface Caller {
  userId: string;
  sessionId: string;
  username: string;
  isAdmin: boolean;
  /** Signed in with a temporary password: only the password change, sign-out and /me are served. */
  mustChangePassword: boolean;
}

export interface Ctx {
  req: IncomingMessage;
  res: ServerResponse;
  url: URL;
  params: Record<string, string>;
  caller: Caller | null;
}

export class Binary {
  constructor(
    readonly body: Buffer,
    readonly type: string,
    readonly headers: Record<string, string> = {},
  ) {}
}

/** "pending": any signed-in caller, also one who still has to change a temporary password. */
/** A file sent from disk as it is read, at the pace the client takes it (never whole in memory). */
export class FileReply {
  constructor(
    readonly path: string,
    readonly size: number,
    readonly type: string,
    readonly headers: Record<string, string> = {},
  ) {}
}

export type Access = "open" | "pending" | "user" | "admin";
type Handler<A extends Access> = (ctx: A extends "open" ? Ctx : Ctx & { caller: Caller }) => unknown;

interface Route {
  method: string;
  parts: string[];
  access: Access;
  handler: (ctx: Ctx) => unknown;
}

export type Authenticate = (req: IncomingMessage) => Promise<Caller | null>;

export class Router {
  private readonly routes: Route[] = [];
  /** Answers a GET or HEAD that no route takes, outside /api (the web client's files); open to all. */
  fallback: ((ctx: Ctx) => unknown) | null = null;

  constructor(
    private readonly authenticate: Authenticate,
    private readonly origins: OriginPolicy,
    private readonly log: (line: string) => void,
  ) {}

  add<A extends Access>(method: string, pattern: string, access: A, handler: Handler<A>): void {
    this.routes.push({ method, parts: pattern.split("/").slice(1), access, handler: handler as (ctx: Ctx) => unknown });
  }

  async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const origin = req.headers.origin;
    const corsOk = origin === undefined || this.origins.allows(origin);
    if (origin !== undefined && corsOk) {
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Vary", "Origin");
      // The client waits out a 429 by itself; a cross-origin page reads this header only when exposed.
      res.setHeader("Access-Control-Expose-Headers", "Retry-After");
    }
    if (req.method === "OPTIONS") {
      if (corsOk) {
        res.setHeader("Access-Control-Allow-Methods", CORS_METHODS);
        res.setHeader("Access-Control-Allow-Headers", CORS_HEADERS);
        res.setHeader("Access-Control-Max-Age", "600");
      }
      res.writeHead(corsOk ? 204 : 403).end();
      return;
    }
    let url: URL;
    try {
      url = new URL(req.url ?? "/", "http://server.invalid");
    } catch {
      return this.fail(res, new ApiFailure(400, "bad_request", "Некорректный адрес запроса"));
    }
    try {
      if (!corsOk) throw forbidden("Источник запроса не разрешён", "origin_not_allowed");
      const found = this.match(req.method ?? "GET", url.pathname);
      const method = req.method ?? "GET";
      const web = !found && this.fallback && (method === "GET" || method === "HEAD") && !url.pathname.startsWith("/api/");
      if (!found && !web) throw notFound();
      const { route, params } = found ?? { route: { method, parts: [], access: "open" as const, handler: this.fallback! }, params: {} };
      let caller: Caller | null = null;
      if (route.access !== "open") {
        caller = await this.authenticate(req);
        if (!caller) throw unauthorized();
        if (caller.mustChangePassword && route.access !== "pending") {
          throw forbidden("Сначала смените временный пароль", "must_change_password");
        }
        if (route.access === "admin" && !caller.isAdmin) throw forbidden("Доступно только администраторам");
      }
      const result = await route.handler({ req, res, url, params, caller });
      if (res.headersSent) return;
      if (result === undefined) {
        res.writeHead(204).end();
      } else if (result instanceof Binary) {
        res.writeHead(200, {
          "Content-Type": result.type,
          "Content-Length": String(result.body.length),
          "X-Content-Type-Options": "nosniff",
          ...result.headers,
        });
        res.end(req.method === "HEAD" ? undefined : result.body);
      } else if (result instanceof FileReply) {
        await this.sendFile(req, res, result);
      } else {
        const text = JSON.stringify(result);
        res.writeHead(200, { "Content-Type": "application/json; charset=utf-8", "Cache-Control": "no-store" });
        res.end(text);
      }
    } catch (err) {
      if (err instanceof ApiFailure) return this.fail(res, err);
      this.log(`request ${req.method} ${url.pathname} failed: ${err instanceof Error ? err.stack ?? err.message : String(err)}`);
      this.fail(res, new ApiFailure(500, "internal", "Внутренняя ошибка сервера"));
    }
  }

  private match(method: string, pathname: string): { route: Route; params: Record<string, string> } | null {
    const parts = pathname.split("/").slice(1);
    let pathMatched = false;
    for (const route of this.routes) {
      if (route.parts.length !== parts.length) continue;
      const params: Record<string, string> = {};
      let ok = true;
      for (let i = 0; i < parts.length && ok; i++) {
        const want = route.parts[i]!;
        const got = parts[i]!;
        if (want.startsWith(":")) {
          if (got === "") ok = false;
          else params[want.slice(1)] = got;
        } else if (want !== got) ok = false;
      }
      if (!ok) continue;
      pathMatched = true;
      if (route.method === method || (method === "HEAD" && route.method === "GET")) return { route, params };
    }
    if (pathMatched) throw new ApiFailure(405, "method_not_allowed", "Метод не поддерживается");
    return null;
  }

  private async sendFile(req: IncomingMessage, res: ServerResponse, file: FileReply): Promise<void> {
    // Opened before the status goes out, so a file that vanished is still an ordinary failure.
    const stream = fs.createReadStream(file.path);
    await new Promise<void>((resolve, reject) => stream.once("open", () => resolve()).once("error", reject));
    res.writeHead(200, {
      "Content-Type": file.type,
      "Content-Length": String(file.size),
      "X-Content-Type-Options": "nosniff",
      ...file.headers,
    });
    if (req.method === "HEAD") {
      stream.destroy();
      res.end();
      return;
    }
    // pipeline waits for the socket to take each chunk; a client that stops reading holds one
    // stream buffer, and a client that goes away destroys the stream.
    await pipeline(stream, res).catch(() => undefined);
  }

  private fail(res: ServerResponse, err: ApiFailure): void {
    if (res.headersSent) {
      res.destroy();
      return;
    }
    const req = res.req;
    // Refused before its body was read (no token, unknown path, too large…): a short rest is
    // discarded so the client reads the answer on a healthy connection; a long one is not received
    // at all, the connection is closed after the answer.
    const unread = !req.complete;
    const close = unread && !(Number(req.headers["content-length"]) <= DISCARD_LIMIT);
    res.writeHead(err.status, {
      "Content-Type": "application/json; charset=utf-8",
      "Cache-Control": "no-store",
      ...(close ? { Connection: "close" } : {}),
      ...err.headers,
    });
    if (unread) discardRest(req);
    if (close) closeGently(req);
    res.end(JSON.stringify({ error: err.code, message: err.message }));
  }
}

/** Unread request bodies up to this size are received and dropped; longer ones end the connection. */
const DISCARD_LIMIT = 16 * 1024 * 1024;

function discardRest(req: IncomingMessage): void {
  let discarded = 0;
  req.removeAllListeners("data");
  req.on("data", (chunk: Buffer) => {
    discarded += chunk.length;
    if (discarded <= DISCARD_LIMIT || req.isPaused()) return;
    // Past the cap nothing more is read, so the sender stalls; the connection ends a moment later.
    // Ending it at once would reset it, and a sender still busy writing loses the answer unread.
    req.pause();
    setTimeout(() => req.socket.destroy(), CLOSE_GRACE_MS).unref();
  });
  req.resume();
}

const CLOSE_GRACE_MS = 1000;

/**
 * Node destroys a "Connection: close" socket as soon as the answer is out; with body bytes still
 * arriving that resets the connection, and the peer may lose the answer it has not read yet. Send
 * the answer and a FIN instead, keep dropping what arrives for a moment (discardRest caps it), then
 * destroy.
 */
function closeGently(req: IncomingMessage): void {
  const socket = req.socket;
  socket.destroySoon = () => {
    socket.end();
    setTimeout(() => socket.destroy(), CLOSE_GRACE_MS).unref();
  };
}

/** Path parameters arrive percent-encoded; a malformed encoding is bad input. */
export function decodeParam(raw: string): string {
  try {
    return decodeURIComponent(raw);
  } catch {
    throw new ApiFailure(400, "bad_request", "Некорректный адрес запроса");
  }
}
