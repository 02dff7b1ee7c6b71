import { afterEach, describe, expect, test, vi } from "vitest";

const encoder = new TextEncoder();
const bytesOf = (text: string): ArrayBuffer => encoder.encode(text).slice().buffer;

describe("answers", async () => {
  const { decodeAnswer, decodeChannelReply, toArrayBuffer } = await import("./host");

  test.each<[string, unknown, unknown]>([
    ["JSON null", "jnull", { ok: true, value: null }],
    ["JSON object", 'j{"id":1,"name":"Экран 1"}', { ok: true, value: { id: 1, name: "Экран 1" } }],
    ["error text", "eОкно не найдено", { ok: false, error: "Окно не найдено" }],
    ["error code", "eSOURCE_CLOSED", { ok: false, error: "SOURCE_CLOSED" }],
    ["broken JSON", "j{", { ok: false, error: "Неверный ответ программы: {" }],
    ["empty reply", "", { ok: false, error: "Неверный ответ программы" }],
    ["unknown kind", "x1", { ok: false, error: "Неверный ответ программы" }],
    ["not a string", 42, { ok: false, error: "Неверный ответ программы" }],
  ])("channel reply: %s", (_name, reply, expected) => {
    expect(decodeChannelReply(reply)).toEqual(expected);
  });

  test("channel reply: bytes, one character per byte, all 256 values", () => {
    const all = Array.from({ length: 256 }, (_, i) => i);
    const settled = decodeChannelReply<ArrayBuffer>("b" + String.fromCharCode(...all));
    expect(settled.ok && [...new Uint8Array(settled.value)]).toEqual(all);
  });

  test.each([
    ["application/json", "null", { ok: true, value: null }],
    ["application/json", '{"a":[1,2]}', { ok: true, value: { a: [1, 2] } }],
    ["application/json", '"привет"', { ok: true, value: "привет" }],
    ["text/x-kelvra-error", "Захват экрана не запущен", { ok: false, error: "Захват экрана не запущен" }],
    ["text/x-kelvra-error; charset=utf-8", "SOURCE_CLOSED", { ok: false, error: "SOURCE_CLOSED" }],
    ["application/json", "{broken", { ok: false, error: "Неверный ответ программы: {broken" }],
  ])("%s %s", (type, body, expected) => {
    expect(decodeAnswer(type, bytesOf(body))).toEqual(expected);
  });

  test("a byte answer stays raw", () => {
    const raw = new Uint8Array([1, 0, 0, 0, 255]).buffer;
    const settled = decodeAnswer<ArrayBuffer>("application/octet-stream", raw);
    expect(settled.ok && settled.value).toBe(raw);
  });

  test.each<[string, unknown, number[] | null]>([
    ["ArrayBuffer", new Uint8Array([7, 8]).buffer, [7, 8]],
    ["typed array view", new Uint8Array([0, 1, 2, 3]).subarray(1, 3), [1, 2]],
    ["array of numbers", [4, 0, 0, 0], [4, 0, 0, 0]],
    ["empty array", [], []],
    ["number above 255", [256], null],
    ["negative number", [-1], null],
    ["fraction", [1.5], null],
    ["string inside", ["1"], null],
    ["not bytes at all", { length: 2 }, null],
    ["null", null, null],
  ])("toArrayBuffer: %s", (_name, input, expected) => {
    const out = toArrayBuffer(input);
    expect(out === null ? null : [...new Uint8Array(out)]).toEqual(expected);
  });
});

describe("outside the host", () => {
  test("reports no host and rejects every call with a clear message", async () => {
    vi.resetModules();
    const host = await import("./host");
    expect(host.isHost).toBe(false);
    await expect(host.invoke("session_load")).rejects.toBe("Нет связи с программой: session_load");
    const unlisten = await host.listen("x", () => {});
    expect(() => unlisten()).not.toThrow();
  });
});

// A stand-in for the host's end of the bridge: records requests, answers from a table.
interface Sent {
  method: string;
  url: string;
  args: unknown;
}
function installFakeHost(
  answer: (command: string, args: Record<string, unknown>) => [string, ArrayBuffer],
  channelReply?: (command: string, args: Record<string, unknown>) => string,
) {
  const sent: Sent[] = [];
  class FakeXhr {
    responseType = "";
    response: unknown = null;
    private type = "";
    private method = "";
    private url = "";
    private headers = new Map<string, string>();
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    onabort: (() => void) | null = null;
    open(method: string, url: string) {
      this.method = method;
      this.url = url;
    }
    setRequestHeader(name: string, value: string) {
      this.headers.set(name, value);
    }
    getResponseHeader(name: string) {
      return name.toLowerCase() === "content-type" ? this.type : null;
    }
    send() {
      const args = JSON.parse(decodeURIComponent(this.headers.get("Kelvra-Args") ?? "")) as Record<string, unknown>;
      const command = decodeURIComponent(this.url.slice("/.kelvra/ipc/".length));
      sent.push({ method: this.method, url: this.url, args });
      const [type, body] = answer(command, args);
      this.type = type;
      this.response = body;
      queueMicrotask(() => this.onload?.());
    }
  }
  let channel: { call(c: string, a: string, done: (r: string) => void): void } | null | undefined;
  const waiting: ((c: typeof channel) => void)[] = [];
  const channelCalls: string[] = [];
  const connectChannel = (up: boolean) => {
    channel = up && channelReply
      ? { call: (c, a, done) => { channelCalls.push(c); queueMicrotask(() => done(channelReply(c, JSON.parse(a) as Record<string, unknown>))); } }
      : null;
    for (const cb of waiting.splice(0)) cb(channel);
  };
  if (!channelReply) channel = null;
  const bridge = {
    channel: () => channel,
    whenChannel: (cb: (c: typeof channel) => void) => (channel !== undefined ? cb(channel) : waiting.push(cb)),
    ipc: "/.kelvra/ipc/",
    onEvent: null as ((event: string, payload: unknown) => void) | null,
    queued: [] as [string, unknown][],
    deliver(event: string, payload: unknown) {
      if (bridge.onEvent) bridge.onEvent(event, payload);
      else bridge.queued.push([event, payload]);
    },
    drain() {
      for (const [e, p] of bridge.queued.splice(0)) bridge.deliver(e, p);
    },
  };
  vi.stubGlobal("XMLHttpRequest", FakeXhr);
  vi.stubGlobal("__KELVRA_BRIDGE__", bridge);
  return { sent, bridge, channelCalls, connectChannel };
}

