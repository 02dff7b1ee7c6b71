// chatStore against a scripted server: REST answers from a table, the socket driven by hand.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

const server = vi.hoisted(() => ({
  channels: [] as unknown[],
  pages: {} as Record<string, unknown[]>,
  gets: [] as string[],
  posts: [] as string[],
  hold: null as null | { path: string; release: () => void },
  failRead: false,
  failPath: null as string | null,
}));

vi.mock("../../core/api", () => ({
  accessToken: () => "tok",
  refresh: () => Promise.resolve({}),
  api: {
    get: async (path: string) => {
      server.gets.push(path);
      if (path === server.failPath) throw new Error("down");
      if (server.hold && path === server.hold.path) await new Promise<void>((r) => (server.hold!.release = r));
      if (path === "/users") return { users: [{ id: "me", username: "Я" }, { id: "u2", username: "Анна" }], online: ["me"] };
      if (path === "/channels") return server.channels;
      if (path === "/voice") return {};
      const m = /^\/channels\/([^/]+)\/messages/.exec(path);
      if (m) return server.pages[m[1]] ?? [];
      throw new Error(`unexpected GET ${path}`);
    },
    post: async (path: string) => {
      server.posts.push(path);
      if (server.failRead && path.endsWith("/read")) throw new Error("offline");
      return undefined;
    },
  },
}));

vi.mock("../../core/authSession.svelte", () => ({
  authSession: { user: { id: "me", username: "Я" }, updateUser: vi.fn(), logout: vi.fn(() => Promise.resolve()), end: vi.fn(() => Promise.resolve()) },
}));

class FakeSocket {
  static all: FakeSocket[] = [];
  readyState = 0;
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: unknown) => void) | null = null;
  sent: string[] = [];
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(d: string) {
    this.sent.push(d);
  }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  serve(frame: object) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
}

const { chatStore } = await import("../chatStore.svelte");
const { setChatUiServices } = await import("../../community/uiServices");

const ch = (id: string) => ({ id, name: id, created_by: "me", created_at: "", unread: 0, last_message_id: 0 });
const msg = (id: number, cid: string, user = "u2") => ({ id, channel_id: cid, user_id: user, username: "Анна", body: `m${id}`, kind: "text", created_at: "" });
const flush = () => new Promise((r) => setTimeout(r, 0));
const socket = () => FakeSocket.all[FakeSocket.all.length - 1];

async function startOpen(): Promise<FakeSocket> {
  await chatStore.start();
  const s = socket();
  s.readyState = 1;
  s.onopen?.({});
  s.serve({ t: "ready", online: ["me", "u2"], voice: {} });
  await flush();
  await flush();
  return s;
}

let events: string[] = [];
beforeEach(() => {
  FakeSocket.all = [];
  vi.stubGlobal("WebSocket", FakeSocket);
  vi.stubGlobal("document", { hasFocus: () => true });
  server.channels = [ch("c1"), ch("c2")];
  server.pages = { c1: [msg(1, "c1")], c2: [msg(5, "c2")] };
  server.gets = [];
  server.posts = [];
  server.hold = null;
  server.failRead = false;
  server.failPath = null;
  events = [];
  setChatUiServices({
    error: (t) => events.push(`error:${t}`),
    info: (t) => events.push(`info:${t}`),
    playCue: (n) => events.push(`cue:${n}`),
    notify: (t, b) => events.push(`notify:${t}|${b}`),
  });
});
afterEach(() => {
  chatStore.stop();
  vi.unstubAllGlobals();
});

