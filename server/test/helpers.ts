// Test helpers: HTTP and WebSocket clients for the running server, account factories, fixtures.
import assert from "node:assert/strict";
import http from "node:http";
import zlib from "node:zlib";
import { WebSocket } from "ws";
import { type Db, openStore } from "../src/db.ts";

export const BASE = process.env.KELVRA_TEST_URL ?? "http://127.0.0.1:8080";
export const ADMIN_PASSWORD = process.env.KELVRA_ADMIN_PASSWORD ?? "";
export const DATA_DIR = process.env.KELVRA_DATA_DIR ?? "";

/** The running server's own store (its SQLite file, or its PostgreSQL database), for a test that sets up what no request can. */
export async function withStore<T>(fn: (db: Db) => Promise<T>): Promise<T> {
  const db = await openStore(DATA_DIR, process.env.KELVRA_DATABASE_URL || null, () => undefined);
  try {
    return await fn(db);
  } finally {
    await db.close();
  }
}

export interface Reply {
  status: number;
  headers: Headers;
  json: any; // tests read arbitrary reply fields
  bytes: Buffer;
}

export interface CallOptions {
  token?: string;
  body?: unknown;
  raw?: Buffer;
  contentType?: string;
  headers?: Record<string, string>;
  /** Another server instance's address; the test stack's by default. */
  base?: string;
}

export async function call(method: string, path: string, opts: CallOptions = {}): Promise<Reply> {
  const headers: Record<string, string> = { ...opts.headers };
  if (opts.token) headers.Authorization = `Bearer ${opts.token}`;
  let body: BodyInit | undefined;
  if (opts.raw) {
    body = new Uint8Array(opts.raw);
    if (opts.contentType) headers["Content-Type"] = opts.contentType;
  } else if (opts.body !== undefined) {
    body = JSON.stringify(opts.body);
    headers["Content-Type"] = "application/json";
  }
  const res = await fetch((opts.base ?? BASE) + path, { method, headers, body });
  const bytes = Buffer.from(await res.arrayBuffer());
  let json: unknown = null;
  if ((res.headers.get("content-type") ?? "").includes("application/json")) json = JSON.parse(bytes.toString("utf8"));
  return { status: res.status, headers: res.headers, json, bytes };
}

/** Asserts the status and, for failures, the {error, message} shape with a Russian message. */
export function expectStatus(r: Reply, status: number, code?: string): Reply {
  assert.equal(r.status, status, `expected ${status}, got ${r.status}: ${r.bytes.toString("utf8").slice(0, 300)}`);
  if (status >= 400) {
    assert.equal(typeof r.json?.error, "string");
    assert.match(r.json.message, /[А-Яа-яЁё]/, "failure messages are Russian");
    if (code) assert.equal(r.json.error, code);
  }
  return r;
}

export interface Session {
  token: string;
  refresh: string;
  user: { id: string; username: string; is_admin: boolean; disabled: boolean; avatar_version: number };
  password: string;
}

export async function login(username: string, password: string, base = BASE): Promise<Session> {
  const r = expectStatus(await call("POST", "/api/auth/login", { body: { username, password }, base }), 200);
  return { token: r.json.access_token, refresh: r.json.refresh_token, user: r.json.user, password };
}

let adminSession: Promise<Session> | null = null;
export const admin = (): Promise<Session> => (adminSession ??= login("admin", ADMIN_PASSWORD));

let counter = 0;
export const uniqueName = (prefix = "u"): string =>
  `${prefix}${process.pid.toString(36)}${(Date.now() % 1e6).toString(36)}${(counter++).toString(36)}`.slice(0, 24);

export async function createInvite(ttlHours = 48, note = ""): Promise<{ id: string; code: string }> {
  const a = await admin();
  const r = expectStatus(await call("POST", "/api/admin/invites", { token: a.token, body: { ttl_hours: ttlHours, note } }), 200);
  return r.json;
}

/** A fresh member, registered with an invite. */
export async function newUser(prefix = "u"): Promise<Session> {
  const invite = await createInvite();
  const username = uniqueName(prefix);
  const password = "пароль-" + username;
  const r = expectStatus(await call("POST", "/api/auth/register", { body: { invite_code: invite.code, username, password } }), 200);
  return { token: r.json.access_token, refresh: r.json.refresh_token, user: r.json.user, password };
}

export async function newChannel(token: string, prefix = "ch"): Promise<{ id: string; name: string; created_by: string }> {
  return expectStatus(await call("POST", "/api/channels", { token, body: { name: uniqueName(prefix) } }), 200).json;
}

export interface Answer {
  status: number;
  retryAfter: string | undefined;
  json: any; // read field by field in assertions
}

