import { beforeEach, describe, expect, test, vi } from "vitest";
import { helloDecision, iceDecision, type MainNegotiation } from "./decisions";
import { OPEN_FAILED, PopoutManager, type PopoutSource } from "./popoutManager.svelte";
import { popoutLabel, type RelayMessage } from "./relay";
import { FakeChannel, FakePeer, fakePeer, FakeShell, fakeTrack, lastPeer } from "./testing";

describe("hello decision", () => {
  const base: MainNegotiation = { helloGen: 3, negotiating: null, answered: true, connection: "connected", hasLocalDescription: true };
  test.each([
    ["same generation, answered", {}, 3, "ignore"],
    ["same generation, offer not answered", { answered: false }, 3, "resend"],
    ["newer generation", {}, 4, "negotiate"],
    ["older generation", {}, 2, "negotiate"],
    ["no connection", { connection: null }, 3, "negotiate"],
    ["failed connection", { connection: "failed" }, 3, "negotiate"],
    ["disconnected connection", { connection: "disconnected" }, 3, "negotiate"],
    ["closed connection", { connection: "closed" }, 3, "negotiate"],
    ["connecting is alive", { connection: "connecting", answered: false }, 3, "resend"],
    ["no local description", { hasLocalDescription: false }, 3, "negotiate"],
    ["second hello of the generation being negotiated", { negotiating: 4 }, 4, "ignore"],
    ["hello of another generation while negotiating", { negotiating: 4 }, 5, "negotiate"],
    ["the first hello (nothing yet)", { helloGen: 0, connection: null, hasLocalDescription: false, answered: false }, 1, "negotiate"],
  ] as const)("%s → %s", (_name, change, gen, want) => {
    expect(helloDecision({ ...base, ...change }, gen)).toBe(want);
  });
});

describe("ice decision", () => {
  test.each([
    ["other generation", { gen: 2, hasConnection: true, hasRemoteDescription: true, queueWithoutConnection: true }, 1, "drop"],
    ["main side without a connection", { gen: 1, hasConnection: false, hasRemoteDescription: false, queueWithoutConnection: false }, 1, "drop"],
    ["pop-out side without a connection", { gen: 1, hasConnection: false, hasRemoteDescription: false, queueWithoutConnection: true }, 1, "queue"],
    ["before the remote description", { gen: 1, hasConnection: true, hasRemoteDescription: false, queueWithoutConnection: false }, 1, "queue"],
    ["current", { gen: 1, hasConnection: true, hasRemoteDescription: true, queueWithoutConnection: false }, 1, "add"],
  ] as const)("%s → %s", (_name, state, gen, want) => {
    expect(iceDecision(state, gen)).toBe(want);
  });
});

