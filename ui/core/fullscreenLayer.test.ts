import { describe, expect, test } from "vitest";
import { layerParent } from "./fullscreenLayer";

describe("layerParent", () => {
  const el = (tagName: string): Element => ({ tagName }) as Element;
  test.each([
    ["nothing in full screen", null, false],
    ["a container in full screen", el("DIV"), true],
    ["a section in full screen", el("section"), true],
    ["a video in full screen", el("VIDEO"), false],
    ["a canvas in full screen", el("CANVAS"), false],
    ["an iframe in full screen", el("IFRAME"), false],
  ])("%s", (_name, fullscreen, inside) => {
    expect(layerParent(fullscreen)).toBe(inside ? fullscreen : null);
  });
});
