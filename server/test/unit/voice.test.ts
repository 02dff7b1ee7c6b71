import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { MEDIA_COALESCE_MS, VoiceState, type VoiceFrame } from "../../src/voice.ts";

const media = { camera: true, screen: false, muted: false, deafened: false };

function state() {
  const frames: VoiceFrame[] = [];
  const v = new VoiceState((f) => frames.push(f));
  const voices = () => frames.filter((f) => f.t === "voice").map((f) => `${f.user_id}${(f as { joined: boolean }).joined ? "+" : "-"}${(f as { channel_id: string }).channel_id}`);
  return { v, frames, voices };
}

describe("voice membership", () => {
  test("webhook sequences", () => {
    type Step = ["join" | "leave", string, string, string] | ["finish", string];
    const cases: Array<[string, Step[], Record<string, string[]>, string[]]> = [
      ["join then leave", [["join", "c1", "u1", "s1"], ["leave", "c1", "u1", "s1"]], {}, ["u1+c1", "u1-c1"]],
      ["the same join twice", [["join", "c1", "u1", "s1"], ["join", "c1", "u1", "s1"]], { c1: ["u1"] }, ["u1+c1"]],
      // a second device or a reconnect: one user, two participant sessions
      ["two sessions, one leaves", [["join", "c1", "u1", "s1"], ["join", "c1", "u1", "s2"], ["leave", "c1", "u1", "s1"]], { c1: ["u1"] }, ["u1+c1"]],
      ["leave overtook join", [["leave", "c1", "u1", "s1"], ["join", "c1", "u1", "s1"]], {}, []],
      ["leave of an unknown session", [["join", "c1", "u1", "s1"], ["leave", "c1", "u1", "s9"]], { c1: ["u1"] }, ["u1+c1"]],
      ["switching rooms", [["join", "c1", "u1", "s1"], ["join", "c2", "u1", "s2"], ["leave", "c1", "u1", "s1"]], { c2: ["u1"] }, ["u1+c1", "u1+c2", "u1-c1"]],
      ["room finished", [["join", "c1", "u1", "s1"], ["join", "c1", "u2", "s2"], ["finish", "c1"], ["join", "c1", "u1", "s1"]], {}, ["u1+c1", "u2+c1", "u1-c1", "u2-c1"]],
    ];
    for (const [label, steps, snapshot, events] of cases) {
      const { v, voices } = state();
      for (const s of steps) {
        if (s[0] === "join") v.joined(s[1], s[2], s[3]);
        else if (s[0] === "leave") v.leftRoom(s[1], s[2], s[3]);
        else v.roomFinished(s[1]);
      }
      assert.deepEqual(v.snapshot(), snapshot, label);
      assert.deepEqual(voices(), events, label);
    }
  });

  test("media flags: only members, once per change, dropped when the last room is left", () => {
    const { v, frames } = state();
    v.setMedia("u1", media);
    assert.equal(frames.length, 0, "not in a room: kept for the join");
    v.joined("c1", "u1", "s1");
    assert.deepEqual(frames.at(-1), { t: "voice_media", user_id: "u1", active: true, ...media }, "applied at the join");
    v.setMedia("u1", media);
    v.setMedia("u1", { ...media });
    v.joined("c2", "u1", "s2");
    v.leftRoom("c1", "u1", "s1");
    assert.deepEqual(v.mediaSnapshot(), { u1: media }, "still in c2");
    v.leftRoom("c2", "u1", "s2");
    assert.deepEqual(v.mediaSnapshot(), {});
    assert.deepEqual(
      frames.filter((f) => f.t === "voice_media"),
      [
        { t: "voice_media", user_id: "u1", active: true, ...media },
        { t: "voice_media", user_id: "u1", active: false },
      ],
    );
  });

  test("reconciling with LiveKit's list heals lost webhooks without undoing newer ones", () => {
    const { v, voices } = state();
    v.joined("c1", "gone", "s-old", 1000); // its leave webhook was lost
    v.joined("c1", "fresh", "s-new", 5000); // learnt after the list was fetched
    v.reconcile([{ room: "c2", identity: "missed", sid: "s-m" }], 3000);
    assert.deepEqual(v.snapshot(), { c1: ["fresh"], c2: ["missed"] });
    assert.deepEqual(voices(), ["gone+c1", "fresh+c1", "gone-c1", "missed+c2"]);
    v.reconcile([{ room: "c2", identity: "missed", sid: "s-m" }], 3000);
    assert.equal(voices().length, 4, "a second pass with the same list changes nothing");
  });

  test("a burst of reports becomes its first and its last state", async () => {
    let now = 0;
    const frames: VoiceFrame[] = [];
    const v = new VoiceState((f) => frames.push(f), () => now);
    v.joined("c1", "u1", "s1");
    v.joined("c1", "u2", "s2");
    for (let i = 0; i < 1000; i++) v.setMedia("u1", { ...media, camera: i % 2 === 0 });
    v.setMedia("u2", media); // another user is not held back by u1's burst
    const sent = (user: string) => frames.filter((f) => f.t === "voice_media" && f.user_id === user);
    assert.deepEqual(sent("u1").map((f) => (f as { camera: boolean }).camera), [true]);
    assert.equal(sent("u2").length, 1);
    now += MEDIA_COALESCE_MS;
    // the coalescing timer is a real one
    for (const end = Date.now() + 5000; sent("u1").length < 2 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(sent("u1").map((f) => (f as { camera: boolean }).camera), [true, false], "the last state follows");
    assert.deepEqual(v.mediaSnapshot().u1, { ...media, camera: false });
  });

  test("reports of one user go out at most once per 100 ms", () => {
    // [ms after the last one went out, does the next go out at once]
    const cases: Array<[number, boolean]> = [
      [10, false],
      [99, false],
      [100, true],
    ];
    for (const [after, atOnce] of cases) {
      let now = 0;
      const frames: VoiceFrame[] = [];
      const v = new VoiceState((f) => frames.push(f), () => now);
      v.joined("c1", "u1", "s1");
      v.setMedia("u1", media);
      now += after;
      v.setMedia("u1", { ...media, muted: true });
      assert.equal(frames.filter((f) => f.t === "voice_media").length, atOnce ? 2 : 1, `${after} ms`);
      v.leftRoom("c1", "u1", "s1"); // drops the waiting one
    }
  });

  test("an early report waits for the join only so long", () => {
    let now = 0;
    const frames: VoiceFrame[] = [];
    const v = new VoiceState((f) => frames.push(f), () => now);
    v.setMedia("late", media);
    now += 60_000;
    v.joined("c1", "late", "s1");
    assert.deepEqual(v.mediaSnapshot(), {});
  });
});
