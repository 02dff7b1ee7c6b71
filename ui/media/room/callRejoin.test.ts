// A call whose connection is lost: shown at once, and the call goes back into the same channel by
// itself when the media server answers again, unless the user does something else first.
import { afterEach, describe, expect, test } from "vitest";
import { settingsStore } from "../../core/settingsStore.svelte";
import { callLayout } from "../callLayout.svelte";
import { DISCONNECT_DUPLICATE_IDENTITY, DISCONNECT_PARTICIPANT_REMOVED } from "./callTexts";
import type { RoomController } from "./callController.svelte";
import { advanceTo, makeCall, runSteps, settle, type FakeRoom, type FakeWorld } from "./testing";

const SIGNAL_CLOSE = 9;
const MEDIA_FAILURE = 15;
const LOST = "Голосовое соединение потеряно";

let open: RoomController[] = [];
afterEach(async () => {
  for (const call of open) await call.leave(true);
  open = [];
});

async function connectedIn(channel: string): Promise<{ call: RoomController; world: FakeWorld; room: FakeRoom }> {
  settingsStore.update({ inputDeviceId: "default", voiceSounds: false });
  const { call, world } = makeCall();
  open.push(call);
  void call.join(channel);
  await runSteps(world);
  const [room] = world.liveRooms;
  expect(room?.channel).toBe(channel);
  return { call, world, room: room! };
}

/** The next attempt fails: the community server does not answer the token request, or the media server does not answer at all. */
async function attemptFails(world: FakeWorld, at: "token" | "connect" = "token"): Promise<void> {
  (await advanceTo(world, "wait")).resolve();
  if (at === "token") (await advanceTo(world, "token")).reject(new Error("Сервер недоступен"));
  else {
    // the direct connection, then the one through the relay
    for (let i = 0; i < 2; i++) (await advanceTo(world, "connect")).reject(new Error("could not establish signal connection"));
  }
  await settle();
}

describe("a lost connection", () => {
  test.each([
    ["the signal closed", SIGNAL_CLOSE],
    ["the media failed", MEDIA_FAILURE],
    ["no reason given", undefined],
  ])("%s: shown at once, and the call goes back into the channel with mute and deafen kept", async (_name, reason) => {
    const { call, world, room } = await connectedIn("a");
    call.setDeafened(true);
    room.drop(reason);
    expect({ state: call.state, channel: call.channelId, errors: world.errors }).toEqual({ state: "connecting", channel: "a", errors: [LOST] });

    await attemptFails(world, "token");
    await attemptFails(world, "connect");
    await runSteps(world);
    expect(world.liveRooms.map((r) => r.channel)).toEqual(["a"]);
    expect({ state: call.state, channel: call.channelId, muted: call.micMuted, deafened: call.deafened }).toEqual({
      state: "connected",
      channel: "a",
      muted: true,
      deafened: true,
    });
    expect(world.liveRooms[0]!.localParticipant.published.every((t) => t.muted)).toBe(true);
    // The attempts themselves are quiet: no failure toasts, no word about the relay.
    expect(world.notices).toEqual([{ kind: "error", text: LOST }]);
  });

  test.each([
    ["another device took the identity", DISCONNECT_DUPLICATE_IDENTITY, "Вы подключились к голосу с другого устройства"],
    ["the user was removed", DISCONNECT_PARTICIPANT_REMOVED, "Вас отключили от голосового канала"],
  ])("%s: the call ends and does not come back", async (_name, reason, text) => {
    const { call, world, room } = await connectedIn("a");
    room.drop(reason);
    await runSteps(world);
    expect({ state: call.state, waits: world.steps.filter((s) => s.kind === "wait").length, errors: world.errors }).toEqual({
      state: "idle",
      waits: 0,
      errors: [text],
    });
  });

  test("between attempts the call reads as connecting to that channel, never idle (the share picker stays open)", async () => {
    const { call, world, room } = await connectedIn("a");
    callLayout.pickerOpen = true;
    try {
      room.drop(SIGNAL_CLOSE);
      await attemptFails(world, "token");
      await attemptFails(world, "connect");
      expect({ state: call.state, channel: call.channelId, picker: callLayout.pickerOpen }).toEqual({ state: "connecting", channel: "a", picker: true });
    } finally {
      callLayout.pickerOpen = false;
    }
  });

  test("the attempts are bounded, with growing pauses, and then the call ends", async () => {
    const { call, world, room } = await connectedIn("a");
    room.drop(SIGNAL_CLOSE);
    const pauses = [1000, 2000, 4000, 8000, 15_000, 15_000];
    for (let i = 0; i < pauses.length; i++) await attemptFails(world);
    await runSteps(world);
    expect(world.steps.filter((s) => s.kind === "wait").map((s) => Number(s.label))).toEqual(pauses);
    expect({ state: call.state, channel: call.channelId, rooms: world.liveRooms.length, pipelines: world.liveMics.length }).toEqual({
      state: "idle",
      channel: null,
      rooms: 0,
      pipelines: 0,
    });
    expect(world.errors).toEqual([LOST, "Не удалось вернуться в голосовой канал"]);
  });

  test.each([
    ["leaves while it waits", "wait", "leave"],
    ["leaves while an attempt connects", "connect", "leave"],
    ["joins another channel while it waits", "wait", "join b"],
    ["joins another channel while an attempt connects", "connect", "join b"],
  ] as const)("the user %s: the attempts stop", async (_name, point, action) => {
    const { call, world, room } = await connectedIn("a");
    room.drop(SIGNAL_CLOSE);
    const held = await advanceTo(world, point);
    const mark = world.steps.length;
    if (action === "leave") void call.leave();
    else void call.join("b");
    await runSteps(world, held);
    held.resolve();
    await runSteps(world);
    const end = action === "leave" ? { state: "idle", channel: null, rooms: [] } : { state: "connected", channel: "b", rooms: ["b"] };
    expect({ state: call.state, channel: call.channelId, rooms: world.liveRooms.map((r) => r.channel) }).toEqual(end);
    expect(world.pending()).toEqual([]);
    // Nothing more was done for the lost channel: no token, connection or publication of "a".
    expect(world.steps.slice(mark).filter((s) => s.label === "a")).toEqual([]);
  });
});

describe("while the SDK tries to get the server back", () => {
  test.each(["signalReconnecting", "reconnecting"])("%s shows the call as reconnecting with the network lost, then back", async (event) => {
    const { call, room } = await connectedIn("a");
    room.emit(event);
    expect({ state: call.state, net: call.netQuality }).toEqual({ state: "reconnecting", net: "lost" });
    room.emit("reconnected");
    expect(call.state).toBe("connected");
  });
});