describe("PopoutManager", () => {
  let shell: FakeShell;
  let channel: FakeChannel;
  let entries: Map<string, PopoutSource>;
  let errors: string[];
  let stored: [string, number, string][];
  let volumes: Record<string, number>;
  let tick: () => void;
  let poppedOut: boolean[];
  let m: PopoutManager;

  const screen = (over: Partial<PopoutSource> = {}): PopoutSource => ({
    key: "TR_screen1",
    identity: "u2",
    name: "Иван",
    label: "Экран 1",
    local: false,
    monitorId: 7,
    track: { mediaStreamTrack: fakeTrack("t1") },
    ...over,
  });
  const camera: PopoutSource = { key: "u3:camera", identity: "u3", name: "Пётр", label: "", local: false, track: { mediaStreamTrack: fakeTrack("c1") } };

  function make(inHost = true, every: (ms: number, fn: () => void) => void = (_ms, fn) => (tick = fn)): PopoutManager {
    return new PopoutManager({
      inHost,
      shell,
      openChannel: channel.open,
      createPeer: fakePeer,
      newStream: () => ({}) as MediaStream,
      findEntry: (key) => entries.get(key) ?? null,
      streamVolume: (identity, trackName) => volumes[`${identity}|${trackName}`] ?? 1,
      setStreamVolume: (identity, value, trackName) => stored.push([identity, value, trackName]),
      error: (text) => errors.push(text),
      every,
      poppedOut: (any) => poppedOut.push(any),
    });
  }

  async function send(message: RelayMessage): Promise<void> {
    channel.deliver(message);
    await m.settled();
  }
  async function runTick(): Promise<void> {
    tick();
    await m.settled();
  }

  beforeEach(() => {
    FakePeer.made = [];
    shell = new FakeShell();
    channel = new FakeChannel();
    entries = new Map([
      ["TR_screen1", screen()],
      ["u3:camera", camera],
    ]);
    errors = [];
    stored = [];
    volumes = { "u2|screen-audio:7": 0.4 };
    tick = () => {};
    poppedOut = [];
    m = make();
  });

  test("detach opens a window for the key and marks it open", async () => {
    await m.detach(screen());
    expect(shell.created).toEqual([{ label: popoutLabel("TR_screen1"), url: "index.html?popout=TR_screen1", title: "Иван · Экран 1" }]);
    expect(m.isDetached("TR_screen1")).toBe(true);
    expect(m.open).toEqual({ TR_screen1: true });
  });

  test("the room is told while any stream is popped out, until the last one is back", async () => {
    await m.detach(screen());
    await m.detach(camera);
    m.restore("TR_screen1");
    expect(poppedOut.at(-1)).toBe(true);
    m.restore("u3:camera");
    expect(poppedOut.at(-1)).toBe(false);
  });

  test("a pop-out that fails to open leaves the room told that none is open", async () => {
    shell.failCreate = true;
    await m.detach(screen());
    expect(poppedOut).toEqual([true, false]);
  });

  test("outside the host nothing opens", async () => {
    m = make(false);
    await m.detach(screen());
    expect(shell.created).toEqual([]);
    expect(m.isDetached("TR_screen1")).toBe(false);
  });

  test("a stream already popped out only focuses its window", async () => {
    await m.detach(screen());
    await m.detach(screen());
    expect(shell.created).toHaveLength(1);
    expect(shell.focused).toEqual([popoutLabel("TR_screen1")]);
  });

  test("a window that cannot be created is forgotten with the error toast", async () => {
    shell.failCreate = true;
    await m.detach(screen());
    expect(errors).toEqual([OPEN_FAILED]);
    expect(m.isDetached("TR_screen1")).toBe(false);
  });

  test("a window left from an earlier main window is adopted with wake", async () => {
    shell.windows.add(popoutLabel("TR_screen1"));
    await m.detach(screen());
    expect(shell.created).toEqual([]);
    expect(shell.focused).toEqual([popoutLabel("TR_screen1")]);
    expect(channel.posted).toEqual([{ t: "wake", key: "TR_screen1" }]);
  });

  test("hello negotiates: candidates with the generation, then the offer and the meta", async () => {
    await m.detach(screen());
    await send({ t: "hello", key: "TR_screen1", gen: 5 });
    const peer = lastPeer();
    expect(peer.tracks.map((t) => t.id)).toEqual(["t1"]);
    peer.emitCandidate("candidate:1 host");
    peer.emitCandidate("");
    expect(channel.take()).toEqual([
      { t: "offer", key: "TR_screen1", sdp: "v=0 offer 1" },
      { t: "meta", key: "TR_screen1", title: "Иван · Экран 1", identity: "u2", volume: 0.4 },
      { t: "ice", key: "TR_screen1", candidate: { candidate: "candidate:1 host", sdpMid: "0", sdpMLineIndex: 0 }, gen: 5 },
    ]);
    // The same hello again before the answer: the offer once more, no new connection.
    await send({ t: "hello", key: "TR_screen1", gen: 5 });
    expect(channel.take()).toEqual([{ t: "offer", key: "TR_screen1", sdp: "v=0 offer 1" }]);
    expect(FakePeer.made).toHaveLength(1);
  });

  test("candidates: another generation is dropped, early ones wait for the answer", async () => {
    await m.detach(screen());
    await send({ t: "ice", key: "TR_screen1", gen: 0, candidate: { candidate: "no-connection", sdpMid: null, sdpMLineIndex: null } });
    await send({ t: "hello", key: "TR_screen1", gen: 2 });
    const peer = lastPeer();
    const c = (candidate: string, gen: number): RelayMessage => ({ t: "ice", key: "TR_screen1", gen, candidate: { candidate, sdpMid: "0", sdpMLineIndex: 0 } });
    await send(c("early", 2));
    await send(c("stale", 1));
    expect(peer.added).toEqual([]);
    await send({ t: "answer", key: "TR_screen1", sdp: "v=0 answer" });
    await send(c("late", 2));
    await send(c("stale-again", 3));
    expect(peer.added.map((x) => x.candidate)).toEqual(["early", "late"]);
    // Answered: the same generation's hello does nothing more.
    channel.take();
    await send({ t: "hello", key: "TR_screen1", gen: 2 });
    expect(channel.posted).toEqual([]);
  });

  test("a newer generation or a dead connection renegotiates on a new connection", async () => {
    await m.detach(screen());
    await send({ t: "hello", key: "TR_screen1", gen: 1 });
    await send({ t: "answer", key: "TR_screen1", sdp: "v=0 a" });
    await send({ t: "hello", key: "TR_screen1", gen: 2 });
    expect(FakePeer.made).toHaveLength(2);
    expect(FakePeer.made[0]!.connectionState).toBe("closed");
    await send({ t: "answer", key: "TR_screen1", sdp: "v=0 a" });
    lastPeer().connectionState = "failed";
    await send({ t: "hello", key: "TR_screen1", gen: 2 });
    expect(FakePeer.made).toHaveLength(3);
  });

  test.each([
    ["bye", async (_m: PopoutManager) => void (await send({ t: "bye", key: "TR_screen1" })), false],
    ["window destroyed", async () => shell.gone(popoutLabel("TR_screen1")), false],
    ["restore", async (mm: PopoutManager) => mm.restore("TR_screen1"), true],
  ])("%s forgets the session and its connection", async (_name, act, closesWindow) => {
    await m.detach(screen());
    await send({ t: "hello", key: "TR_screen1", gen: 1 });
    await send({ t: "size", key: "TR_screen1", width: 800, height: 450 });
    expect(m.frameSize("TR_screen1")).toEqual({ width: 800, height: 450 });
    await act(m);
    expect(m.isDetached("TR_screen1")).toBe(false);
    expect(m.frameSize("TR_screen1")).toBeNull();
    expect(lastPeer().connectionState).toBe("closed");
    expect(shell.closed).toEqual(closesWindow ? [popoutLabel("TR_screen1")] : []);
    // Messages for a forgotten key are not taken.
    await send({ t: "size", key: "TR_screen1", width: 900, height: 500 });
    expect(m.frameSize("TR_screen1")).toBeNull();
  });

  test("an old window's destruction does not forget a newer session of the key", async () => {
    await m.detach(screen());
    m.restore("TR_screen1");
    await m.detach(screen());
    shell.gone("popout-other");
    expect(m.isDetached("TR_screen1")).toBe(true);
  });

  test.each([
    ["someone's screen", screen(), [["u2", 0.75, "screen-audio:7"]]],
    ["someone's camera", camera, [["u3", 0.75, ""]]],
    ["one's own screen", screen({ local: true }), []],
  ])("volume from the pop-out of %s", async (_name, entry, want) => {
    entries.set(entry.key, entry);
    await m.detach(entry);
    await send({ t: "volume", key: entry.key, volume: 0.75 });
    expect(stored).toEqual(want);
  });

  test("tick: a stream that is gone closes its pop-out", async () => {
    await m.detach(screen());
    entries.delete("TR_screen1");
    await runTick();
    expect(channel.posted).toEqual([{ t: "closed", key: "TR_screen1" }]);
    expect(shell.closed).toEqual([popoutLabel("TR_screen1")]);
    expect(m.isDetached("TR_screen1")).toBe(false);
  });

  test("a pop-out whose stream is gone hears \"closed\" at the next 400 ms tick, not before", async () => {
    vi.useFakeTimers();
    try {
      m = make(true, (ms, fn) => void setInterval(fn, ms));
      await m.detach(screen());
      entries.delete("TR_screen1");
      await vi.advanceTimersByTimeAsync(399);
      await m.settled();
      expect(channel.posted).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      await m.settled();
      expect(channel.posted).toEqual([{ t: "closed", key: "TR_screen1" }]);
    } finally {
      vi.useRealTimers();
    }
  });

  test("tick: a changed title or volume sends meta once", async () => {
    await m.detach(screen());
    await runTick();
    expect(channel.posted).toEqual([]);
    entries.set("TR_screen1", screen({ label: "Окно" }));
    volumes["u2|screen-audio:7"] = 1.5;
    await runTick();
    await runTick();
    expect(channel.posted).toEqual([{ t: "meta", key: "TR_screen1", title: "Иван · Окно", identity: "u2", volume: 1.5 }]);
  });

  test("tick: a new track is put on the sender, or renegotiated when that fails", async () => {
    await m.detach(screen());
    await send({ t: "hello", key: "TR_screen1", gen: 1 });
    entries.set("TR_screen1", screen({ track: { mediaStreamTrack: fakeTrack("t2") } }));
    await runTick();
    expect(lastPeer().replaced.map((t) => t.id)).toEqual(["t2"]);
    expect(FakePeer.made).toHaveLength(1);
    lastPeer().failReplace = true;
    entries.set("TR_screen1", screen({ track: { mediaStreamTrack: fakeTrack("t3") } }));
    channel.take();
    await runTick();
    expect(FakePeer.made).toHaveLength(2);
    expect(lastPeer().tracks.map((t) => t.id)).toEqual(["t3"]);
    expect(channel.types()).toEqual(["offer", "meta"]);
  });

  test("messages are handled one after another", async () => {
    await m.detach(screen());
    channel.deliver({ t: "hello", key: "TR_screen1", gen: 1 });
    channel.deliver({ t: "answer", key: "TR_screen1", sdp: "v=0 a" });
    channel.deliver({ t: "ice", key: "TR_screen1", gen: 1, candidate: { candidate: "c", sdpMid: null, sdpMLineIndex: null } });
    await m.settled();
    expect(lastPeer().remoteDescription).toEqual({ type: "answer", sdp: "v=0 a" });
    expect(lastPeer().added.map((c) => c.candidate)).toEqual(["c"]);
  });
});
