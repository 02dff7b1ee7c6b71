import { describe, expect, test } from "vitest";
import {
  addMessage,
  applyChannelMeta,
  applyDeletion,
  applyEdit,
  applyFullLoad,
  applyHistory,
  applyReaction,
  applyReady,
  applyVoice,
  applyVoiceMedia,
  dropOtherHistory,
  emptyData,
  removeChannel,
  userList,
  userName,
  type ChatData,
} from "../chatModel";
import { previewText, unreadBadge } from "../records";

const channel = (id: string, name = id) => ({ id, name, created_by: "u1", created_at: "2024-01-01T00:00:00Z", unread: 0, last_message_id: 0 });
const text = (id: number, cid = "c1") => ({ id, channel_id: cid, user_id: "u1", username: "Анна", body: `m${id}`, kind: "text", created_at: "2024-01-01T00:00:00Z" });
const image = (id: number, attachment: unknown = null) => ({ ...text(id), kind: "image", body: "", attachment });

function loaded(): ChatData {
  const d = emptyData();
  applyFullLoad(d, {
    users: { users: [{ id: "u1", username: "Анна" }, { id: "u2", username: "борис" }, { id: "u3", username: "Ёлка" }], online: ["u1"] },
    channels: [channel("c1"), channel("c2"), channel("c3")],
    voice: { c1: ["u2"] },
  });
  applyHistory(d, "c1", [text(1), text(2)], false);
  applyHistory(d, "c2", [text(5, "c2")], false);
  return d;
}

describe("full load", () => {
  test("keeps the current channel if it still exists, else takes the first", () => {
    const d = loaded();
    d.currentId = "c2";
    applyFullLoad(d, { users: { users: [], online: [] }, channels: [channel("c1"), channel("c2")], voice: {} });
    expect(d.currentId).toBe("c2");
    applyFullLoad(d, { users: { users: [], online: [] }, channels: [channel("c3")], voice: {} });
    expect(d.currentId).toBe("c3");
    applyFullLoad(d, { users: { users: [], online: [] }, channels: [], voice: {} });
    expect(d.currentId).toBeNull();
    expect(d.loaded).toBe(true);
  });

  test("users sort by name with Russian collation ignoring case", () => {
    expect(userList(loaded()).map((u) => u.username)).toEqual(["Анна", "борис", "Ёлка"]);
    expect(userName(loaded(), "nobody")).toBe("Неизвестный");
  });
});

describe("history", () => {
  test("exactly 50 records means more may exist; an empty older page ends it", () => {
    const d = emptyData();
    applyHistory(d, "c1", Array.from({ length: 50 }, (_, i) => text(i + 51)), false);
    expect(d.hasMore.c1).toBe(true);
    applyHistory(d, "c1", [], true);
    expect(d.hasMore.c1).toBe(false);
    expect(d.messages.c1).toHaveLength(50);
  });

  test("an older page that overlaps the loaded list adds only what is new", () => {
    const d = loaded();
    applyHistory(d, "c1", [text(0), text(1), text(2)], true);
    expect(d.messages.c1.map((m) => m.id)).toEqual([0, 1, 2]);
  });

  test.each([
    { name: "a loaded list keeps what arrived after the page", before: [1, 2, 7], page: [1, 2, 3], arrived: [], want: [1, 2, 3, 7] },
    { name: "an unloaded list takes what arrived while the page was on its way", before: null, page: [1, 2, 3], arrived: [4, 6], want: [1, 2, 3, 4, 6] },
    { name: "a message both in the page and arrived is kept once", before: null, page: [1, 2, 3], arrived: [3, 4], want: [1, 2, 3, 4] },
    { name: "an empty page keeps every later arrival", before: null, page: [], arrived: [1], want: [1] },
    { name: "older loaded messages the page does not hold are replaced", before: [0, 1], page: [1, 2], arrived: [], want: [1, 2] },
  ])("latest page: $name", ({ before, page, arrived, want }) => {
    const d = loaded();
    const { c1, ...others } = d.messages;
    d.messages = before ? { ...others, c1: before.map((id) => ({ ...c1[0], id })) } : others;
    applyHistory(d, "c1", page.map((id) => text(id)), false, arrived.map((id) => ({ ...d.messages.c2[0], ...text(id) }) as never));
    expect(d.messages.c1.map((m) => m.id)).toEqual(want);
  });

  test("an older page goes in front", () => {
    const d = loaded();
    applyHistory(d, "c1", [{ ...text(0), kind: "weird", body: 5 }], true);
    expect(d.messages.c1.map((m) => m.id)).toEqual([0, 1, 2]);
    expect(d.messages.c1[0]).toMatchObject({ kind: "text", body: "", attachment: null, reactions: [] });
  });
});

