// A small router: method + path pattern ("/api/channels/:id") → handler. Handlers return a JSON
// value (200), undefined (204) or a Binary (bytes with a type); failures are ApiFailure and become
// {error, message}. Authentication is resolved before the handler runs, per route.
import type { IncomingMessage, ServerResponse } from "node:http";
import { ApiFailure, forbidden, notFound, unauthorized } from "../errors.ts";
import { CORS_HEADERS, CORS_METHODS, type OriginPolicy } from "./cors.ts";

export interface Caller {
  userId: string;
  sessionId: string;
  username: string;
  isAdmin: boolean;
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

export type Access = "open" | "user" | "admin";
type Handler<A extends Access> = (ctx: A extends "open" ? Ctx : Ctx & { caller: Caller }) => unknown;

interface Route {
  method: string;
  parts: string[];
  access: Access;
  handler: (ctx: Ctx) => unknown;
}

export type Authenticate = (req: IncomingMessage) => Caller | null;

export class Router {
  private readonly routes: Route[] = [];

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
      if (!found) throw notFound();
      const { route, params } = found;
      let caller: Caller | null = null;
      if (route.access !== "open") {
        caller = this.authenticate(req);
        if (!caller) throw unauthorized();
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

  private fail(res: ServerResponse, err: ApiFailure): void {
    if (res.headersSent) {
      res.destroy();
      return;
    }
    res.writeHead(err.status, { "Content-Type": "application/json; charset=utf-8", "Cache-Control": "no-store", ...err.headers });
    res.end(JSON.stringify({ error: err.code, message: err.message }));
  }
}

/** Path parameters arrive percent-encoded; a malformed encoding is bad input. */
export function decodeParam(raw: string): string {
  try {
    return decodeURIComponent(raw);
  } catch {
    throw new ApiFailure(400, "bad_request", "Некорректный адрес запроса");
  }
}
