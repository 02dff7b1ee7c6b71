import { afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { MemoryStorage } from "./testing/memoryStorage";
import { ApiError } from "./apiError";
import { resolveBaseUrl, realtimeUrlOf, DEFAULT_API_URL } from "./apiUrl";

describe("base URL", () => {
  test.each([
    ["missing", null, DEFAULT_API_URL],
    ["empty", "", DEFAULT_API_URL],
    ["only blanks", "   ", DEFAULT_API_URL],
    ["host:port with blanks and a slash", "  chat.example.org:8080/ ", "http://chat.example.org:8080"],
    ["https kept", "https://chat.example.org", "https://chat.example.org"],
    ["a scheme typed in capitals is written in lower case", "HTTPS://Chat.example.org//", "https://Chat.example.org"],
    ["a scheme in mixed case too", " Http://10.0.0.2:8080 ", "http://10.0.0.2:8080"],
    ["several trailing slashes", "http://10.0.0.2:8080///", "http://10.0.0.2:8080"],
    ["a path is kept", "example.org/community/", "http://example.org/community"],
  ])("%s → %s", (_n, stored, want) => {
    expect(resolveBaseUrl(stored)).toBe(want);
  });

  test.each([
    ["http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"],
    ["https://chat.example.org", "wss://chat.example.org/ws"],
    ["http://example.org/community", "ws://example.org/community/ws"],
    ["HTTPS://chat.example.org", "wss://chat.example.org/ws"],
  ])("realtime address of %s is %s", (base, want) => {
    expect(realtimeUrlOf(base)).toBe(want);
  });

  test("an address stored as HTTPS://… gives a secure realtime address", async () => {
    localStorage.setItem("kelvra.apiUrl", "HTTPS://Chat.example.org/");
    const { baseUrl, realtimeUrl } = await import("./apiUrl");
    expect([baseUrl(), realtimeUrl()]).toEqual(["https://Chat.example.org", "wss://Chat.example.org/ws"]);
  });
});

describe("errors built from a reply", () => {
  test.each([
    ["JSON body", 500, '{"error":"x","message":"y"}', "x", "y"],
    ["empty body", 500, "", "error", "Ошибка 500"],
    ["HTML body", 502, "<html>Bad gateway</html>", "error", "Ошибка 502"],
    ["only a code", 409, '{"error":"taken"}', "taken", "Ошибка 409"],
    ["fields of the wrong type", 400, '{"error":5,"message":null}', "error", "Ошибка 400"],
  ])("%s", (_n, status, body, code, message) => {
    const e = ApiError.fromReply(status, body);
    expect([e.status, e.code, e.message]).toEqual([status, code, message]);
    expect(e).toBeInstanceOf(Error);
  });
});

// A small stand-in for the community server: routes by method and path, counts calls.
interface Call { method: string; path: string; auth: string | null; body: unknown }
type Handler = (call: Call) => Response | Promise<Response>;

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json; charset=utf-8" } });
}

const user = { id: "u1", username: "alice", avatar_version: 0, is_admin: false, disabled: false };
let tokenSerial = 0;
function tokenReply(expiresIn = 900) {
  tokenSerial += 1;
  return { access_token: `access-${tokenSerial}`, expires_in: expiresIn, refresh_token: `refresh-${tokenSerial}`, user, must_change_password: false };
}

let session: MemoryStorage;
let calls: Call[];
let routes: Record<string, Handler>;
let networkDown: boolean;

// The first import compiles the session's modules, which can take seconds on a busy machine; later
// fresh imports (after vi.resetModules) reuse the compiled code.
beforeAll(() => import("./authSession.svelte"), 60_000);

