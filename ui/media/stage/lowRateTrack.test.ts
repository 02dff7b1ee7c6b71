import { describe, expect, test, vi } from "vitest";
import { frameDue, lowRateTrack } from "./lowRateTrack";

describe("frameDue", () => {
  test.each([
    { now: 0, last: undefined, fps: 5, due: true },
    { now: 100, last: 0, fps: 5, due: false },
    { now: 180, last: 0, fps: 5, due: true },
    { now: 170, last: 0, fps: 5, due: false },
    { now: 66, last: 0, fps: 15, due: true },
    { now: 33, last: 0, fps: 15, due: false },
  ])("a frame at $now ms after one at $last, held to $fps a second: $due", ({ now, last, fps, due }) => {
    expect(frameDue(now, last, fps)).toBe(due);
  });
});

describe("lowRateTrack", () => {
  function setup(frameCount: number) {
    const clone = { stop: vi.fn(), applyConstraints: vi.fn(async () => {}) };
    const source = { clone: () => clone, stop: vi.fn() };
    const frames = Array.from({ length: frameCount }, (_, i) => ({ i, close: vi.fn() }));
    const written: number[] = [];
    const generator = {
      stop: vi.fn(),
      writable: new WritableStream<{ i: number }>({ write: (f) => void written.push(f.i) }),
    };
    const readable = new ReadableStream({
      start(c) {
        for (const f of frames) c.enqueue(f);
        c.close();
      },
    });
    let t = 0;
    const copy = lowRateTrack(
      source as unknown as MediaStreamTrack,
      5,
      { generator: () => generator as never, processor: () => ({ readable: readable as never }) },
      // A 30 fps source: one frame every 33.3 ms.
      () => (t++ * 1000) / 30,
    );
    return { copy, source, clone, frames, written, generator };
  }

  test("a 30 fps source held to 5 passes every sixth frame and closes the others", async () => {
    const { frames, written } = setup(30);
    await vi.waitFor(() => expect(frames.filter((f) => f.close.mock.calls.length).length + written.length).toBe(30));
    expect(written).toEqual([0, 6, 12, 18, 24]);
  });

  test("stopping the copy stops its clone and generator, never the source", async () => {
    const { copy, source, clone, generator } = setup(1);
    copy.stop();
    copy.stop();
    expect(clone.stop).toHaveBeenCalledTimes(1);
    expect(generator.stop).toHaveBeenCalledTimes(1);
    expect(source.stop).not.toHaveBeenCalled();
  });

  test("without the engine's frame streams the clone itself carries the rate cap", () => {
    const clone = { stop: vi.fn(), applyConstraints: vi.fn(async () => {}) };
    const source = { clone: () => clone, stop: vi.fn() };
    const copy = lowRateTrack(source as unknown as MediaStreamTrack, 5, null);
    expect(copy.track).toBe(clone);
    expect(clone.applyConstraints).toHaveBeenCalledWith(expect.objectContaining({ frameRate: { max: 5 } }));
    copy.stop();
    expect(source.stop).not.toHaveBeenCalled();
  });
});