describe("inside the host", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  test("calls go to the IPC path with the arguments as JSON and settle by content type", async () => {
    let nextId = 1;
    const { sent } = installFakeHost((command, args) => {
      if (command === "screen_frame") return ["application/octet-stream", new Uint8Array([9, 0, 0, 0]).buffer];
      if (command === "stop_screen") return ["text/x-kelvra-error", bytesOf("Захват экрана не запущен")];
      if (command === "event:listen") return ["application/json", bytesOf(String(nextId++))];
      return ["application/json", bytesOf(JSON.stringify(args))];
    });
    vi.resetModules();
    const host = await import("./host");
    expect(host.isHost).toBe(true);

    await expect(host.invoke("set_close_to_tray", { enabled: false })).resolves.toEqual({ enabled: false });
    const frame = await host.invoke<ArrayBuffer>("screen_frame", { id: 1, since: 0 });
    expect([...new Uint8Array(frame)]).toEqual([9, 0, 0, 0]);
    await expect(host.invoke("stop_screen", { id: 1 })).rejects.toBe("Захват экрана не запущен");
    await host.invoke("window:set_title", { title: "Вы · экран & звук/100%" });

    expect(sent.map((s) => [s.method, s.url])).toEqual([
      ["POST", "/.kelvra/ipc/set_close_to_tray"],
      ["POST", "/.kelvra/ipc/screen_frame"],
      ["POST", "/.kelvra/ipc/stop_screen"],
      ["POST", "/.kelvra/ipc/window%3Aset_title"],
    ]);
    expect(sent[3]!.args).toEqual({ title: "Вы · экран & звук/100%" });
  });

  test("calls wait for the page's channel, then use it; without one they go over HTTP", async () => {
    const { sent, channelCalls, connectChannel } = installFakeHost(
      (command) => ["application/json", bytesOf(JSON.stringify(`http:${command}`))],
      (command, args) => (command === "screen_audio_chunk" ? "b\u0001\u0000\u00ff" : command === "bad" ? "enope" : "j" + JSON.stringify(args)),
    );
    vi.resetModules();
    const host = await import("./host");
    const early = host.invoke("set_close_to_tray", { enabled: true }); // channel still connecting
    await Promise.resolve();
    expect(channelCalls).toEqual([]);
    connectChannel(true);
    await expect(early).resolves.toEqual({ enabled: true });
    const chunk = await host.invoke<ArrayBuffer>("screen_audio_chunk", { sourceId: 1, since: 0 });
    expect([...new Uint8Array(chunk)]).toEqual([1, 0, 255]);
    await expect(host.invoke("bad")).rejects.toBe("nope");
    // Video frames, the large byte answers, go over HTTP even with a channel.
    await host.invoke("screen_frame", { id: 1, since: 0 });
    expect(channelCalls).toEqual(["set_close_to_tray", "screen_audio_chunk", "bad"]);
    expect(sent.map((s) => s.url)).toEqual(["/.kelvra/ipc/screen_frame"]);
  });

  test("a page whose channel did not come up calls over HTTP", async () => {
    const { sent, connectChannel } = installFakeHost(
      (command) => ["application/json", bytesOf(JSON.stringify(`http:${command}`))],
      () => "jnull",
    );
    vi.resetModules();
    const host = await import("./host");
    const call = host.invoke("session_load");
    connectChannel(false);
    await expect(call).resolves.toBe("http:session_load");
    expect(sent.map((s) => s.url)).toEqual(["/.kelvra/ipc/session_load"]);
  });

  test("events fan out to every handler; the host is told once per event and forgets it after the last", async () => {
    let nextId = 41;
    const { sent, bridge } = installFakeHost((command) =>
      command === "event:listen" ? ["application/json", bytesOf(String(nextId++))] : ["application/json", bytesOf("null")],
    );
    bridge.deliver("early", 0); // before the UI module is loaded: kept until it is
    vi.resetModules();
    const host = await import("./host");

    const got: string[] = [];
    const offA = await host.listen<number>("updater://progress", (n) => got.push(`a${n}`));
    const offB = await host.listen<number>("updater://progress", (n) => got.push(`b${n}`));
    bridge.deliver("updater://progress", 1);
    bridge.deliver("other", 2);
    offA();
    offA();
    bridge.deliver("updater://progress", 3);
    offB();
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
    bridge.deliver("updater://progress", 4);

    expect(got).toEqual(["a1", "b1", "b3"]);
    expect(sent.map((s) => [s.url, s.args])).toEqual([
      ["/.kelvra/ipc/event%3Alisten", { event: "updater://progress" }],
      ["/.kelvra/ipc/event%3Aunlisten", { id: 41 }],
    ]);
  });
});
