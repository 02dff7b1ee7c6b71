import { describe, expect, test } from "vitest";
import { colorOfWireId, decodeInkMessage, encodeCoord, encodeInkMessage, strokeWireId } from "./wire";

const bytesOf = (value: unknown): Uint8Array => new TextEncoder().encode(typeof value === "string" ? value : JSON.stringify(value));
const ok = { v: 1, s: "TR_abc", i: 4 * 4294967296 + 7, p: [0, 10000, 5000, 2500] };

describe("received ink messages", () => {
  test.each([
    ["a valid message", ok, true],
    ["a valid colour key", { ...ok, c: 7 }, true],
    ["six keys", { ...ok, c: 1, x: 1 }, false],
    ["a fifth key that is not c", { ...ok, x: 1 }, false],
    ["a c of 8", { ...ok, c: 8 }, false],
    ["a c of 1.5", { ...ok, c: 1.5 }, false],
    ["version 2", { ...ok, v: 2 }, false],
    ["an empty stream key", { ...ok, s: "" }, false],
    ["a stream key of 201 characters", { ...ok, s: "k".repeat(201) }, false],
    ["a stream key of 200 characters", { ...ok, s: "k".repeat(200) }, true],
    ["a negative id", { ...ok, i: -1 }, false],
    ["an id above 2^53 − 1", { ...ok, i: 2 ** 53 }, false],
    ["a fractional id", { ...ok, i: 1.5 }, false],
    ["a string id", { ...ok, i: "1" }, false],
    ["an odd number of coordinates", { ...ok, p: [1, 2, 3] }, false],
    ["no coordinates", { ...ok, p: [] }, false],
    ["48 points", { ...ok, p: Array(96).fill(1) }, true],
    ["49 points", { ...ok, p: Array(98).fill(1) }, false],
    ["a coordinate of 10001", { ...ok, p: [0, 10001] }, false],
    ["a negative coordinate", { ...ok, p: [-1, 0] }, false],
    ["a fractional coordinate", { ...ok, p: [0.5, 0] }, false],
    ["a null coordinate", { ...ok, p: [null, 0] }, false],
    ["an array", [1, 2, 3, 4], false],
    ["null", null, false],
    ["a missing key", { v: 1, s: "a", i: 1, c: 1 }, false],
  ])("%s", (_name, message, accepted) => {
    expect(decodeInkMessage(bytesOf(message)) !== null).toBe(accepted);
  });

  test.each([
    ["empty", new Uint8Array(0)],
    ["more than 2000 bytes", bytesOf({ ...ok, s: "k".repeat(200) }.s.padEnd(2001, " "))],
    ["invalid UTF-8", new Uint8Array([0x7b, 0xff, 0x7d])],
    ["not JSON", bytesOf("{v:1}")],
  ])("rejects a payload that is %s", (_name, bytes) => {
    expect(decodeInkMessage(bytes)).toBeNull();
  });

  test("rejects a valid object padded past 2000 bytes", () => {
    const padded = JSON.stringify(ok).replace("{", "{" + " ".repeat(2000));
    expect(decodeInkMessage(bytesOf(padded))).toBeNull();
  });

  test("decodes points and takes the colour from c, else from the id", () => {
    expect(decodeInkMessage(bytesOf(ok))).toEqual({ stream: "TR_abc", id: ok.i, points: [0, 1, 0.5, 0.25], color: 3 });
    expect(decodeInkMessage(bytesOf({ ...ok, c: 0 }))?.color).toBe(0);
    expect(decodeInkMessage(bytesOf({ ...ok, i: 12 }))?.color).toBeNull();
  });
});

describe("stroke ids and coordinates", () => {
  test.each([
    [7, 3, 4 * 4294967296 + 7],
    [1, 0, 4294967296 + 1],
    [Number.MAX_SAFE_INTEGER, 0, null],
    [2 ** 53 - 1 - 8 * 4294967296, 7, 2 ** 53 - 1],
  ])("stroke %d in colour %d → id %s", (seq, color, want) => {
    expect(strokeWireId(seq, color)).toBe(want);
  });

  test.each([
    [12, null],
    [4294967296, 0],
    [4 * 4294967296 + 7, 3],
    [8 * 4294967296 + 1, 7],
    [9 * 4294967296, null],
  ])("id %d carries colour %s", (id, want) => {
    expect(colorOfWireId(id)).toBe(want);
  });

  test.each([
    [0.5, 5000],
    [-0.1, 0],
    [1.7, 10000],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    [0.12345, 1235],
  ])("fraction %d → %d on the wire", (f, want) => {
    expect(encodeCoord(f)).toBe(want);
  });

  test("a green stroke is sent with its colour in the id and round-trips", () => {
    const id = strokeWireId(5, 3)!;
    const bytes = encodeInkMessage("TR_x", id, [0.25, 0.75])!;
    expect(JSON.parse(new TextDecoder().decode(bytes))).toEqual({ v: 1, s: "TR_x", i: 4 * 4294967296 + 5, p: [2500, 7500] });
    expect(decodeInkMessage(bytes)?.color).toBe(3);
  });
});
