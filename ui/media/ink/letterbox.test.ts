import { expect, test } from "vitest";
import { contentRect, pointerFraction } from "./letterbox";

test.each([
  ["wide picture in a tall box: bars above and below", [400, 400, 1920, 1080], { x: 0, y: 87.5, width: 400, height: 225 }],
  ["tall picture in a wide box: bars left and right", [800, 400, 1000, 1000], { x: 200, y: 0, width: 400, height: 400 }],
  ["exact fit", [1280, 720, 1920, 1080], { x: 0, y: 0, width: 1280, height: 720 }],
  ["unknown video size: the whole box", [640, 360, 0, 0], { x: 0, y: 0, width: 640, height: 360 }],
  ["non-finite video size: the whole box", [640, 360, Number.NaN, 1080], { x: 0, y: 0, width: 640, height: 360 }],
])("%s", (_name, [bw, bh, vw, vh], want) => {
  expect(contentRect(bw!, bh!, vw!, vh!)).toEqual(want);
});

test.each([
  ["top left of the picture", 10, 107.5, 0, 0],
  ["centre", 210, 220, 0.5, 0.5],
  ["bottom right of the picture", 410, 332.5, 1, 1],
  ["on the bar above the picture", 210, 20, 0.5, -87.5 / 225],
])("pointer at the %s", (_name, cx, cy, fx, fy) => {
  const content = contentRect(400, 400, 1920, 1080);
  const f = pointerFraction(cx, cy, { left: 10, top: 20 }, content);
  expect(f.x).toBeCloseTo(fx, 9);
  expect(f.y).toBeCloseTo(fy, 9);
});