async function load() {
  vi.resetModules();
  const api = await import("./api");
  const { authSession } = await import("./authSession.svelte");
  return { ...api, authSession };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2025-01-01T00:00:00Z"));
  session = new MemoryStorage();
  vi.stubGlobal("sessionStorage", session);
  vi.stubGlobal("localStorage", new MemoryStorage());
  calls = [];
  networkDown = false;
  tokenSerial = 0;
  routes = {
    "POST /api/auth/refresh": () => json(200, tokenReply()),
    "POST /api/auth/login": () => json(200, tokenReply()),
    "GET /api/things": () => json(200, { ok: true }),
  };
  vi.stubGlobal("fetch", async (url: string, init: RequestInit = {}) => {
    if (networkDown) throw new TypeError("Failed to fetch");
    const u = new URL(url);
    const headers = (init.headers ?? {}) as Record<string, string>;
    const call: Call = {
      method: init.method ?? "GET",
      path: u.pathname + u.search,
      auth: headers.Authorization ?? null,
      body: typeof init.body === "string" ? JSON.parse(init.body) : init.body,
    };
    calls.push(call);
    const handler = routes[`${call.method} ${u.pathname}`];
    return handler ? handler(call) : json(404, { error: "not_found", message: "Не найдено" });
  });
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const count = (key: string) => calls.filter((c) => `${c.method} ${c.path.split("?")[0]}` === key).length;

describe("token freshness", () => {
  test.each([
    ["20 s before expiry refreshes first", 880_000, 1, "Bearer access-2"],
    ["40 s before expiry does not", 860_000, 0, "Bearer access-1"],
    ["after expiry refreshes", 901_000, 1, "Bearer access-2"],
  ])("%s", async (_n, elapsed, refreshes, sentWith) => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    vi.setSystemTime(Date.now() + elapsed);
    await m.api.get("/things");
    expect(count("POST /api/auth/refresh")).toBe(refreshes);
    expect(calls.at(-1)?.auth).toBe(sentWith);
  });

  test("five requests started together with a stale token share exactly one refresh", async () => {
    session.setItem("kelvra.dev.refresh", "stored");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    routes["POST /api/auth/refresh"] = async () => {
      await gate;
      return json(200, tokenReply());
    };
    const m = await load();
    const all = Promise.all([1, 2, 3, 4, 5].map(() => m.api.get("/things")));
    await Promise.resolve();
    release();
    await all;
    expect(count("POST /api/auth/refresh")).toBe(1);
    expect(calls.filter((c) => c.path === "/api/things").map((c) => c.auth)).toEqual(Array(5).fill("Bearer access-1"));
    expect(session.getItem("kelvra.dev.refresh")).toBe("refresh-1");
  });

  test("a 401 on a request refreshes once and retries; a second 401 is an ordinary error", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    routes["GET /api/things"] = () => json(401, { error: "bad_token", message: "Токен недействителен" });
    const err = await m.api.get("/things").catch((e: unknown) => e);
    expect(err).toMatchObject({ status: 401, code: "bad_token", message: "Токен недействителен" });
    expect(count("POST /api/auth/refresh")).toBe(1);
    expect(count("GET /api/things")).toBe(2);
    expect(m.authSession.status).toBe("ready");
  });

  test("a refused refresh clears the stored token, signs out and reports the expired session", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    vi.setSystemTime(Date.now() + 3_600_000);
    routes["POST /api/auth/refresh"] = () => json(401, { error: "invalid_refresh" });
    await expect(m.api.get("/things")).rejects.toMatchObject({ status: 401, code: "unauthorized", message: "Сессия истекла" });
    expect(session.getItem("kelvra.dev.refresh")).toBeNull();
    expect(m.authSession.status).toBe("anon");
    expect(m.accessToken()).toBeNull();
  });

  test("a server error during a refresh keeps the stored token and the session", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    vi.setSystemTime(Date.now() + 3_600_000);
    routes["POST /api/auth/refresh"] = () => json(503, { error: "busy", message: "Сервер занят" });
    await expect(m.api.get("/things")).rejects.toMatchObject({ status: 503, message: "Сервер занят" });
    expect(session.getItem("kelvra.dev.refresh")).toBe("refresh-1");
    expect(m.authSession.status).toBe("ready");
  });

  test("an unauthenticated 401 never starts a refresh and carries the server's message", async () => {
    routes["POST /api/auth/login"] = () => json(401, { error: "invalid_credentials", message: "Неверное имя или пароль" });
    const m = await load();
    await expect(m.authSession.login("alice", "bad")).rejects.toMatchObject({ status: 401, message: "Неверное имя или пароль" });
    expect(count("POST /api/auth/refresh")).toBe(0);
    expect(m.authSession.status).toBe("loading");
  });
});

describe("reply shapes", () => {
  test.each([
    ["204 yields nothing", () => new Response(null, { status: 204 }), (v: unknown) => expect(v).toBeUndefined()],
    ["JSON yields the parsed value", () => json(200, { a: 1 }), (v: unknown) => expect(v).toEqual({ a: 1 })],
    ["image/png yields a blob", () => new Response(new Uint8Array([137, 80, 78, 71]), { headers: { "Content-Type": "image/png" } }),
      (v: unknown) => { expect(v).toBeInstanceOf(Blob); expect((v as Blob).size).toBe(4); }],
  ])("%s", async (_n, reply, check) => {
    routes["GET /api/things"] = reply;
    const m = await load();
    await m.authSession.login("alice", "pw");
    check(await m.api.get("/things"));
  });

  test("post without a body sends {} and raw bodies keep their type", async () => {
    routes["POST /api/things"] = () => json(200, {});
    routes["PUT /api/me/avatar"] = () => json(200, user);
    const m = await load();
    await m.authSession.login("alice", "pw");
    await m.api.post("/things");
    const png = new Blob([new Uint8Array([1, 2])], { type: "image/png" });
    await m.request("PUT", "/api/me/avatar", undefined, { raw: png, contentType: "image/png" });
    expect(calls.find((c) => c.path === "/api/things")?.body).toEqual({});
    expect(calls.find((c) => c.path === "/api/me/avatar")?.body).toBe(png);
  });

  test("an unreachable server fails every call with the network error", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    networkDown = true;
    await expect(m.api.get("/things")).rejects.toMatchObject({ status: 0, code: "network", message: "Нет связи с сервером" });
  });
});

