// The call controller against a scripted world (./testing): every pair of user actions, the second made
// while the first waits at each of its steps, and what the call ends in.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { settingsStore } from "../../core/settingsStore.svelte";
import { advanceTo, makeCall, namedError, runSteps, type FakeWorld, type StepKind } from "./testing";
import type { RoomController } from "./callController.svelte";

let open: RoomController[] = [];

function newCall(): { call: RoomController; world: FakeWorld } {
  const made = makeCall();
  open.push(made.call);
  return made;
}

async function connectedIn(channel: string): Promise<{ call: RoomController; world: FakeWorld }> {
  const made = newCall();
  void made.call.join(channel);
  await runSteps(made.world);
  expect(made.call.state).toBe("connected");
  return made;
}

function useDevice(deviceId: string): void {
  settingsStore.update({ inputDeviceId: deviceId });
}

beforeEach(() => useDevice("default"));
afterEach(async () => {
  for (const call of open) await call.leave(true);
  open = [];
});

/** What the user sees and what really happens. */
function outcome(call: RoomController, world: FakeWorld) {
  return {
    state: call.state,
    channel: call.channelId,
    switching: call.switching,
    queued: call.queuedChannelId,
    micShown: call.participants[0]?.mic,
    roomsLive: world.liveRooms.map((r) => r.channel),
    /** Devices of the microphone tracks published into live rooms that still carry sound. */
    micPublished: world.liveRooms.flatMap((r) => r.liveMicTracks.map((t) => t.options.deviceId)),
    pipelinesLive: world.liveMics.length,
    errors: world.errors,
  };
}

function inCall(channel: string, device: string) {
  return {
    state: "connected",
    channel,
    switching: false,
    queued: null,
    micShown: "on",
    roomsLive: [channel],
    micPublished: [device],
    pipelinesLive: 1,
    errors: [],
  };
}

const IDLE = {
  state: "idle",
  channel: null,
  switching: false,
  queued: null,
  micShown: undefined,
  roomsLive: [],
  micPublished: [],
  pipelinesLive: 0,
  errors: [],
};

type First = "join a" | "switch to b" | "restart mic";
type Second = "join c" | "leave" | "sign out" | "leave, join c" | "restart mic";

/** Where each first action waits. */
const POINTS: Record<First, StepKind[]> = {
  "join a": ["token", "mic", "connect", "publish"],
  "switch to b": ["token", "connect", "publish"],
  "restart mic": ["mic", "replace"],
};
const SECONDS: Second[] = ["join c", "leave", "sign out", "leave, join c", "restart mic"];
/** When the first action's held step returns: how many of the other steps run before it. */
const RESUMES = { "at once": 0, "after one other step": 1, "after two other steps": 2, last: Infinity } as const;

async function startFirst(first: First): Promise<{ call: RoomController; world: FakeWorld }> {
  if (first === "join a") {
    const made = newCall();
    void made.call.join("a");
    return made;
  }
  const made = await connectedIn("a");
  if (first === "switch to b") void made.call.join("b");
  else {
    useDevice("dev-1");
    void made.call.applyMicSettings("restart");
  }
  return made;
}

function doSecond(call: RoomController, second: Second): void {
  if (second === "join c") void call.join("c");
  else if (second === "leave") void call.leave();
  else if (second === "sign out") void call.leave(true);
  else if (second === "leave, join c") {
    void call.leave();
    void call.join("c");
  } else {
    useDevice("dev-2");
    void call.applyMicSettings("restart");
  }
}

/** The end is decided by the second action: leaving wins, another channel wins, a restart keeps the call and takes the newest device. */
function expectedEnd(first: First, second: Second) {
  if (second === "leave" || second === "sign out") return IDLE;
  const channel = second === "join c" || second === "leave, join c" ? "c" : first === "switch to b" ? "b" : "a";
  const device = second === "restart mic" ? "dev-2" : first === "restart mic" ? "dev-1" : "default";
  return inCall(channel, device);
}

const rows = (Object.keys(POINTS) as First[]).flatMap((first) =>
  POINTS[first].flatMap((point) => SECONDS.flatMap((second) => (Object.keys(RESUMES) as (keyof typeof RESUMES)[]).map((resume) => ({ first, point, second, resume })))),
);

describe("two actions, the second while the first waits", () => {
  test.each(rows)("$first waits on $point, then $second; $point returns $resume", async ({ first, point, second, resume }) => {
    const { call, world } = await startFirst(first);
    const held = await advanceTo(world, point);
    doSecond(call, second);
    await runSteps(world, held, RESUMES[resume]);
    held.resolve();
    await runSteps(world);
    expect(outcome(call, world)).toEqual(expectedEnd(first, second));
  });
});

/** Fails every connection attempt to that channel (the direct one and the relay one) until the call gives up. */
async function failConnecting(world: FakeWorld, channel: string): Promise<void> {
  for (let attempt = 0; attempt < 2; attempt++) {
    const step = await advanceTo(world, "connect");
    expect(step.label).toBe(channel);
    step.reject(new Error("нет связи"));
  }
  await runSteps(world);
}

describe("a join or switch that fails", () => {
  test.each([
    ["a fresh join", "join a", "Не удалось подключиться к голосу: нет связи", IDLE],
    ["a switch", "switch to b", "Не удалось перейти в канал: нет связи", inCall("a", "default")],
  ] as const)("%s forgets the channel queued behind it", async (_name, first, toast, after) => {
    const { call, world } = await startFirst(first);
    const target = first === "join a" ? "a" : "b";
    await advanceTo(world, "connect");
    void call.join("c");
    expect(call.queuedChannelId).toBe("c");
    await failConnecting(world, target);
    expect(outcome(call, world)).toEqual({ ...after, errors: [toast] });

    void call.join("d");
    await runSteps(world);
    expect(outcome(call, world)).toEqual({ ...inCall("d", "default"), errors: [toast] });
  });
});

describe("a microphone restart that fails", () => {
  test.each([
    ["the new pipeline does not start", "mic"],
    ["its track cannot take the published one's place", "replace"],
  ] as const)("%s: the old microphone stays published and shown", async (_name, failing) => {
    const { call, world } = await connectedIn("a");
    useDevice("dev-1");
    void call.applyMicSettings("restart");
    (await advanceTo(world, failing)).reject(namedError("NotReadableError", "устройство занято"));
    await runSteps(world);
    expect(outcome(call, world)).toEqual({ ...inCall("a", "default"), errors: ["Не удалось переключить микрофон"] });
  });
});
