import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { VoiceState, type VoiceFrame } from "../../src/voice.ts";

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
    assert.equal(frames.length, 0, "not in a room");
    v.joined("c1", "u1", "s1");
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
});