describe("session", () => {
  test.each([
    ["no stored token", null, () => json(200, tokenReply()), "anon", false],
    ["a valid stored token", "stored", () => json(200, tokenReply()), "ready", false],
    ["a temporary password", "stored", () => json(200, { ...tokenReply(), must_change_password: true }), "must_change", false],
    ["a refused token", "stored", () => json(401, {}), "anon", false],
    ["a server error", "stored", () => json(500, {}), "anon", false],
    ["an unreachable server", "stored", "down", "anon", true],
  ] as const)("bootstrap with %s", async (_n, stored, refreshReply, status, offline) => {
    // An unreachable server leaves a retry behind: on fake timers it goes with the test instead of
    // refreshing, seconds later, against a later test's server and storage.
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
    if (stored) session.setItem("kelvra.dev.refresh", stored);
    if (refreshReply === "down") networkDown = true;
    else routes["POST /api/auth/refresh"] = refreshReply;
    const m = await load();
    await m.authSession.bootstrap();
    expect(m.authSession.status).toBe(status);
    expect(m.authSession.offline).toBe(offline);
    if (status === "anon" && stored && refreshReply !== "down") {
      // a server error keeps the token for the next start, a refusal clears it
      const kept = session.getItem("kelvra.dev.refresh");
      expect(kept === null).toBe(_n === "a refused token");
    }
  });

  test("a start without a network keeps the token and signs in once the server answers", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
    session.setItem("kelvra.dev.refresh", "stored");
    networkDown = true;
    const m = await load();
    await m.authSession.bootstrap();
    expect([m.authSession.status, m.authSession.offline]).toEqual(["anon", true]);
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000);
    expect(session.getItem("kelvra.dev.refresh")).toBe("stored");
    expect(m.authSession.status).toBe("anon");
    networkDown = false;
    await vi.advanceTimersByTimeAsync(8000);
    expect([m.authSession.status, m.authSession.offline]).toEqual(["ready", false]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count("POST /api/auth/refresh")).toBe(1);
  });

  test("the browser's online event retries at once", async () => {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
    const listeners: Record<string, () => void> = {};
    vi.stubGlobal("addEventListener", (type: string, fn: () => void) => (listeners[type] = fn));
    vi.stubGlobal("removeEventListener", (type: string) => delete listeners[type]);
    session.setItem("kelvra.dev.refresh", "stored");
    networkDown = true;
    const m = await load();
    await m.authSession.bootstrap();
    networkDown = false;
    listeners.online();
    await vi.advanceTimersByTimeAsync(0);
    expect(m.authSession.status).toBe("ready");
    expect(listeners.online).toBeUndefined();
  });

  const oldPair = () => ({ ...tokenReply(), access_token: "access-old", refresh_token: "refresh-old" });
  /** A 200 whose headers come at once and whose body only once the gate opens. */
  const bodyAfter = (gate: Promise<void>, body: unknown) =>
    new Response(
      new ReadableStream({
        async start(c) {
          await gate;
          c.enqueue(new TextEncoder().encode(JSON.stringify(body)));
          c.close();
        },
      }),
      { status: 200, headers: { "Content-Type": "application/json" } },
    );
  test.each([
    ["accepted", async (gate: Promise<void>) => (await gate, json(200, oldPair()))],
    ["accepted, its body still on the way,", async (gate: Promise<void>) => bodyAfter(gate, oldPair())],
    ["refused", async (gate: Promise<void>) => (await gate, json(401, { error: "invalid_refresh" }))],
  ] as const)("a start-up refresh %s after another person signed in leaves the new session alone", async (_n, answer) => {
    session.setItem("kelvra.dev.refresh", "stored");
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    routes["POST /api/auth/refresh"] = () => answer(gate);
    const bob = { ...user, id: "u2", username: "bob" };
    routes["POST /api/auth/login"] = () => json(200, { ...tokenReply(), access_token: "access-bob", refresh_token: "refresh-bob", user: bob });
    const m = await load();
    const starting = m.authSession.bootstrap();
    await vi.waitFor(() => expect(count("POST /api/auth/refresh")).toBe(1));
    await m.authSession.login("bob", "pw");
    release();
    await starting;
    expect([m.authSession.status, m.authSession.user?.username]).toEqual(["ready", "bob"]);
    expect(m.accessToken()).toBe("access-bob");
    expect(session.getItem("kelvra.dev.refresh")).toBe("refresh-bob");
    await m.api.get("/things");
    expect(calls.at(-1)?.auth).toBe("Bearer access-bob");
  });

  test("the server ending the session clears the token and says why", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    await m.authSession.end("Сессия завершена. Войдите снова.");
    expect(session.getItem("kelvra.dev.refresh")).toBeNull();
    expect([m.authSession.status, m.authSession.notice]).toEqual(["anon", "Сессия завершена. Войдите снова."]);
    await m.authSession.login("alice", "pw");
    expect(m.authSession.notice).toBe("");
  });

  test("signing out while the server is unreachable still clears the token and returns to sign-in", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    networkDown = true;
    await m.authSession.logout();
    expect(session.getItem("kelvra.dev.refresh")).toBeNull();
    expect(m.authSession.status).toBe("anon");
    expect(m.authSession.user).toBeNull();
  });

  test.each([
    ["the token stays and the server is unreachable", true, "down", ["error: Не удалось удалить сохранённый вход: при следующем запуске вы снова войдёте в аккаунт"]],
    ["the token stays but the server ended the session", true, 204, []],
    ["the token is removed", false, "down", []],
  ] as const)("sign-out when %s", async (_n, storeFails, logoutReply, said) => {
    const m = await load();
    const { toasts } = await import("./toasts.svelte");
    await m.authSession.login("alice", "pw");
    if (logoutReply === "down") networkDown = true;
    else routes["POST /api/auth/logout"] = () => new Response(null, { status: logoutReply });
    session.failWrites = storeFails;
    await m.authSession.logout();
    expect([m.authSession.status, m.authSession.user]).toEqual(["anon", null]);
    expect(toasts.list.map((t) => `${t.kind}: ${t.text}`)).toEqual(said);
  });

  test("sign-out sends the stored refresh token unauthenticated", async () => {
    routes["POST /api/auth/logout"] = () => new Response(null, { status: 204 });
    const m = await load();
    await m.authSession.login("alice", "pw");
    await m.authSession.logout();
    expect(calls.at(-1)).toMatchObject({ path: "/api/auth/logout", auth: null, body: { refresh_token: "refresh-1" } });
  });

  test("updateUser replaces only the same person's record", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    m.authSession.updateUser({ ...user, id: "other", username: "mallory" });
    expect(m.authSession.user?.username).toBe("alice");
    m.authSession.updateUser({ ...user, avatar_version: 3 });
    expect(m.authSession.user?.avatar_version).toBe(3);
  });
});

