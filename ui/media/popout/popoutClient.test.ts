import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { CONNECT_FAILED, DEFAULT_TITLE, PopoutClient } from "./popoutClient.svelte";
import type { RelayMessage } from "./relay";
import { FakeChannel, FakeOwnWindow, FakePeer, fakePeer, lastPeer } from "./testing";

describe("PopoutClient", () => {
  let channel: FakeChannel;
  let win: FakeOwnWindow;
  let shown: number;
  let now: number;
  let c: PopoutClient;

  const hellos = (): number[] => channel.posted.flatMap((m) => (m.t === "hello" ? [m.gen] : []));
  async function send(message: RelayMessage): Promise<void> {
    channel.deliver(message);
    await c.settled();
  }
  const offer = (sdp = "v=0 offer"): RelayMessage => ({ t: "offer", key: "K", sdp });
  const ice = (candidate: string, gen: number): RelayMessage => ({ t: "ice", key: "K", gen, candidate: { candidate, sdpMid: "0", sdpMLineIndex: 0 } });

  beforeEach(() => {
    vi.useFakeTimers();
    FakePeer.made = [];
    channel = new FakeChannel();
    win = new FakeOwnWindow();
    shown = 0;
    now = 1000;
    c = new PopoutClient({
      key: "K",
      openChannel: channel.open,
      createPeer: fakePeer,
      show: () => void shown++,
      window: win,
      now: () => now,
    });
    c.start();
  });
  afterEach(() => {
    c.leave();
    vi.useRealTimers();
  });

  test("says hello at once and every 400 ms until answered", async () => {
    expect(hellos()).toEqual([1]);
    vi.advanceTimersByTime(1200);
    expect(hellos()).toEqual([1, 1, 1, 1]);
    await send(offer());
    expect(channel.posted.at(-1)).toEqual({ t: "answer", key: "K", sdp: "v=0 answer 1" });
    const count = channel.posted.length;
    vi.advanceTimersByTime(2000);
    expect(channel.posted.length).toBe(count);
  });

  test("a fresh hello within 300 ms only repeats the current one; later it bumps the generation", () => {
    now += 100;
    c.freshHello();
    expect(hellos()).toEqual([1, 1]);
    now += 300;
    c.freshHello();
    expect(hellos()).toEqual([1, 1, 2]);
  });

  test("wake after an answer starts a new generation and the hello loop", async () => {
    await send(offer());
    now += 1000;
    channel.take();
    await send({ t: "wake", key: "K" });
    expect(hellos()).toEqual([2]);
    vi.advanceTimersByTime(400);
    expect(hellos()).toEqual([2, 2]);
  });

  test("candidates: queued until the offer, another generation ignored, local ones carry the generation", async () => {
    await send(ice("early", 1));
    await send(ice("old", 0));
    await send(offer());
    const peer = lastPeer();
    expect(peer.added.map((x) => x.candidate)).toEqual(["early"]);
    await send(ice("late", 1));
    await send(ice("other", 2));
    expect(peer.added.map((x) => x.candidate)).toEqual(["early", "late"]);
    peer.emitCandidate("candidate:2 host");
    expect(channel.posted.at(-1)).toEqual({ t: "ice", key: "K", gen: 1, candidate: { candidate: "candidate:2 host", sdpMid: "0", sdpMLineIndex: 0 } });
  });

  test("a fresh hello drops queued candidates", async () => {
    await send(ice("early", 1));
    now += 1000;
    c.freshHello();
    await send(offer());
    expect(lastPeer().added).toEqual([]);
  });

  test("messages for another key are not taken", async () => {
    await send({ t: "offer", key: "other", sdp: "v=0 x" });
    expect(FakePeer.made).toHaveLength(0);
  });

  test("a failed offer shows the error and keeps saying hello; a later success clears it", async () => {
    vi.spyOn(FakePeer.prototype, "setRemoteDescription").mockRejectedValueOnce(new Error("bad"));
    await send(offer());
    expect(c.error).toBe(CONNECT_FAILED);
    channel.take();
    vi.advanceTimersByTime(400);
    expect(hellos()).toEqual([1]);
    await send(offer("v=0 second"));
    expect(c.error).toBe("");
  });

  test("the same offer again after answering keeps the working connection; a new one replaces it", async () => {
    await send(offer());
    await send(offer());
    expect(FakePeer.made).toHaveLength(1);
    await send(offer("v=0 renegotiated"));
    expect(FakePeer.made).toHaveLength(2);
    expect(FakePeer.made[0]!.connectionState).toBe("closed");
  });

  test("a failed or disconnected connection says hello afresh", async () => {
    await send(offer());
    now += 1000;
    channel.take();
    lastPeer().setState("disconnected");
    expect(hellos()).toEqual([2]);
  });

  test("meta sets the title (an empty one keeps it), the volume and the window title", async () => {
    expect(c.title).toBe(DEFAULT_TITLE);
    await send({ t: "meta", key: "K", title: "Иван · Экран 1", identity: "u2", volume: 0.5 });
    await send({ t: "meta", key: "K", title: "", identity: "u2", volume: 1.25 });
    expect(c.title).toBe("Иван · Экран 1");
    expect(c.volume).toBe(1.25);
    expect(win.calls).toEqual(["title:Иван · Экран 1", "title:Иван · Экран 1"]);
  });

  test("closed closes the window without a goodbye; the close button says goodbye", async () => {
    await send({ t: "closed", key: "K" });
    c.leave();
    expect(win.calls).toEqual(["close"]);
    expect(channel.types()).not.toContain("bye");

    const other = new FakeChannel();
    const c2 = new PopoutClient({ key: "K", openChannel: other.open, createPeer: fakePeer, show: () => {}, window: win, now: () => now });
    c2.start();
    await c2.close();
    c2.leave();
    expect(other.types().filter((t) => t === "bye")).toEqual(["bye"]);
  });

  test("the slider sends the volume", () => {
    c.setVolume(1.5);
    expect(channel.posted.at(-1)).toEqual({ t: "volume", key: "K", volume: 1.5 });
  });

  test.each([
    ["works", false, true, true],
    ["is refused", true, false, false],
  ])("window toggles when the call %s", async (_name, fail, onTop, fullscreen) => {
    win.fail = fail;
    await c.toggleOnTop();
    await c.toggleFullscreen();
    expect(c.onTop).toBe(onTop);
    expect(c.fullscreen).toBe(fullscreen);
  });

  test("full screen follows what the window reports", async () => {
    win.setFullscreen = async () => {}; // the window manager did not go full screen
    await c.toggleFullscreen();
    expect(c.fullscreen).toBe(false);
  });

  test("sizes: now when both sides are at least 2, and 80 ms after the last resize", () => {
    let size = { width: 640, height: 360 };
    const read = () => size;
    c.reportSize(read);
    c.reportSize(() => ({ width: 1, height: 360 }));
    expect(channel.posted.filter((m) => m.t === "size")).toEqual([{ t: "size", key: "K", width: 640, height: 360 }]);
    channel.take();
    c.resized(read);
    size = { width: 800, height: 450 };
    vi.advanceTimersByTime(50);
    c.resized(read);
    vi.advanceTimersByTime(79);
    expect(channel.posted.filter((m) => m.t === "size")).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(channel.posted.filter((m) => m.t === "size")).toEqual([{ t: "size", key: "K", width: 800, height: 450 }]);
  });

  test("an incoming track is shown", async () => {
    await send(offer());
    lastPeer().emit("track", { streams: [], track: {} });
    expect(shown).toBe(1);
  });
});
