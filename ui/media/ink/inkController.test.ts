import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { InkController, SEND_FAILED_TEXT, type InkDeps } from "./inkController.svelte";
import { inkSenderOf, shareForbids, canArm, type ArmView } from "./permission";
import { colorText, defaultColorIndex, fnv1a, ownColorIndex } from "./palette";
import { FLUSH_MS } from "./sendQueue";

const screens = [
  { key: "TR_bob", identity: "bob", local: false },
  { key: "TR_carl", identity: "carl", local: false },
  { key: "TR_me", identity: "me", local: true },
];

describe("permission", () => {
  test.each([
    ["a remote sharer with ink 0", "TR_carl", false, true],
    ["a remote sharer without the lock", "TR_bob", false, false],
    ["one's own share while the setting is false", "TR_me", false, true],
    ["one's own share while the setting is true", "TR_me", true, false],
    ["one's own share while the setting is not a boolean", "TR_me", "yes", true],
    ["a stream key not in the lists", "TR_gone", false, false],
  ])("%s", (_name, key, own, forbidden) => {
    const locks = [
      { id: "bob", drawLocked: false },
      { id: "carl", drawLocked: true },
    ];
    expect(shareForbids(key, screens, locks, own)).toBe(forbidden);
  });

  const base: ArmView = { connected: true, watching: "TR_bob", focusedKind: "screen", poppedOut: false };
  test.each([
    ["a watched remote screen", base, false, false, true],
    ["not connected", { ...base, connected: false }, false, false, false],
    ["nothing watched", { ...base, watching: null }, false, false, false],
    ["a camera on stage", { ...base, focusedKind: "camera" as const }, false, false, false],
    ["popped out", { ...base, poppedOut: true }, false, false, false],
    ["one's own share", base, true, false, false],
    ["a forbidding sharer", base, false, true, false],
  ])("arming on %s", (_name, view, local, forbidden, want) => {
    expect(canArm(view, local, forbidden)).toBe(want);
  });

  test.each([
    ["a remote participant in the room", "bob", "bob"],
    ["no participant (identity only in the packet)", undefined, null],
    ["a participant no longer in the room", "ghost", null],
    ["the local participant", "me", null],
  ])("data from %s is attributed to %s", (_name, participant, want) => {
    expect(inkSenderOf(participant, new Set(["bob", "carl"]), "me")).toBe(want);
  });
});

describe("colours", () => {
  test("FNV-1a of the identity picks the default colour", () => {
    expect(fnv1a("")).toBe(2166136261);
    expect(fnv1a("a")).toBe(0xe40c292c);
    expect(defaultColorIndex("a")).toBe(0xe40c292c % 8);
  });
  test.each([
    [3, 3],
    [null, defaultColorIndex("me")],
    [8, defaultColorIndex("me")],
    [2.5, defaultColorIndex("me")],
  ])("chosen %s → colour %d", (chosen, want) => {
    expect(ownColorIndex(chosen, "me")).toBe(want);
  });
});

function setup(over: Partial<InkDeps> = {}) {
  let now = 0;
  const sent: Uint8Array[] = [];
  const warn = vi.fn();
  const state = { ownAllowed: false as unknown, locks: [{ id: "bob", drawLocked: false }, { id: "carl", drawLocked: true }], color: 3 as unknown };
  const ink = new InkController({
    ownIdentity: () => "me",
    colorSetting: () => state.color,
    ownDrawAllowed: () => state.ownAllowed,
    screens: () => screens,
    participants: () => state.locks,
    sendData: async (b) => {
      sent.push(b);
      return true;
    },
    warn,
    now: () => now,
    ...over,
  });
  return { ink, sent, warn, state, advance: (ms: number) => (now += ms) };
}
const msg = (m: Record<string, unknown>): Uint8Array => new TextEncoder().encode(JSON.stringify(m));
const view: ArmView = { connected: true, watching: "TR_bob", focusedKind: "screen", poppedOut: false };

