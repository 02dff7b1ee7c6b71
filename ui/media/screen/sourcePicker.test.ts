// The picker's state over a faked controller: where the system's own dialog chooses the sources, its
// row comes from the listing, a choice is listed and its tab shown, a cancel changes nothing and a
// failure says why.
import { describe, expect, test, vi } from "vitest";
import type { CaptureSource, SourceListing } from "./sources";

const controller = vi.hoisted(() => ({
  sharing: [] as number[],
  listings: [] as SourceListing[],
  pick: (): Promise<"screen" | "window" | null> => Promise.resolve(null),
  listSources(): Promise<SourceListing> {
    return Promise.resolve(this.listings.length > 1 ? this.listings.shift()! : this.listings[0]!);
  },
  pickSource(): Promise<"screen" | "window" | null> {
    return this.pick();
  },
  previewScreen: () => Promise.resolve(),
  stopPreview: () => Promise.resolve(),
  grabFrame: () => Promise.resolve(null),
}));
vi.mock("../room/roomController.svelte", () => ({ roomController: controller }));

const { SourcePickerState } = await import("./sourcePicker.svelte");

const chosenWindow: CaptureSource = { kind: "window", id: 0x40000000, name: "Окно 1", width: 800, height: 600 };
const chosenMonitor: CaptureSource = { kind: "screen", id: 1, name: "Экран 1", width: 1920, height: 1080, primary: true };
const before: SourceListing = { sources: [], systemPicker: { kind: "portal", windows: true } };

type Case = [string, "screen" | "window" | null | Error, SourceListing, "screens" | "windows", CaptureSource[], string | null];

describe("source picker with the system's dialog", () => {
  test.each<Case>([
    ["a window", "window", { sources: [chosenWindow], systemPicker: before.systemPicker }, "windows", [chosenWindow], null],
    ["a monitor", "screen", { sources: [chosenMonitor], systemPicker: before.systemPicker }, "screens", [chosenMonitor], null],
    ["nothing (cancelled)", null, before, "screens", [], null],
    ["a failure", new Error("Системный выбор источника не удался: Start: the request failed"), before, "screens", [],
      "Системный выбор источника не удался: Start: the request failed"],
  ])("the dialog gives %s", async (_n, answer, after, tab, sources, error) => {
    controller.listings = [before, after];
    controller.pick = () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer));
    const picker = new SourcePickerState();
    const running = picker.run();
    await vi.waitFor(() => expect(picker.systemPicker).toEqual(before.systemPicker));
    await picker.pickSystem();
    expect(picker.tab).toBe(tab);
    expect(picker.sources).toEqual(sources);
    expect(picker.error).toBe(error);
    expect(picker.picking).toBe(false);
    picker.close();
    await running;
  });
});