describe("chatStore", () => {
  test("a channel opened while a resynchronisation runs stays open", async () => {
    await chatStore.start();
    expect(chatStore.currentId).toBe("c1");
    server.hold = { path: "/channels", release: () => {} };
    const s = socket();
    s.readyState = 1;
    s.onopen?.({});
    s.serve({ t: "ready", online: [], voice: {} });
    await flush();
    chatStore.selectChannel("c2");
    await flush();
    server.hold.release();
    await flush();
    await flush();
    expect(chatStore.currentId).toBe("c2");
    expect(Object.keys(chatStore.messages)).toEqual(["c2"]);
  });

  test("resync drops other channels' history and keeps the open one's", async () => {
    const s = await startOpen();
    chatStore.selectChannel("c2");
    await flush();
    expect(Object.keys(chatStore.messages).sort()).toEqual(["c1", "c2"]);
    s.serve({ t: "resync" });
    await flush();
    await flush();
    expect(Object.keys(chatStore.messages)).toEqual(["c2"]);
    expect(chatStore.hasMore.c1).toBeUndefined();
  });

  test.each([
    { name: "another channel, focused: count and cue, no notification", cid: "c2", focused: true, unread: 1, calls: ["cue:message"] },
    { name: "open channel, unfocused: count, cue and notification", cid: "c1", focused: false, unread: 1, calls: ["cue:message", "notify:Анна · c1|m9"] },
    { name: "open channel, focused: read at once", cid: "c1", focused: true, unread: 0, calls: [] },
  ])("a message in $name", async ({ cid, focused, unread, calls }) => {
    const s = await startOpen();
    vi.stubGlobal("document", { hasFocus: () => focused });
    s.serve({ t: "message", message: msg(9, cid) });
    expect(chatStore.channels.find((c) => c.id === cid)!.unread).toBe(unread);
    expect(events).toEqual(calls);
  });

  test("one's own message raises nothing", async () => {
    const s = await startOpen();
    s.serve({ t: "message", message: msg(9, "c2", "me") });
    expect(chatStore.channels[1].unread).toBe(0);
    expect(events).toEqual([]);
  });

  test("identical media reports send one frame; after a reconnect the same state is sent again", async () => {
    const s = await startOpen();
    const state = { camera: false, screen: false, muted: true, deafened: false };
    chatStore.reportMedia(state);
    chatStore.reportMedia({ ...state });
    const media = (x: FakeSocket) => x.sent.filter((f) => f.includes('"media"'));
    expect(media(s)).toHaveLength(1);
    expect(chatStore.media.me).toEqual(state);
    vi.useFakeTimers();
    s.close();
    await vi.advanceTimersByTimeAsync(1000);
    vi.useRealTimers();
    const s2 = socket();
    expect(s2).not.toBe(s);
    s2.readyState = 1;
    s2.onopen?.({});
    let pushed = 0;
    chatStore.setMediaPusher(() => {
      pushed++;
      chatStore.reportMedia(state);
    });
    s2.serve({ t: "ready", online: [], voice: {} });
    expect(pushed).toBe(1);
    expect(media(s2)).toHaveLength(1);
    chatStore.setMediaPusher(null);
  });

  test("one's own voice join asks the voice room for its state again", async () => {
    const s = await startOpen();
    let pushed = 0;
    chatStore.setMediaPusher(() => pushed++);
    s.serve({ t: "voice", channel_id: "c1", user_id: "u2", joined: true });
    expect(pushed).toBe(0);
    s.serve({ t: "voice", channel_id: "c1", user_id: "me", joined: true });
    expect(pushed).toBe(1);
    expect(chatStore.voice.c1).toEqual(["u2", "me"]);
    chatStore.setMediaPusher(null);
  });

  test("kicked signs out with the administrator's text", async () => {
    const { authSession } = await import("../../core/authSession.svelte");
    const s = await startOpen();
    s.serve({ t: "kicked" });
    expect(events).toEqual(["error:Сессия завершена администратором"]);
    expect(authSession.logout).toHaveBeenCalled();
  });

  test("stop forgets everything", async () => {
    await startOpen();
    chatStore.stop();
    expect(chatStore.channels).toEqual([]);
    expect(chatStore.messages).toEqual({});
    expect(chatStore.currentId).toBeNull();
    expect(chatStore.loaded).toBe(false);
    expect(chatStore.wsState).toBe("closed");
  });
});

