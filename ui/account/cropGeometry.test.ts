import { describe, expect, test } from "vitest";
import { arrowStep, clampFraming, coverScale, panBy, pictureRect, pinchZoom, wheelPixels, wheelZoom, zoomAbout, type Framing } from "./cropGeometry";

const frame = (width: number, height: number, zoom = 1, x = 0, y = 0): Framing => ({ width, height, zoom, x, y });

describe("cover scale", () => {
  test.each([
    [560, 280, 1], // wide: height fits exactly
    [1000, 500, 0.56],
    [100, 400, 2.8], // narrow: width fits
    [280, 280, 1],
    [0, 500, 1], // unusable side
  ])("%d × %d → %d", (w, h, want) => {
    expect(coverScale(w, h)).toBeCloseTo(want, 10);
  });
});

describe("offset clamping", () => {
  test.each([
    ["a wide panorama at zoom 1 moves only sideways", frame(3000, 500), 1000, 1000, 700, 0],
    ["a square picture at zoom 1 does not move", frame(800, 800), 50, -50, 0, 0],
    ["zoom 2 on a square allows half the square", frame(800, 800, 2), 500, -500, 140, -140],
    ["small moves inside the limit are kept", frame(800, 800, 2), 30, -20, 30, -20],
  ])("%s", (_n, f, dx, dy, x, y) => {
    const out = panBy(f, dx, dy);
    expect(out.x).toBeCloseTo(x, 9);
    expect(out.y).toBeCloseTo(y, 9);
  });
});

describe("zoom about a point", () => {
  test("the picture point under the pointer stays under it", () => {
    const f = frame(1000, 1000, 1.5, 20, -10);
    const px = 200, py = 60;
    const scaleBefore = coverScale(1000, 1000) * f.zoom;
    const pictureX = (px - 140 - f.x) / scaleBefore;
    const pictureY = (py - 140 - f.y) / scaleBefore;
    const out = zoomAbout(f, 2.5, px, py);
    const scaleAfter = coverScale(1000, 1000) * out.zoom;
    expect(140 + out.x + pictureX * scaleAfter).toBeCloseTo(px, 9);
    expect(140 + out.y + pictureY * scaleAfter).toBeCloseTo(py, 9);
  });

  test.each([
    ["above 4 is clamped", frame(500, 500, 3), 9, 4],
    ["below 1 is clamped", frame(500, 500, 2), 0.2, 1],
    ["a change under 0.0001 is ignored", frame(500, 500, 2), 2.00005, 2],
  ])("%s", (_n, f, z, want) => {
    expect(zoomAbout(f, z, 10, 10).zoom).toBe(want);
  });

  test("the slider zooms about the centre and zooming out pulls the offset back inside", () => {
    const zoomedIn = zoomAbout(frame(800, 800), 3, 280, 280); // towards the bottom-right corner
    expect(zoomedIn.x).toBeLessThan(0);
    const back = zoomAbout(zoomedIn, 1); // centre
    expect([back.x, back.y]).toEqual([0, 0]);
  });

  test.each([
    ["pixels", 100, 0, 100],
    ["lines count 16 pixels", 3, 1, 48],
    ["pages count the square's height", 1, 2, 280],
  ])("wheel delta in %s", (_n, delta, mode, px) => {
    expect(wheelPixels(delta, mode)).toBe(px);
  });

  test("a wheel step multiplies the zoom by exp(−delta × 0.0015)", () => {
    expect(wheelZoom(frame(500, 500, 2), -200, 140, 140).zoom).toBeCloseTo(2 * Math.exp(0.3), 10);
  });

  test.each([
    [1, 100, 200, 2],
    [2, 100, 50, 1],
    [1, 0, 0, 1], // distances never below 1
    [1, 0.2, 3, 3],
  ])("pinch from zoom %d: distance %d → %d gives %d", (start, d0, d1, want) => {
    expect(pinchZoom(start, d0, d1)).toBeCloseTo(want, 10);
  });
});

describe("keys and output", () => {
  test.each([
    ["ArrowLeft", false, [-10, 0]],
    ["ArrowDown", true, [0, 24]],
    ["Enter", false, null],
  ])("%s shift=%s moves %j", (key, shift, want) => {
    expect(arrowStep(key, shift)).toEqual(want);
  });

  test("the 512 px output repeats the on-screen framing", () => {
    const f = clampFraming(frame(1000, 500, 2, 100, 0));
    const view = pictureRect(f, 280);
    const out = pictureRect(f, 512);
    const k = 512 / 280;
    expect(out.x).toBeCloseTo(view.x * k, 9);
    expect(out.width).toBeCloseTo(view.width * k, 9);
    // the picture still covers the square
    expect(out.x).toBeLessThanOrEqual(0);
    expect(out.x + out.width).toBeGreaterThanOrEqual(512);
    expect(out.y).toBeLessThanOrEqual(0);
    expect(out.y + out.height).toBeGreaterThanOrEqual(512);
  });
});