describe("avatars", () => {
  test.each([
    ["version above 0 asks with ?v=", 4, "/api/users/u%2F1/avatar?v=4"],
    ["version 0 asks without a query", 0, "/api/users/u%2F1/avatar"],
  ])("%s", async (_n, version, path) => {
    routes["GET /api/users/u%2F1/avatar"] = () => new Response(new Uint8Array([1]), { headers: { "Content-Type": "image/png" } });
    const m = await load();
    await m.authSession.login("alice", "pw");
    expect(await m.fetchAvatar("u/1", version)).toBeInstanceOf(Blob);
    expect(calls.at(-1)?.path).toBe(path);
  });

  test("a 404 gives the letter avatar and is not asked again for that version", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    const { avatarCache } = await import("./avatarCache.svelte");
    const who = { id: "u1", avatar_version: 2 };
    expect(avatarCache.urlFor(who)).toBeNull();
    expect(avatarCache.urlFor(who)).toBeNull();
    await vi.waitFor(() => expect(count("GET /api/users/u1/avatar")).toBe(1));
    await new Promise((r) => setTimeout(r, 0));
    expect(avatarCache.urlFor(who)).toBeNull();
    expect(count("GET /api/users/u1/avatar")).toBe(1);
    expect(avatarCache.urlFor({ id: "u1", avatar_version: 0 })).toBeNull();
    expect(count("GET /api/users/u1/avatar")).toBe(1);
  });

  test("a failed avatar fetch is forgotten so the next redraw tries again", async () => {
    const m = await load();
    await m.authSession.login("alice", "pw");
    const { avatarCache } = await import("./avatarCache.svelte");
    routes["GET /api/users/u1/avatar"] = () => json(500, {});
    avatarCache.urlFor({ id: "u1", avatar_version: 1 });
    await vi.waitFor(() => expect(count("GET /api/users/u1/avatar")).toBe(1));
    await new Promise((r) => setTimeout(r, 0));
    routes["GET /api/users/u1/avatar"] = () => new Response(new Uint8Array([1]), { headers: { "Content-Type": "image/png" } });
    avatarCache.urlFor({ id: "u1", avatar_version: 1 });
    await vi.waitFor(() => expect(count("GET /api/users/u1/avatar")).toBe(2));
  });
});
