import { describe, expect, test } from "vitest";
import { stageSizes } from "./stageLayout";
import {
  addStream,
  cameraKey,
  focusedStream,
  OWN_SHARE_PREVIEW_FPS,
  previewFrameRate,
  removeParticipantStreams,
  removeStream,
  screenKey,
  screenLabel,
  viewersOf,
  whoWatchesText,
  type StreamEntry,
  type Streams,
} from "./streams";
import { watchingAttribute } from "../room/participants";

const screen = (identity: string, n: number, track = `t-${identity}-${n}`): StreamEntry<string> => ({
  key: `TR_${identity}_${n}`,
  identity,
  name: identity,
  label: "",
  local: false,
  monitorId: n,
  track,
});
const camera = (identity: string): StreamEntry<string> => ({ key: cameraKey(identity), identity, name: identity, label: "", local: false, track: `cam-${identity}` });
const empty: Streams<string> = { screens: [], cameras: [], watching: null };

describe("stream keys and labels", () => {
  test.each([
    ["server id", "anna", "TR_abc", "screen:3", "TR_abc"],
    ["no server id yet", "anna", undefined, "screen:3", "anna:screen_share:screen:3"],
    ["foreign track name", "oleg", undefined, "desktop", "oleg:screen_share:desktop"],
  ] as const)("screen key: %s", (_n, identity, sid, name, expected) => {
    expect(screenKey(identity, sid, name)).toBe(expected);
  });

  test.each([
    ["attribute", "screen:3", { "screen.3": "  Игра  " }, undefined, "Игра"],
    ["cut to 40", "screen:3", { "screen.3": "x".repeat(50) }, undefined, "x".repeat(40)],
    ["no attribute", "screen:3", {}, undefined, ""],
    ["attribute of another source", "screen:3", { "screen.4": "Нет" }, undefined, ""],
    ["local wanted label wins", "screen:3", { "screen.3": "Старое" }, "Новое", "Новое"],
    ["foreign name is its own label", "my-desktop", { "screen.3": "Игра" }, undefined, "my-desktop"],
  ] as const)("label: %s", (_n, track, attrs, desired, expected) => {
    expect(screenLabel(track, attrs, desired)).toBe(expected);
  });
});

describe("adding and removing streams", () => {
  test("the first screen comes on stage by itself, a second one does not, cameras never do", () => {
    let s = addStream(empty, "camera", camera("c"));
    expect(s.watching).toBeNull();
    s = addStream(s, "screen", screen("a", 1));
    expect(s.watching).toBe("TR_a_1");
    s = addStream(s, "screen", screen("b", 1));
    expect(s.watching).toBe("TR_a_1");
    expect(s.screens.map((e) => e.key)).toEqual(["TR_a_1", "TR_b_1"]);
  });

  test("an unchanged entry keeps the lists; a changed label replaces it in place", () => {
    const s = addStream(addStream(empty, "screen", screen("a", 1)), "screen", screen("b", 2));
    expect(addStream(s, "screen", screen("a", 1))).toBe(s);
    const renamed = addStream(s, "screen", { ...screen("a", 1), label: "Игра" });
    expect(renamed.screens.map((e) => e.label)).toEqual(["Игра", ""]);
  });

  // Streams before: screens a1, b1; cameras c, d; then the watched key and the removal.
  test.each([
    ["watched screen removed: the first remaining screen", "TR_a_1", { key: "TR_a_1" }, "TR_b_1"],
    ["watched camera removed: a screen first", cameraKey("c"), { key: cameraKey("c") }, "TR_a_1"],
    ["another stream removed: watching stays", "TR_a_1", { key: cameraKey("d") }, "TR_a_1"],
    ["owner of watched screen leaves, other screen exists", "TR_a_1", { leaves: "a" }, "TR_b_1"],
    ["camera owner leaves: first screen", cameraKey("c"), { leaves: "c" }, "TR_a_1"],
  ] as const)("%s", (_n, watching, change, expected) => {
    let s: Streams<string> = { screens: [screen("a", 1), screen("b", 1)], cameras: [camera("c"), camera("d")], watching };
    s = "key" in change ? removeStream(s, change.key) : removeParticipantStreams(s, change.leaves);
    expect(s.watching).toBe(expected);
  });

  test("the watched screen's owner leaves and no screen is left: nothing is watched even with cameras", () => {
    const s = removeParticipantStreams({ screens: [screen("a", 1)], cameras: [camera("c")], watching: "TR_a_1" }, "a");
    expect(s).toEqual({ screens: [], cameras: [camera("c")], watching: null });
  });

  test("the last watched camera removed: another camera, else nothing", () => {
    const two = { screens: [], cameras: [camera("c"), camera("d")], watching: cameraKey("d") };
    expect(removeStream(two, cameraKey("d")).watching).toBe(cameraKey("c"));
    expect(removeStream({ ...two, cameras: [camera("d")] }, cameraKey("d")).watching).toBeNull();
  });

  test("focused looks in screens first", () => {
    const s = { screens: [screen("a", 1)], cameras: [camera("c")], watching: cameraKey("c") };
    expect(focusedStream(s)?.kind).toBe("camera");
    expect(focusedStream({ ...s, watching: "TR_a_1" })?.kind).toBe("screen");
    expect(focusedStream({ ...s, watching: "gone" })).toBeNull();
  });
});

describe("who watches", () => {
  const p = (id: string, watching: string, local = false) => ({ id, name: id, local, watching });
  test.each([
    [[], "Пока никто не смотрит"],
    [["Аня"], "Смотрит: Аня"],
    [["Аня", "Олег"], "Смотрят: Аня, Олег"],
    [["Аня", "Олег", "Ира"], "Смотрят: Аня, Олег, Ира"],
    [["Аня", "Олег", "Ира", "Петя"], "Смотрят: Аня, Олег, Ира и ещё 1"],
    [["Аня", "Олег", "Ира", "Петя", "Вова"], "Смотрят: Аня, Олег, Ира и ещё 2"],
  ] as const)("%j", (names, expected) => {
    expect(whoWatchesText(names)).toBe(expected);
  });

  test("remote viewers only, each once, in participant order; an over-long value watches nothing", () => {
    const people = [p("me", "K", true), p("b", "K"), p("a", "X"), p("c", "K"), p("b", "K"), p("d", watchingAttribute("K".repeat(201)))];
    expect(viewersOf(people, "K").map((v) => v.id)).toEqual(["b", "c"]);
  });
});

describe("stage sizes", () => {
  test.each([
    [800, false, { mainHeight: 336, stageMax: 496, tileMaxHeight: 250 }],
    [300, false, { mainHeight: 200, stageMax: 186, tileMaxHeight: 250 }],
    [1400, true, { mainHeight: 480, stageMax: 720, tileMaxHeight: 392 }],
  ] as const)("window %i, full screen %s", (h, fs, expected) => {
    expect(stageSizes(h, fs)).toEqual(expected);
  });
});

describe("previewFrameRate", () => {
  test.each([
    { kind: "screen", local: true, fps: OWN_SHARE_PREVIEW_FPS },
    { kind: "screen", local: false, fps: undefined },
    { kind: "camera", local: true, fps: undefined },
    { kind: "camera", local: false, fps: undefined },
  ] as const)("$kind, local $local: $fps", ({ kind, local, fps }) => {
    expect(previewFrameRate(kind, local)).toBe(fps);
  });
});
