import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { backoffDelay, RealtimeConnection, type SocketLike, type WsState } from "./realtime";
import { parseServerFrame } from "./realtimeFrames";
import type { ServerFrame } from "./realtimeFrames";

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onclose: ((ev: { code?: number }) => void) | null = null;
  sent: string[] = [];
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(data);
  }
  close(code?: number) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code });
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) });
  }
}

function setup(token: string | null = "tok") {
  const sockets: FakeSocket[] = [];
  const frames: ServerFrame[] = [];
  const states: WsState[] = [];
  const refresh = vi.fn((): Promise<unknown> => Promise.resolve({ access_token: "new" }));
  const ended = vi.fn();
  const conn = new RealtimeConnection({
    url: () => "ws://127.0.0.1:8080/ws",
    accessToken: () => token,
    refresh,
    onFrame: (f) => frames.push(f),
    onState: (s) => states.push(s),
    onSessionEnded: ended,
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
  });
  return { conn, sockets, frames, states, refresh, ended, last: () => sockets[sockets.length - 1] };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("back-off", () => {
  test.each([
    [0, 1000],
    [1, 2000],
    [2, 4000],
    [3, 8000],
    [4, 15000],
    [10, 15000],
  ])("retry %i waits %i ms", (retry, ms) => {
    expect(backoffDelay(retry)).toBe(ms);
  });

  test("five failed attempts wait 1, 2, 4, 8, 15 s; after ready the next failure waits 1 s", async () => {
    const t = setup();
    t.conn.start();
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      t.last().close();
      const before = t.sockets.length;
      let waited = 0;
      while (t.sockets.length === before) {
        await vi.advanceTimersByTimeAsync(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 15000]);
    t.last().open();
    t.last().receive({ t: "ready", online: [], voice: {} });
    expect(t.conn.state).toBe("open");
    t.last().close();
    const before = t.sockets.length;
    await vi.advanceTimersByTimeAsync(999);
    expect(t.sockets.length).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.sockets.length).toBe(before + 1);
    expect(t.refresh).toHaveBeenCalledTimes(6);
  });
});

describe("life cycle", () => {
  test("authenticates, opens on ready, pings every 20 s with the exact text", async () => {
    const t = setup();
    t.conn.start();
    expect(t.states).toEqual(["connecting"]);
    t.last().open();
    expect(t.last().sent).toEqual(['{"t":"auth","token":"tok"}']);
    await vi.advanceTimersByTimeAsync(40_000);
    expect(t.last().sent).toHaveLength(1);
    t.last().receive({ t: "ready", online: ["a"], voice: {} });
    expect(t.states).toEqual(["connecting", "open"]);
    expect(t.frames.map((f) => f.t)).toEqual(["ready"]);
    await vi.advanceTimersByTimeAsync(40_000);
    expect(t.last().sent.slice(1)).toEqual(['{"t":"ping"}', '{"t":"ping"}']);
  });

  test("without an access token the socket closes and the back-off continues", async () => {
    const t = setup(null);
    t.conn.start();
    t.last().open();
    expect(t.last().sent).toEqual([]);
    expect(t.conn.state).toBe("closed");
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.sockets).toHaveLength(2);
  });

  test("frames that are not JSON or of unknown type are dropped and the socket stays", () => {
    const t = setup();
    t.conn.start();
    t.last().open();
    t.last().receive({ t: "ready", online: [], voice: {} });
    t.last().receive("not json{");
    t.last().receive({ t: "mystery" });
    t.last().receive([1, 2]);
    t.last().receive({ t: "presence", user_id: "a", online: true });
    expect(t.frames.map((f) => f.t)).toEqual(["ready", "presence"]);
    expect(t.conn.state).toBe("open");
    expect(t.sockets).toHaveLength(1);
  });

  test("auth_failed refreshes the token, then closes, then reconnects", async () => {
    const t = setup();
    t.conn.start();
    t.last().open();
    t.last().receive({ t: "auth_failed" });
    expect(t.refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.sockets[0].readyState).toBe(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.refresh).toHaveBeenCalledTimes(2);
    expect(t.sockets).toHaveLength(2);
  });

  test("a refresh failure does not stop the reconnect", async () => {
    const t = setup();
    t.refresh.mockImplementation(() => Promise.reject(new Error("down")));
    t.conn.start();
    t.last().close();
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.sockets).toHaveLength(2);
  });

  test("stop ends the cycle from any state and ignores late closes", async () => {
    const t = setup();
    t.conn.start();
    t.last().open();
    t.last().receive({ t: "ready", online: [], voice: {} });
    const s = t.last();
    const lateClose = s.onclose;
    t.conn.stop();
    expect(t.conn.state).toBe("closed");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.sockets).toHaveLength(1);
    expect(s.sent).toEqual(['{"t":"auth","token":"tok"}']);
    // The old socket's close arriving late, in the next cycle, must not touch the new socket.
    t.conn.start();
    t.last().open();
    t.last().receive({ t: "ready", online: [], voice: {} });
    lateClose?.({});
    expect(t.conn.state).toBe("open");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.sockets).toHaveLength(2);
  });

  test("a stop while a reconnect waits for its refresh prevents that reconnect", async () => {
    const t = setup();
    let release: () => void = () => {};
    t.refresh.mockImplementation(() => new Promise((r) => (release = () => r({}))));
    t.conn.start();
    t.last().close();
    await vi.advanceTimersByTimeAsync(1000);
    t.conn.stop();
    t.conn.start();
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.sockets).toHaveLength(2);
  });

  test("send only while open", () => {
    const t = setup();
    t.conn.start();
    expect(t.conn.send({ t: "ping" })).toBe(false);
    t.last().open();
    expect(t.conn.send({ t: "media", camera: false, screen: false, muted: true, deafened: false })).toBe(true);
  });
});

describe("a session ended elsewhere", () => {
  test("a close with 4001 whose refresh is refused signs out at once and stops reconnecting", async () => {
    const t = setup();
    t.conn.start();
    t.last().open();
    t.last().receive({ t: "ready", online: [], voice: {} });
    t.refresh.mockImplementation(() => Promise.resolve(null));
    t.last().close(4001);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.ended).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(t.sockets).toHaveLength(1);
    expect(t.refresh).toHaveBeenCalledTimes(1);
    expect(t.conn.state).toBe("closed");
  });

  test("a close with 4001 after a stale token reconnects with the fresh one", async () => {
    const t = setup();
    t.conn.start();
    t.last().open();
    t.last().close(4001);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.ended).not.toHaveBeenCalled();
    expect(t.sockets).toHaveLength(2);
  });

  test("a reconnect whose refresh is refused signs out instead of retrying for ever", async () => {
    const t = setup();
    t.conn.start();
    t.refresh.mockImplementation(() => Promise.resolve(null));
    t.last().close(1006);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.ended).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(t.sockets).toHaveLength(1);
  });
});

test("frame parsing", () => {
  expect(parseServerFrame('{"t":"kicked"}')).toEqual({ t: "kicked" });
  expect(parseServerFrame('{"t":5}')).toBeNull();
  expect(parseServerFrame("null")).toBeNull();
  expect(parseServerFrame(new ArrayBuffer(2))).toBeNull();
});