test.each([
  { name: "an older page", change: (d: ChatData) => applyHistory(d, "c1", [text(0)], true) },
  { name: "a new message", change: (d: ChatData) => addMessage(d, text(3)) },
  { name: "a reaction", change: (d: ChatData) => applyReaction(d, "c1", 1, "me", "👍", true) },
  { name: "a channel's removal", change: (d: ChatData) => removeChannel(d, "c2") },
])("$name puts new lists in and leaves the old ones as they were", ({ change }) => {
  const d = loaded();
  const map = d.messages;
  const list = map.c1;
  const copy = [...list];
  const record = list[0];
  change(d);
  expect(d.messages).not.toBe(map);
  expect(list).toEqual(copy);
  expect(record.reactions).toEqual([]);
});

describe("adding messages", () => {
  test("a reply and its realtime event give one copy", () => {
    const d = loaded();
    expect(addMessage(d, text(3)).result).toBe("appended");
    expect(addMessage(d, text(3)).result).toBe("ignored");
    expect(d.messages.c1.map((m) => m.id)).toEqual([1, 2, 3]);
    expect(d.channels[0].last_message_id).toBe(3);
  });

  test("a picture waits for its attachment, and the attachment copy replaces one without it", () => {
    const d = loaded();
    expect(addMessage(d, image(3)).result).toBe("ignored");
    expect(d.messages.c1).toHaveLength(2);
    // A text-kind record with the same id arrived first (an older server), then the full one.
    d.messages = { ...d.messages, c1: [...d.messages.c1, { ...d.messages.c1[0], id: 4, reactions: [{ emoji: "👍", user_ids: ["u2"] }] }] };
    expect(addMessage(d, image(4, { id: "a4", mime: "image/png" })).result).toBe("replaced");
    expect(d.messages.c1[2]).toMatchObject({ kind: "image", attachment: { id: "a4" }, reactions: [{ emoji: "👍" }] });
    expect(addMessage(d, image(4, { id: "a4", mime: "image/png" })).result).toBe("ignored");
  });

  test("a message that arrives out of order goes where its id belongs", () => {
    const d = loaded();
    addMessage(d, text(5));
    addMessage(d, text(4));
    addMessage(d, text(3));
    expect(d.messages.c1.map((m) => m.id)).toEqual([1, 2, 3, 4, 5]);
  });

  test("a channel without loaded history only raises its last message id", () => {
    const d = loaded();
    expect(addMessage(d, text(9, "c3")).result).toBe("not-loaded");
    expect(d.messages.c3).toBeUndefined();
    expect(d.channels[2].last_message_id).toBe(9);
  });
});

describe("reactions from events", () => {
  test("an echo of one's own reaction leaves the record untouched", () => {
    const d = loaded();
    expect(applyReaction(d, "c1", 1, "me", "👍", true)).toBe(true);
    const record = d.messages.c1[0];
    expect(applyReaction(d, "c1", 1, "me", "👍", true)).toBe(false);
    expect(d.messages.c1[0]).toBe(record);
    expect(record.reactions).toEqual([{ emoji: "👍", user_ids: ["me"] }]);
    expect(applyReaction(d, "c1", 99, "me", "👍", true)).toBe(false);
    expect(applyReaction(d, "c9", 1, "me", "👍", true)).toBe(false);
  });
});

describe("edits and deletions", () => {
  const at = (iso: string) => ({ ...text(2), body: `при ${iso}`, edited_at: iso });
  test.each([
    ["an edit replaces the text and keeps the reactions", [at("2024-01-01T00:01:00Z")], "при 2024-01-01T00:01:00Z", true],
    ["the reply and its event give one change", [at("2024-01-01T00:01:00Z"), at("2024-01-01T00:01:00Z")], "при 2024-01-01T00:01:00Z", false],
    ["an older edit arriving late is ignored", [at("2024-01-01T00:02:00Z"), at("2024-01-01T00:01:00Z")], "при 2024-01-01T00:02:00Z", false],
  ] as const)("%s", (_what, edits, body, lastChanged) => {
    const d = loaded();
    applyReaction(d, "c1", 2, "u2", "👍", true);
    let changed = false;
    for (const e of edits) changed = applyEdit(d, e);
    const m = d.messages.c1!.find((x) => x.id === 2)!;
    expect([m.body, changed]).toEqual([body, lastChanged]);
    expect(m.reactions).toEqual([{ emoji: "👍", user_ids: ["u2"] }]);
  });

  test("a deleted message loses text, attachment and reactions, stays in place, and takes no later edit", () => {
    const d = loaded();
    addMessage(d, image(3, { id: "a3", mime: "image/png" }));
    applyReaction(d, "c1", 3, "u2", "👍", true);
    expect(applyDeletion(d, "c1", 3)).toBe(true);
    expect(applyDeletion(d, "c1", 3)).toBe(false);
    const m = d.messages.c1!.find((x) => x.id === 3)!;
    expect([m.deleted, m.body, m.attachment, m.reactions]).toEqual([true, "", null, []]);
    expect(d.messages.c1!.map((x) => x.id)).toEqual([1, 2, 3]);
    expect(applyEdit(d, { ...image(3), body: "снова", edited_at: "2024-01-02T00:00:00Z" })).toBe(false);
    expect(applyDeletion(d, "c9", 3)).toBe(false);
  });
});

