// The call's parts besides the connection, driven through the scripted world (./testing): mute and
// deafen with what they do to the microphone and to the others' volumes, push-to-talk's key, the
// output device, and the network figures.
import { RoomEvent } from "livekit-client";
import { afterEach, describe, expect, test } from "vitest";
import { defaultSettings, type Settings } from "../../core/settings";
import { settingsStore } from "../../core/settingsStore.svelte";
import { pttRegistrationFailedText } from "../mic";
import type { RoomController } from "./callController.svelte";
import { advanceTo, makeCall, namedError, runSteps, type FakeMic, type FakeRoom, type FakeWorld } from "./testing";

let open: RoomController[] = [];

function use(settings: Partial<Settings>): void {
  settingsStore.update(settings);
}

afterEach(async () => {
  for (const call of open) await call.leave(true);
  open = [];
  const { inputDeviceId, outputDeviceId, inputMode, pttKey, outputVolume } = defaultSettings();
  use({ inputDeviceId, outputDeviceId, inputMode, pttKey, outputVolume });
});

async function inCall(channel = "a"): Promise<{ call: RoomController; world: FakeWorld; room: FakeRoom }> {
  const made = makeCall();
  open.push(made.call);
  void made.call.join(channel);
  await runSteps(made.world);
  expect(made.call.state).toBe("connected");
  return { ...made, room: made.world.liveRooms[0]! };
}

/** The pipeline that runs for the call now. */
const runningMic = (world: FakeWorld): FakeMic => {
  const live = world.liveMics;
  expect(live).toHaveLength(1);
  return live[0]!;
};

describe("mute and deafen", () => {
  type Action = "mute button" | "deafen button" | "restart mic";
  const rows: { actions: Action[]; muted: boolean; deafened: boolean; othersHear: number }[] = [
    { actions: ["mute button"], muted: true, deafened: false, othersHear: 1 },
    { actions: ["mute button", "mute button"], muted: false, deafened: false, othersHear: 1 },
    { actions: ["deafen button"], muted: true, deafened: true, othersHear: 0 },
    { actions: ["deafen button", "deafen button"], muted: false, deafened: false, othersHear: 1 },
    // muted before deafening: undeafening leaves the microphone muted
    { actions: ["mute button", "deafen button", "deafen button"], muted: true, deafened: false, othersHear: 1 },
    // unmuting while deafened hears again too
    { actions: ["deafen button", "mute button"], muted: false, deafened: false, othersHear: 1 },
    // a new pipeline follows the mute
    { actions: ["mute button", "restart mic"], muted: true, deafened: false, othersHear: 1 },
    { actions: ["deafen button", "restart mic", "deafen button"], muted: false, deafened: false, othersHear: 1 },
  ];

  test.each(rows)("$actions", async ({ actions, muted, deafened, othersHear }) => {
    use({ outputVolume: 1 });
    const { call, world, room } = await inCall();
    const oleg = room.addRemote("oleg");
    for (const action of actions) {
      if (action === "mute button") call.toggleMute();
      else if (action === "deafen button") call.toggleDeafen();
      else {
        use({ inputDeviceId: `dev-${world.mics.length}` });
        void call.applyMicSettings("restart");
        await runSteps(world);
      }
      await runSteps(world);
    }
    const published = room.localParticipant.published.at(-1)!;
    expect({
      shown: call.participants[0]?.mic,
      deafened: call.deafened,
      gateMuted: runningMic(world).muted,
      trackMuted: published.muted,
      othersHear: oleg.volume,
      errors: world.errors,
    }).toEqual({ shown: muted ? "muted" : "on", deafened, gateMuted: muted, trackMuted: muted, othersHear, errors: [] });
  });

  test("a restarted microphone's gate is muted before its track takes the published one's place", async () => {
    const { call, world } = await inCall();
    call.toggleMute();
    use({ inputDeviceId: "dev-1" });
    void call.applyMicSettings("restart");
    await runSteps(world);
    expect(world.placed).toEqual([{ device: "dev-1", gateMuted: true }]);
  });

  test("someone who joins while one is deafened is not heard", async () => {
    const { call, room } = await inCall();
    call.toggleDeafen();
    expect(room.addRemote("anna").volume).toBe(0);
  });
});

