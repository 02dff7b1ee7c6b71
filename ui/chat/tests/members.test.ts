import { expect, test } from "vitest";
import { memberBlocks } from "../members";

const u = (id: string, extra: Partial<{ disabled: boolean; is_admin: boolean }> = {}) => ({
  id,
  username: id,
  avatar_version: 0,
  is_admin: false,
  disabled: false,
  ...extra,
});

test("voice members leave the online list; disabled people are listed nowhere; others' rooms are hinted", () => {
  const b = memberBlocks({
    users: [u("a"), u("b"), u("c"), u("d", { disabled: true }), u("e")],
    online: { a: true, b: true, d: true, e: true },
    voice: { c1: ["a"], c2: ["b"] },
    currentId: "c1",
    presenceKnown: true,
  });
  expect(b.voice).toEqual(["a"]);
  expect(b.online.map((x) => x.id)).toEqual(["b", "e"]);
  expect(b.offline.map((x) => x.id)).toEqual(["c"]);
  expect(b.elsewhere).toEqual({ b: "c2" });
});

test("with no open channel nobody is in the voice block", () => {
  const b = memberBlocks({ users: [u("a")], online: { a: true }, voice: { c1: ["a"] }, currentId: null, presenceKnown: true });
  expect(b.voice).toEqual([]);
  expect(b.online.map((x) => x.id)).toEqual(["a"]);
});

test("while the connection is down nobody is shown online or offline", () => {
  const b = memberBlocks({ users: [u("a"), u("b"), u("c", { disabled: true })], online: { a: true }, voice: {}, currentId: "c1", presenceKnown: false });
  expect(b.online).toEqual([]);
  expect(b.offline).toEqual([]);
  expect(b.unknown.map((x) => x.id)).toEqual(["a", "b"]);
});
