import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { VoiceState, type Member, type VoiceFrame } from "../../src/voice.ts";
import { VoiceWatch } from "../../src/voiceWatch.ts";

/** A stand-in for LiveKit's room service: its members, or down. */
function fakeLiveKit() {
  const lk = { down: false, members: [] as Member[], fullLists: 0 };
  const answer = <T>(value: () => T): Promise<T> => (lk.down ? Promise.reject(new Error("connect ECONNREFUSED")) : Promise.resolve(value()));
  const lister = {
    roomNames: () => answer(() => [...new Set(lk.members.map((m) => m.room))]),
    members: () => answer(() => (lk.fullLists++, [...lk.members])),
  };
  return { lk, lister };
}

function watched() {
  const { lk, lister } = fakeLiveKit();
  const clock = { now: 1_000_000 };
  const frames: VoiceFrame[] = [];
  const voice = new VoiceState((f) => frames.push(f), () => clock.now);
  const log: string[] = [];
  const watch = new VoiceWatch(lister, voice, async (m) => m.room !== "not-ours", (l) => log.push(l), () => clock.now);
  const leaves = () => frames.filter((f) => f.t === "voice" && !f.joined).map((f) => `${f.user_id}-${(f as { channel_id: string }).channel_id}`);
  return { lk, clock, voice, watch, log, leaves };
}

describe("voice membership against LiveKit's own lists", () => {
  test("at start, members are taken from LiveKit (only rooms and users this server tracks)", async () => {
    const { lk, voice, watch } = watched();
    lk.members = [
      { room: "c1", identity: "u1", sid: "s1" },
      { room: "not-ours", identity: "u2", sid: "s2" },
    ];
    await watch.check();
    assert.deepEqual(voice.snapshot(), { c1: ["u1"] });
  });

  test("LiveKit dies during a call: members stay while it is away and go when it answers without them", async () => {
    const { lk, clock, voice, watch, log, leaves } = watched();
    lk.members = [
      { room: "c1", identity: "u1", sid: "s1" },
      { room: "c1", identity: "u2", sid: "s2" },
    ];
    await watch.check();
    clock.now += 5_000;
    lk.down = true;
    await watch.check();
    await watch.check();
    assert.deepEqual(voice.snapshot(), { c1: ["u1", "u2"] }, "kept while LiveKit is away");
    assert.equal(log.filter((l) => l.includes("does not answer")).length, 1, "said once");
    // it comes back; u2's client rejoined the room already (its webhook came first), u1's did not
    clock.now += 5_000;
    lk.down = false;
    lk.members = [{ room: "c1", identity: "u2", sid: "s2-new" }];
    voice.joined("c1", "u2", "s2-new", clock.now + 1);
    clock.now += 5;
    await watch.check();
    assert.deepEqual(voice.snapshot(), { c1: ["u2"] });
    assert.deepEqual(leaves(), ["u1-c1"], "the same event as a normal leave");
    assert.ok(log.some((l) => l.includes("answers again")));
  });

  test("a restart between two polls: a room with members that LiveKit no longer has is compared at once", async () => {
    const { lk, clock, voice, watch, leaves } = watched();
    lk.members = [{ room: "c1", identity: "u1", sid: "s1" }];
    await watch.check();
    const lists = lk.fullLists;
    clock.now += 5_000;
    await watch.check();
    assert.equal(lk.fullLists, lists, "nothing changed: only the room list was asked for");
    lk.members = [];
    clock.now += 5_000;
    await watch.check();
    assert.deepEqual(voice.snapshot(), {});
    assert.deepEqual(leaves(), ["u1-c1"]);
  });

  test("a lost leave webhook in a room that lives on is healed by the full comparison each minute", async () => {
    const { lk, clock, voice, watch } = watched();
    lk.members = [
      { room: "c1", identity: "u1", sid: "s1" },
      { room: "c1", identity: "u2", sid: "s2" },
    ];
    await watch.check();
    lk.members = [{ room: "c1", identity: "u2", sid: "s2" }]; // u1 left; its webhook was lost
    clock.now += 59_000;
    await watch.check();
    assert.deepEqual(voice.snapshot(), { c1: ["u1", "u2"] });
    clock.now += 1_000;
    await watch.check();
    assert.deepEqual(voice.snapshot(), { c1: ["u2"] });
  });
});