describe("push-to-talk", () => {
  test("in push-to-talk mode the key is held for the call: it opens the gate, and leaving gives it back", async () => {
    use({ inputMode: "ptt", pttKey: "F8" });
    const { call, world } = await inCall();
    expect(world.heldKeys).toEqual(["F8"]);
    const mic = runningMic(world);
    world.ptt[0]!.press(true);
    expect(mic.pttDown).toBe(true);
    world.ptt[0]!.press(false);
    expect(mic.pttDown).toBe(false);
    await call.leave();
    expect(world.heldKeys).toEqual([]);
  });

  test("a new key in the settings replaces the old one at once", async () => {
    use({ inputMode: "ptt", pttKey: "F8" });
    const { call, world } = await inCall();
    use({ pttKey: "F10" });
    void call.applyMicSettings("live");
    await runSteps(world);
    expect(world.ptt.map((r) => [r.key, r.held])).toEqual([
      ["F8", false],
      ["F10", true],
    ]);
  });

  test.each([
    ["voice activation", { inputMode: "vad" }, false, []],
    ["a listener without a microphone", { inputMode: "ptt" }, true, []],
  ] as const)("%s: no key is taken", async (_name, settings, micFails, keys) => {
    use(settings);
    const { call, world } = (() => {
      const made = makeCall();
      open.push(made.call);
      return made;
    })();
    void call.join("a");
    if (micFails) (await advanceTo(world, "mic")).reject(namedError("NotAllowedError"));
    await runSteps(world);
    expect(call.state).toBe("connected");
    expect(world.ptt.map((r) => r.key)).toEqual(keys);
  });

  test.each([
    ["it succeeds after the call ended: the key is given back", "resolve", [], []],
    ["it fails after the call ended: nothing is said", "reject", [], []],
  ] as const)("a registration still under way when leaving: %s", async (_name, outcome, held, errors) => {
    use({ inputMode: "ptt", pttKey: "F8" });
    const made = makeCall();
    open.push(made.call);
    void made.call.join("a");
    const registering = await advanceTo(made.world, "ptt");
    await made.call.leave();
    if (outcome === "resolve") registering.resolve();
    else registering.reject(new Error("занято"));
    await runSteps(made.world);
    expect(made.world.heldKeys).toEqual(held);
    expect(made.world.errors).toEqual(errors);
  });

  test("a key the desktop refuses during the call is reported", async () => {
    use({ inputMode: "ptt", pttKey: "F8" });
    const made = makeCall();
    open.push(made.call);
    void made.call.join("a");
    (await advanceTo(made.world, "ptt")).reject(new Error("занято"));
    await runSteps(made.world);
    expect(made.world.errors).toEqual([pttRegistrationFailedText("F8")]);
  });
});

describe("output device", () => {
  test.each([
    ["a chosen speaker", "speakers-2", "speakers-2", "speakers-2"],
    ["the system's default", "default", "default", ""],
  ])("%s: the call and the microphone's own output play there", async (_name, setting, pipelineOut, roomOut) => {
    const { call, world, room } = await inCall();
    use({ outputDeviceId: setting });
    call.applyOutputDevice();
    await runSteps(world);
    expect([runningMic(world).outputDevice, room.outputDevice]).toEqual([pipelineOut, roomOut]);
  });

  test("a speaker chosen before joining plays the call from the start, and the room switched to as well", async () => {
    use({ outputDeviceId: "speakers-2" });
    const { call, world, room } = await inCall();
    expect([runningMic(world).outputDevice, room.outputDevice]).toEqual(["speakers-2", "speakers-2"]);
    void call.join("b");
    await runSteps(world);
    expect(call.channelId).toBe("b");
    expect(world.liveRooms.map((r) => [r.channel, r.outputDevice])).toEqual([["b", "speakers-2"]]);
  });
});

describe("network figures", () => {
  test("measured while in the call, lost while the SDK reconnects, cleared on leaving", async () => {
    const made = makeCall();
    open.push(made.call);
    made.world.statsRtt = 0.05;
    void made.call.join("a");
    await runSteps(made.world);
    const { call } = made;
    expect([call.latencyMs, call.netQuality]).toEqual([50, "excellent"]);
    made.world.liveRooms[0]!.emit(RoomEvent.SignalReconnecting);
    expect([call.state, call.latencyMs, call.netQuality]).toEqual(["reconnecting", null, "lost"]);
    await call.leave();
    expect([call.latencyMs, call.netQuality]).toEqual([null, "unknown"]);
  });

  test("a sample that answers after leaving shows nothing", async () => {
    const made = makeCall();
    open.push(made.call);
    made.world.statsRtt = 0.05;
    made.world.holdStats = true;
    void made.call.join("a");
    const sample = await advanceTo(made.world, "stats");
    await made.call.leave();
    sample.resolve();
    await runSteps(made.world);
    expect([made.call.latencyMs, made.call.netQuality]).toEqual([null, "unknown"]);
  });
});
