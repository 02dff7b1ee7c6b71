import { describe, expect, test } from "vitest";
import { AttachmentCacheCore } from "../attachmentCacheCore";

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10]);

function setup(capacity = 3, type = "image/png") {
  const live = new Set<string>();
  const downloads: string[] = [];
  let n = 0;
  const gates = new Map<string, () => void>();
  const cache = new AttachmentCacheCore(
    {
      download: async (id) => {
        downloads.push(id);
        if (id.startsWith("slow")) await new Promise<void>((r) => gates.set(id, r));
        return new Blob([PNG], { type });
      },
      createUrl: () => {
        const url = `blob:${++n}`;
        live.add(url);
        return url;
      },
      revokeUrl: (url) => live.delete(url),
    },
    capacity,
  );
  return { cache, live, downloads, gates };
}

describe("attachment cache", () => {
  test("evicts the least recently used unpinned entry beyond capacity", async () => {
    const { cache, live } = setup(3);
    for (const id of ["a", "b", "c"]) await cache.get(id, "image");
    await cache.get("a", "image"); // a becomes most recent
    await cache.get("d", "image");
    expect(["a", "b", "c", "d"].filter((id) => cache.has(id))).toEqual(["a", "c", "d"]);
    expect(live.size).toBe(3);
  });

  test("pinned entries stay; release runs eviction", async () => {
    const { cache, live } = setup(2);
    for (const id of ["a", "b"]) {
      await cache.get(id, "image");
      cache.hold(id);
    }
    cache.hold("c");
    await cache.get("c", "image");
    expect(live.size).toBe(3); // every id pinned: eviction stops
    cache.release("a");
    expect(cache.has("a")).toBe(false);
    expect(live.size).toBe(2);
  });

  test("a fresh entry is never evicted before its caller gets it, even when all others are pinned", async () => {
    const { cache, live } = setup(1);
    await cache.get("a", "image");
    cache.hold("a");
    const url = await cache.get("b", "image");
    expect(live.has(url)).toBe(true);
    await cache.get("c", "image"); // now b, unpinned and older, goes
    expect(cache.has("b")).toBe(false);
    expect(cache.has("a")).toBe(true);
  });

  test("a load in progress is shared", async () => {
    const { cache, downloads, gates } = setup();
    const p1 = cache.get("slow1", "image");
    const p2 = cache.get("slow1", "image");
    await Promise.resolve();
    gates.get("slow1")!();
    expect(await p1).toBe(await p2);
    expect(downloads).toEqual(["slow1"]);
  });

  test("clear cancels running loads and frees every URL", async () => {
    const { cache, live, gates } = setup();
    await cache.get("a", "image");
    const p = cache.get("slow1", "image");
    await Promise.resolve();
    cache.clear();
    gates.get("slow1")!();
    await expect(p).rejects.toThrow("Отменено");
    expect(live.size).toBe(0);
    expect(cache.has("a")).toBe(false);
  });

  test.each([
    { type: "image/png", kind: "voice" as const },
    { type: "audio/webm", kind: "image" as const },
    { type: "application/pdf", kind: "image" as const },
  ])("a $type file asked for as $kind is refused", async ({ type, kind }) => {
    const { cache, live } = setup(3, type);
    await expect(cache.get("x", kind)).rejects.toThrow("Неподдерживаемый тип файла");
    expect(live.size).toBe(0);
  });

  test("prime never replaces an existing URL; invalidate frees one", async () => {
    const { cache, live } = setup();
    cache.prime("a", new Blob([PNG], { type: "image/png" }));
    const url = cache.peek("a");
    cache.prime("a", new Blob([PNG], { type: "image/png" }));
    expect(cache.peek("a")).toBe(url);
    cache.invalidate("a");
    expect(cache.peek("a")).toBeNull();
    expect(live.size).toBe(0);
  });
});
