import { describe, expect, test } from "vitest";
import { PcmRing, ringFrames } from "./pcmRing";

const frames = (...pairs: number[]) => Float32Array.from(pairs);
function pull(ring: PcmRing, n: number): number[] {
  const l = new Float32Array(n);
  const r = new Float32Array(n);
  ring.pull(l, r);
  return [...l].flatMap((v, i) => [v, r[i]!]);
}

describe("pcm-player ring", () => {
  test.each([
    [48000, 12000],
    [8000, 4800],
    [44100, 11025],
  ] as const)("%i Hz holds %i frames", (rate, n) => {
    expect(ringFrames(rate)).toBe(n);
  });

  test("plays whole frames in order, a trailing half frame is dropped, the rest is silence", () => {
    const ring = new PcmRing(48000);
    ring.push(frames(1, 2, 3, 4, 5));
    expect(ring.frames).toBe(2);
    expect(pull(ring, 3)).toEqual([1, 2, 3, 4, 0, 0]);
  });

  test("overflow drops the oldest frames", () => {
    const ring = new PcmRing(8000); // 4800 frames
    const block = (start: number, n: number) => Float32Array.from({ length: n * 2 }, (_, i) => start + Math.floor(i / 2));
    ring.push(block(0, 4000));
    ring.push(block(4000, 1000));
    expect(ring.frames).toBe(4800);
    expect(pull(ring, 1)).toEqual([200, 200]);
  });

  test("a block as large as the ring keeps only its newest samples", () => {
    const ring = new PcmRing(8000);
    ring.push(frames(9, 9));
    ring.push(Float32Array.from({ length: 5000 * 2 }, (_, i) => Math.floor(i / 2)));
    expect(ring.frames).toBe(4800);
    expect(pull(ring, 1)).toEqual([200, 200]);
  });
});
