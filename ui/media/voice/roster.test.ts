import { expect, test } from "vitest";
import { rosterRows } from "./roster";
import type { CallParticipant } from "../room/participants";

const p = (id: string, local = false): CallParticipant => ({
  id, name: id, local, mic: "on", camera: false, screen: false, deafened: false, drawLocked: true, drawUnavailable: false, inkInPicture: false, watching: "", quality: "good",
});

test.each([
  ["no call: the server's list", { channelId: "a", voiceIds: ["x", "me"], callChannelId: null, participants: [] }, [["x"], ["me"]]],
  ["call elsewhere: never under another channel", { channelId: "a", voiceIds: ["x", "me"], callChannelId: "b", participants: [p("me", true)] }, [["x"]]],
  [
    "the call's channel: me first, live records",
    { channelId: "b", voiceIds: ["y", "me", "late"], callChannelId: "b", participants: [p("me", true), p("y")] },
    [["me", true], ["y", true], ["late", false]],
  ],
])("%s", (_n, input, rows) => {
  const got = rosterRows({ selfId: "me", ...input }).map((r) => (rows[0]!.length > 1 ? [r.id, !!r.live] : [r.id]));
  expect(got).toEqual(rows);
});
