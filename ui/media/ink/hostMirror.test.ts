import { expect, test } from "vitest";
import { InkHostMirror, type LocalSource } from "./hostMirror";
import type { ShownStroke } from "./strokeStore";

interface Call {
  command: string;
  args: Record<string, unknown>;
}

function stroke(stream: string, points: number[], alpha = 1): ShownStroke {
  return { identity: "bob", stream, id: 1, points, color: "#ff3b30", createdAt: 0, updatedAt: 0, alpha };
}

function mirror(sources: LocalSource[]) {
  const calls: Call[] = [];
  const live = new Map<string, ShownStroke[]>();
  const m = new InkHostMirror(
    async (command, args) => {
      calls.push({ command, args });
      return null;
    },
    () => sources,
    (key) => live.get(key) ?? [],
  );
  const flush = (): Promise<void> => new Promise((r) => setTimeout(r, 0));
  return { m, calls, live, flush };
}

test("an unchanged picture is repeated every 200 ms; syncs in between send nothing", async () => {
  const { m, calls, live, flush } = mirror([{ sourceId: 7, streamKey: "TR_a" }]);
  live.set("TR_a", [stroke("TR_a", [0.1, 0.2])]);
  const sent: number[] = [];
  for (const t of [0, 100, 199, 200, 201, 399, 400]) {
    const before = calls.length;
    m.sync(t);
    await flush();
    if (calls.length > before) sent.push(t);
  }
  expect(sent).toEqual([0, 200, 400]);
  expect(calls[0]).toEqual({ command: "ink_show", args: { id: 7, seq: 1, strokes: [{ color: "#ff3b30", alpha: 1, points: [0.1, 0.2] }] } });
});

test("ticks sync at most once per 32 ms", async () => {
  const { m, calls, live, flush } = mirror([{ sourceId: 7, streamKey: "TR_a" }]);
  const synced: number[] = [];
  for (const t of [0, 8, 31, 32, 50, 63, 64, 100]) {
    live.set("TR_a", [stroke("TR_a", [t / 1000, 0])]);
    const before = calls.length;
    m.tick(t);
    await flush();
    if (calls.length > before) synced.push(t);
  }
  expect(synced).toEqual([0, 32, 64, 100]);
});

test("a changed picture goes out on the next sync, no faster than every 32 ms", async () => {
  const { m, calls, live, flush } = mirror([{ sourceId: 7, streamKey: "TR_a" }]);
  for (let t = 0; t <= 160; t += 16) {
    live.set("TR_a", [stroke("TR_a", [t / 1000, 0])]);
    m.tick(t);
    await flush();
  }
  expect(calls.length).toBe(6);
  expect(calls.every((c) => c.command === "ink_show")).toBe(true);
});

test("two shared monitors get separate overlays and sequences; a source left without strokes is hidden once", async () => {
  const { m, calls, live, flush } = mirror([
    { sourceId: 1, streamKey: "TR_a" },
    { sourceId: 2, streamKey: "TR_b" },
  ]);
  live.set("TR_a", [stroke("TR_a", [0.1, 0.1])]);
  live.set("TR_b", [stroke("TR_b", [0.9, 0.9])]);
  m.sync(0);
  await flush();
  live.set("TR_b", [stroke("TR_b", [0.9, 0.9], 0)]);
  m.sync(50);
  m.sync(100);
  await flush();
  expect(calls.map((c) => `${c.command} ${String(c.args.id)}#${String(c.args.seq)}`)).toEqual(["ink_show 1#1", "ink_show 2#1", "ink_hide 2#2"]);
  m.hideAll();
  live.set("TR_a", [stroke("TR_a", [0.2, 0.2])]);
  m.sync(300);
  expect(calls.slice(3).map((c) => `${c.command} ${String(c.args.id)}#${String(c.args.seq)}`)).toEqual(["ink_hide 1#2", "ink_show 1#3"]);
});

test("a failed show is retried on the next sync", async () => {
  const calls: number[] = [];
  const m = new InkHostMirror(
    async (_c, args) => {
      calls.push(args.seq as number);
      throw new Error("host busy");
    },
    () => [{ sourceId: 3, streamKey: "k" }],
    () => [stroke("k", [0.5, 0.5])],
  );
  m.tick(0);
  await new Promise((r) => setTimeout(r, 0));
  m.tick(40);
  expect(calls).toEqual([1, 2]);
});