/** A JSON POST sent from a chosen loopback address (the whole 127.0.0.0/8 reaches the server). */
export function postFrom(address: string, path: string, body: object, token?: string, base = BASE, headers: Record<string, string> = {}): Promise<Answer> {
  const url = new URL(base + path);
  const text = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: url.hostname,
        port: url.port,
        path: url.pathname,
        method: "POST",
        localAddress: address,
        agent: false,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text), ...(token ? { Authorization: `Bearer ${token}` } : {}), ...headers },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => {
          const raw = Buffer.concat(chunks).toString("utf8");
          resolve({ status: res.statusCode ?? 0, retryAfter: res.headers["retry-after"], json: raw ? JSON.parse(raw) : null });
        });
      },
    );
    req.on("error", reject);
    req.end(text);
  });
}

// ---- realtime ----

export type Frame = Record<string, any>; // frames are read field by field in assertions

export class Live {
  readonly frames: Frame[] = [];
  private waiters: Array<{ pred: (f: Frame) => boolean; resolve: (f: Frame) => void }> = [];
  closed: { code: number } | null = null;
  /** The upstream a reverse proxy in front named for this socket (its X-Kelvra-Upstream header), if any. */
  upstream: string | null = null;
  private closeWaiters: Array<() => void> = [];

  private constructor(readonly ws: WebSocket) {
    ws.on("message", (data) => {
      let f: Frame;
      try {
        f = JSON.parse(data.toString());
      } catch {
        return;
      }
      this.frames.push(f);
      this.waiters = this.waiters.filter((w) => (w.pred(f) ? (w.resolve(f), false) : true));
    });
    ws.on("close", (code) => {
      this.closed = { code };
      for (const w of this.closeWaiters) w();
    });
  }

  static open(base = BASE): Promise<Live> {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(base.replace(/^http/, "ws") + "/ws");
      const live = new Live(ws);
      ws.once("upgrade", (res) => {
        const upstream = res.headers["x-kelvra-upstream"];
        live.upstream = typeof upstream === "string" ? upstream : null;
      });
      ws.once("open", () => resolve(live));
      ws.once("error", reject);
    });
  }

  /** Opens, authenticates and waits for "ready". */
  static async ready(token: string, base = BASE): Promise<Live> {
    const live = await Live.open(base);
    live.send({ t: "auth", token });
    await live.next((f) => f.t === "ready");
    return live;
  }

  send(frame: object | string): void {
    this.ws.send(typeof frame === "string" ? frame : JSON.stringify(frame));
  }

  /** The first frame (already received or coming) that matches. */
  next(pred: (f: Frame) => boolean, timeoutMs = 5000): Promise<Frame> {
    const seen = this.frames.find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no matching frame within ${timeoutMs} ms; got ${JSON.stringify(this.frames.slice(-5))}`)), timeoutMs);
      this.waiters.push({ pred, resolve: (f) => (clearTimeout(timer), resolve(f)) });
    });
  }

  waitClosed(timeoutMs = 5000): Promise<{ code: number }> {
    if (this.closed) return Promise.resolve(this.closed);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("socket did not close")), timeoutMs);
      this.closeWaiters.push(() => (clearTimeout(timer), resolve(this.closed!)));
    });
  }

  close(): void {
    this.ws.close();
  }
}

// ---- fixtures ----

function chunk(type: string, data: Buffer): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(td));
  return Buffer.concat([len, td, crc]);
}

/** A real RGBA PNG of the given size, optionally padded (in an ancillary chunk) to a byte size. */
export function png(width: number, height: number, padTo = 0): Buffer {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  const raw = Buffer.alloc((width * 4 + 1) * height, 0x7f);
  for (let y = 0; y < height; y++) raw[y * (width * 4 + 1)] = 0;
  const parts = [Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw))];
  const size = parts.reduce((n, p) => n + p.length, 0) + 12;
  if (padTo > size + 12) parts.push(chunk("tEXt", Buffer.alloc(padTo - size - 12, 0x61)));
  parts.push(chunk("IEND", Buffer.alloc(0)));
  return Buffer.concat(parts);
}

/** The header of a baseline JPEG (SOI, APP0, SOF0) of the given size, then filler bytes. */
export function jpeg(width: number, height: number): Buffer {
  const app0 = Buffer.from([0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00]);
  const sof = Buffer.from([0xff, 0xc0, 0x00, 0x11, 0x08, height >> 8, height & 255, width >> 8, width & 255, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]);
  return Buffer.concat([Buffer.from([0xff, 0xd8]), app0, sof, Buffer.alloc(64, 0), Buffer.from([0xff, 0xd9])]);
}

export const webm = (size = 2048): Buffer => Buffer.concat([Buffer.from([0x1a, 0x45, 0xdf, 0xa3]), Buffer.alloc(size - 4, 0x42)]);
export const ogg = (size = 2048): Buffer => Buffer.concat([Buffer.from("OggS"), Buffer.alloc(size - 4, 0x01)]);
export const pdf = (): Buffer => Buffer.from("%PDF-1.4\n%âãÏÓ\n1 0 obj\n<<>>\nendobj\n");

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` every 100 ms until it gives a value; fails naming `what` after `timeoutMs`. */
export async function until<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, timeoutMs = 20_000): Promise<T> {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v !== undefined) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