test("marking read reports each last message once, and nothing without focus", async () => {
  await startOpen();
  const reads = () => server.posts.filter((p) => p.endsWith("/read"));
  const n = reads().length;
  chatStore.markRead("c1");
  chatStore.markRead("c1");
  expect(reads().length).toBe(n);
  const s = socket();
  vi.stubGlobal("document", { hasFocus: () => false });
  s.serve({ t: "message", message: msg(9, "c1") });
  chatStore.markRead("c1");
  expect(reads().length).toBe(n);
  expect(chatStore.channels[0].unread).toBe(0);
  vi.stubGlobal("document", { hasFocus: () => true });
  chatStore.markRead("c1");
  expect(reads()).toHaveLength(n + 1);
});

describe("history pages that land late", () => {
  const hold = (path: string) => (server.hold = { path, release: () => {} });

  test("a message that arrives while a channel's first page loads is kept", async () => {
    const s = await startOpen();
    const held = hold("/channels/c2/messages?limit=50");
    chatStore.selectChannel("c2");
    await flush();
    s.serve({ t: "message", message: msg(6, "c2") });
    held.release();
    await flush();
    await flush();
    expect(chatStore.messages.c2.map((m) => m.id)).toEqual([5, 6]);
  });

  test("a message that arrives while a resync reloads the open channel is kept", async () => {
    const s = await startOpen();
    const held = hold("/channels/c1/messages?limit=50");
    s.serve({ t: "resync" });
    await flush();
    await flush();
    s.serve({ t: "message", message: msg(9, "c1") });
    held.release();
    await flush();
    await flush();
    expect(chatStore.messages.c1.map((m) => m.id)).toEqual([1, 9]);
  });

  test("a page that lands after a sign-out stays out of the next session", async () => {
    await startOpen();
    const held = hold("/channels/c2/messages?limit=50");
    chatStore.selectChannel("c2");
    await flush();
    chatStore.stop();
    server.hold = null;
    await startOpen();
    held.release();
    await flush();
    await flush();
    expect(chatStore.messages.c2).toBeUndefined();
  });
});

test("a read mark that failed to reach the server is sent again", async () => {
  const s = await startOpen();
  const reads = () => server.posts.filter((p) => p.endsWith("/read"));
  server.failRead = true;
  s.serve({ t: "message", message: msg(9, "c1") });
  const n = reads().length;
  await flush();
  server.failRead = false;
  chatStore.markRead("c1");
  expect(reads()).toHaveLength(n + 1);
});

test("the first channel to appear while none is open is opened", async () => {
  server.channels = [];
  server.pages = { c7: [msg(3, "c7")] };
  const s = await startOpen();
  expect(chatStore.currentId).toBeNull();
  s.serve({ t: "channel_created", channel: ch("c7") });
  await flush();
  expect(chatStore.currentId).toBe("c7");
  expect(chatStore.messages.c7.map((m) => m.id)).toEqual([3]);
  s.serve({ t: "channel_created", channel: ch("c8") });
  expect(chatStore.currentId).toBe("c7");
});

test("a history that failed to load is reported as failed until a retry loads it", async () => {
  server.failPath = "/channels/c1/messages?limit=50";
  await chatStore.start();
  expect(chatStore.historyFailed("c1")).toBe(true);
  expect(chatStore.messages.c1).toBeUndefined();
  server.failPath = null;
  await chatStore.retryHistory("c1");
  expect(chatStore.historyFailed("c1")).toBe(false);
  expect(chatStore.messages.c1.map((m) => m.id)).toEqual([1]);
});

test("reconnecting shows once an attempt has failed, also when the socket never became ready", async () => {
  await chatStore.start();
  expect(chatStore.reconnecting).toBe(false);
  socket().close();
  expect(chatStore.reconnecting).toBe(true);
  chatStore.stop();
  expect(chatStore.reconnecting).toBe(false);
});
