import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";

// The host bridge, faked: commands are recorded, events are delivered by the test.
const handlers = new Map<string, (payload: unknown) => void>();
const calls: [string, unknown][] = [];
vi.mock("../../core/host", () => ({
  WINDOW_CREATED: "window://created",
  WINDOW_CREATION_ERROR: "window://creation-error",
  WINDOW_DESTROYED: "window://destroyed",
  invoke: async (command: string, args: unknown) => {
    calls.push([command, args]);
    return command === "window:list" ? ["main", "popout-0000abcd"] : null;
  },
  listen: async (event: string, handler: (payload: unknown) => void) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  },
}));

const { hostWindowShell } = await import("./windowShell");
const spec = { label: "popout-12345678-k", url: "index.html?popout=k", title: "Вы" };
const emit = (event: string, payload: unknown) => handlers.get(event)?.(payload);

describe("host window shell", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    calls.length = 0;
  });
  afterEach(() => vi.useRealTimers());

  test("creates the window as the pop-out needs it and resolves on its creation event", async () => {
    const shell = hostWindowShell();
    const created = shell.create(spec);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual([
      [
        "webview:create",
        { ...spec, width: 1280, height: 720, minWidth: 480, minHeight: 270, resizable: true, decorations: true, center: true, focus: true, background: "#07080a" },
      ],
    ]);
    emit("window://created", { label: "popout-other" });
    emit("window://created", { label: spec.label });
    await expect(created).resolves.toBeUndefined();
  });

  test("a creation error fails", async () => {
    const created = hostWindowShell().create(spec);
    await vi.advanceTimersByTimeAsync(0);
    emit("window://creation-error", { label: spec.label, error: "exists" });
    await expect(created).rejects.toBe("exists");
  });

  test("no news for 8000 ms fails", async () => {
    let outcome = "waiting";
    hostWindowShell()
      .create(spec)
      .then(() => (outcome = "created"), () => (outcome = "failed"));
    await vi.advanceTimersByTimeAsync(7999);
    emit("window://created", { label: "popout-other" });
    expect(outcome).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe("failed");
  });

  test("finds windows by label and acts on them by label", async () => {
    const shell = hostWindowShell();
    expect(await shell.exists("popout-0000abcd")).toBe(true);
    expect(await shell.exists("popout-ffffffff")).toBe(false);
    shell.focus("popout-0000abcd");
    shell.close("popout-0000abcd");
    expect(calls.slice(2)).toEqual([
      ["window:set_focus", { label: "popout-0000abcd" }],
      ["window:close", { label: "popout-0000abcd" }],
    ]);
  });
});