describe("channels", () => {
  test("an update of an unknown channel changes nothing", () => {
    const d = loaded();
    const before = structuredClone(d.channels);
    applyChannelMeta(d, { id: "zz", name: "x" });
    expect(d.channels).toEqual(before);
    applyChannelMeta(d, { ...channel("c2", "Игры"), unread: 7 });
    expect(d.channels[1]).toMatchObject({ name: "Игры", unread: 0 });
  });

  test.each([
    { name: "deleting the open channel opens the first remaining", current: "c1", remove: ["c1"], want: "c2" },
    { name: "deleting another keeps the open one", current: "c2", remove: ["c3"], want: "c2" },
    { name: "deleting every channel leaves none open", current: "c1", remove: ["c1", "c2", "c3"], want: null },
  ])("$name", ({ current, remove, want }) => {
    const d = loaded();
    d.currentId = current;
    for (const id of remove) removeChannel(d, id);
    expect(d.currentId).toBe(want);
  });

  test("deleting a channel drops its history, voice list and the media of people in no other room", () => {
    const d = loaded();
    d.media.u2 = { camera: true, screen: false, muted: false, deafened: false };
    removeChannel(d, "c1");
    expect(d.messages.c1).toBeUndefined();
    expect(d.voice.c1).toBeUndefined();
    expect(d.media.u2).toBeUndefined();
  });

  test("deleting a channel keeps the media of people still in another room", () => {
    const d = loaded();
    applyVoice(d, "c2", "u2", true);
    d.media.u2 = { camera: true, screen: false, muted: false, deafened: false };
    removeChannel(d, "c1");
    expect(d.voice).toEqual({ c2: ["u2"] });
    expect(d.media.u2).toMatchObject({ camera: true });
  });
});

describe("presence and voice", () => {
  test("ready replaces online, voice and media (absent media → empty)", () => {
    const d = loaded();
    d.media.u2 = { camera: true, screen: true, muted: false, deafened: false };
    applyReady(d, { t: "ready", online: ["u3"], voice: { c2: ["u1"] } });
    expect(d.online).toEqual({ u3: true });
    expect(d.voice).toEqual({ c2: ["u1"] });
    expect(d.media).toEqual({});
  });

  test("leaving the last room removes the camera and screen icons", () => {
    const d = loaded();
    applyVoice(d, "c2", "u2", true);
    applyVoice(d, "c2", "u2", true);
    expect(d.voice.c2).toEqual(["u2"]);
    applyVoiceMedia(d, { user_id: "u2", active: true, camera: true, screen: true, muted: false, deafened: false });
    applyVoice(d, "c1", "u2", false);
    expect(d.voice.c1).toBeUndefined();
    expect(d.media.u2).toMatchObject({ camera: true, screen: true });
    applyVoice(d, "c2", "u2", false);
    expect(d.voice).toEqual({});
    expect(d.media.u2).toBeUndefined();
  });

  test("inactive media drops the state", () => {
    const d = loaded();
    applyVoiceMedia(d, { user_id: "u2", active: true, camera: false, screen: false, muted: true, deafened: true });
    expect(d.media.u2).toEqual({ camera: false, screen: false, muted: true, deafened: true });
    applyVoiceMedia(d, { user_id: "u2", active: false });
    expect(d.media.u2).toBeUndefined();
  });
});

test("resync keeps only the current channel's history", () => {
  const d = loaded();
  d.hasMore.c2 = true;
  dropOtherHistory(d, "c1");
  expect(Object.keys(d.messages)).toEqual(["c1"]);
  expect(d.hasMore.c2).toBeUndefined();
});

test.each([
  [{ kind: "image" as const, body: "  смотри " }, "📷 Изображение — смотри"],
  [{ kind: "image" as const, body: "  " }, "📷 Изображение"],
  [{ kind: "voice" as const, body: "" }, "🎤 Голосовое сообщение"],
  [{ kind: "text" as const, body: "привет" }, "привет"],
])("preview %o", (m, want) => {
  expect(previewText(m)).toBe(want);
});

test.each([
  [1, "1"],
  [99, "99"],
  [100, "99+"],
  [150, "99+"],
])("unread %i → %s", (n, want) => {
  expect(unreadBadge(n)).toBe(want);
});

import { renameTarget } from "../channelEdit";

test.each([
  { typed: "  Игры   и   музыка ", current: "Игры", want: "Игры и музыка" },
  { typed: "Игры", current: "Игры", want: null },
  { typed: "   ", current: "Игры", want: null },
  { typed: "\tновый\nканал", current: "Игры", want: "новый канал" },
])("rename '$typed' → $want", ({ typed, current, want }) => {
  expect(renameTarget(typed, current)).toBe(want);
});