describe("InkController", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test("a green stroke goes out with the colour in its id; close points are skipped unless forced", async () => {
    const { ink, sent } = setup();
    ink.toggle(view);
    const n = ink.beginStroke();
    ink.pushPoint("TR_bob", n, 0.5, 0.5, true);
    ink.pushPoint("TR_bob", n, 0.501, 0.5, false);
    ink.pushPoint("TR_bob", n, 0.51, 0.5, false);
    ink.pushPoint("TR_bob", n, 0.5105, 0.5, true);
    ink.endStroke();
    const wire = sent.map((b) => JSON.parse(new TextDecoder().decode(b)));
    // The first point goes out at once, the rest with the end of the stroke.
    expect(wire).toEqual([
      { v: 1, s: "TR_bob", i: 4 * 4294967296 + 1, p: [5000, 5000] },
      { v: 1, s: "TR_bob", i: 4 * 4294967296 + 1, p: [5100, 5000, 5105, 5000] },
    ]);
    expect(ink.strokesFor("TR_bob", 0)[0]).toMatchObject({ identity: "me", color: colorText(3), points: [0.5, 0.5, 0.51, 0.5, 0.5105, 0.5] });
  });

  test("arming is refused on a forbidding sharer and on one's own share", () => {
    const { ink } = setup();
    ink.toggle({ ...view, watching: "TR_carl" });
    expect(ink.active).toBe(false);
    ink.toggle({ ...view, watching: "TR_me" });
    expect(ink.active).toBe(false);
    ink.toggle(view);
    expect(ink.active).toBe(true);
  });

  test("forbidding while a viewer draws drops the unsent points and the stored strokes of that screen", async () => {
    const { ink, sent, state } = setup();
    ink.toggle(view);
    const n = ink.beginStroke();
    ink.pushPoint("TR_bob", n, 0.1, 0.1, true);
    ink.pushPoint("TR_bob", n, 0.2, 0.1, false);
    ink.receive("carl", msg({ v: 1, s: "TR_bob", i: 1, p: [1, 1] }));
    state.locks = [{ id: "bob", drawLocked: true }];
    ink.syncView(view);
    vi.advanceTimersByTime(FLUSH_MS * 3);
    // Only the first point, sent when it was drawn.
    expect(sent.map((b) => JSON.parse(new TextDecoder().decode(b)).p)).toEqual([[1000, 1000]]);
    expect(ink.active).toBe(false);
    expect(ink.strokesFor("TR_bob", 0)).toEqual([]);
  });

  test.each([
    ["the stream is popped out", { ...view, poppedOut: true }],
    ["a camera is on stage", { ...view, focusedKind: "camera" as const }],
    ["another stream is watched", { ...view, watching: "TR_me" }],
  ])("view sync disarms when %s", (_name, next) => {
    const { ink } = setup();
    ink.toggle(view);
    ink.syncView(next);
    expect(ink.active).toBe(false);
  });

  test("receiving: own identity, forbidden screens and invalid messages are ignored; colour from c, id, else the sender's default", () => {
    const { ink } = setup();
    ink.receive("me", msg({ v: 1, s: "TR_bob", i: 1, p: [0, 0] }));
    ink.receive("bob", msg({ v: 1, s: "TR_carl", i: 1, p: [0, 0] }));
    ink.receive("bob", msg({ v: 1, s: "TR_bob", i: 1, p: [0, 0], x: 1 }));
    expect(ink.store.hasLive(0)).toBe(false);
    ink.receive("bob", msg({ v: 1, s: "TR_bob", i: 1, p: [0, 0], c: 5 }));
    ink.receive("bob", msg({ v: 1, s: "TR_bob", i: 4294967296 * 4 + 2, p: [0, 0] }));
    ink.receive("bob", msg({ v: 1, s: "TR_bob", i: 3, p: [0, 0] }));
    expect(ink.strokesFor("TR_bob", 0).map((s) => s.color)).toEqual([colorText(5), colorText(defaultColorIndex("bob")), colorText(3)]);
    expect(ink.ticking).toBe(true);
  });

  test("at most 40 messages per sender in any sliding second", () => {
    const { ink, advance } = setup();
    const accepted = (): number => ink.strokesFor("TR_bob", 0).reduce((n, s) => n + s.points.length / 2, 0);
    for (let i = 0; i < 45; i++) ink.receive("bob", msg({ v: 1, s: "TR_bob", i: 1, p: [i, i] }));
    expect(accepted()).toBe(40);
    advance(999);
    ink.receive("bob", msg({ v: 1, s: "TR_bob", i: 1, p: [1, 2] }));
    expect(accepted()).toBe(40);
    advance(1);
    ink.receive("bob", msg({ v: 1, s: "TR_bob", i: 1, p: [1, 2] }));
    expect(accepted()).toBe(41);
  });

  test("a failed send warns once per session, and a late failure of an old session not at all", async () => {
    let fail: (ok: boolean) => void = () => undefined;
    const { ink, warn } = setup({ sendData: () => new Promise<boolean>((r) => (fail = r)) });
    const draw = (): void => {
      ink.toggle(view);
      const n = ink.beginStroke();
      ink.pushPoint("TR_bob", n, 0.2, 0.2, true);
      ink.endStroke();
    };
    draw();
    fail(false);
    await vi.runAllTimersAsync();
    draw();
    fail(false);
    await vi.runAllTimersAsync();
    expect(warn.mock.calls).toEqual([[SEND_FAILED_TEXT]]);
    ink.syncView({ ...view, connected: false });
    draw();
    const late = fail;
    ink.syncView({ ...view, connected: false });
    late(false);
    await vi.runAllTimersAsync();
    expect(warn).toHaveBeenCalledTimes(1);
  });

  test.each([
    ["a stroke on one's own share names its drawer", "TR_me", true, { TR_me: "bob" }],
    ["a stroke on someone else's share gives no hint", "TR_carl", true, {}],
    ["a stroke on one's own share while drawing is forbidden is dropped", "TR_me", false, {}],
  ])("share hints: %s", (_name, stream, allowed, want) => {
    const { ink, state } = setup();
    state.ownAllowed = allowed;
    state.locks = [];
    ink.receive("bob", msg({ v: 1, s: stream, i: 1, p: [0, 0] }));
    expect(Object.fromEntries(Object.entries(ink.shareHintView).map(([k, h]) => [k, h.identity]))).toEqual(want);
    ink.reset();
    expect(ink.shareHintView).toEqual({});
  });
});
