import { beforeEach, describe, expect, test, vi } from "vitest";

// The desktop host's side of push-to-talk, with the bridge replaced by a recorder.
const bridge = vi.hoisted(() => ({
  calls: [] as { command: string; args: unknown }[],
  handlers: new Map<string, (payload: unknown) => void>(),
  unlistened: 0,
  refuse: null as string | null,
  available: true as boolean | string,
}));

vi.mock("../../core/host", () => ({
  isHost: true,
  invoke: async (command: string, args: unknown) => {
    bridge.calls.push({ command, args });
    if (command === "global_shortcut:register" && bridge.refuse) throw bridge.refuse;
    if (command === "global_shortcut:available") {
      if (typeof bridge.available === "string") throw bridge.available;
      return bridge.available;
    }
    return null;
  },
  listen: async (event: string, handler: (payload: unknown) => void) => {
    bridge.handlers.set(event, handler);
    return () => {
      bridge.unlistened++;
      bridge.handlers.delete(event);
    };
  },
}));

const { registerPushToTalk, GLOBAL_SHORTCUT_EVENT, pttRegistrationFailedText } = await import("./pushToTalk");
const { globalKeyStatus, refreshGlobalKeyStatus } = await import("./globalKeyStatus.svelte");

function keyEvent(type: string, code: string): Event {
  return Object.assign(new Event(type), { code, key: code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false });
}

beforeEach(() => {
  bridge.calls = [];
  bridge.handlers.clear();
  bridge.unlistened = 0;
  bridge.refuse = null;
  bridge.available = true;
});

describe("push-to-talk inside the desktop host", () => {
  test("registers the key text as a global shortcut; Pressed is down, any other state up", async () => {
    const seen: boolean[] = [];
    const release = await registerPushToTalk("Control+Alt+KeyA", (down) => seen.push(down));
    expect(bridge.calls).toEqual([{ command: "global_shortcut:register", args: { shortcut: "Control+Alt+KeyA" } }]);
    const emit = bridge.handlers.get(GLOBAL_SHORTCUT_EVENT)!;
    emit({ shortcut: "Control+Alt+KeyA", state: "Pressed" });
    emit({ shortcut: "F9", state: "Pressed" }); // another key
    emit({ shortcut: "Control+Alt+KeyA", state: "Released" });
    emit({ shortcut: "Control+Alt+KeyA", state: "Other" });
    emit("Pressed"); // malformed
    expect(seen).toEqual([true, false, false]);
    release();
    release();
    expect(bridge.calls.at(-1)).toEqual({ command: "global_shortcut:unregister", args: { shortcut: "Control+Alt+KeyA" } });
    expect(bridge.calls.filter((c) => c.command === "global_shortcut:unregister")).toHaveLength(1);
    expect(bridge.unlistened).toBe(1);
  });

  test("a key another program holds rejects with the host's reason and leaves nothing behind", async () => {
    bridge.refuse = "Клавиша «F10» уже занята другой программой";
    await expect(registerPushToTalk("F10", () => {})).rejects.toThrow("Клавиша «F10» уже занята другой программой");
    expect(bridge.unlistened).toBe(1);
    expect(pttRegistrationFailedText("F10")).toBe("Не удалось занять клавишу «F10». Выберите другую в настройках.");
  });

  test("a desktop without global shortcuts: the key works in the window, and the status says so until one is had", async () => {
    const page = new EventTarget();
    vi.stubGlobal("window", page);
    try {
      bridge.refuse = "GLOBAL_SHORTCUTS_UNAVAILABLE: рабочий стол не предоставляет глобальные сочетания клавиш";
      const seen: boolean[] = [];
      const release = await registerPushToTalk("F9", (down) => seen.push(down));
      expect(globalKeyStatus.unavailable).toBe(true);
      page.dispatchEvent(keyEvent("keydown", "F9"));
      page.dispatchEvent(keyEvent("keyup", "F9"));
      release();
      page.dispatchEvent(keyEvent("keydown", "F9"));
      expect(seen).toEqual([true, false]);

      bridge.refuse = null;
      (await registerPushToTalk("F9", () => {}))();
      expect(globalKeyStatus.unavailable).toBe(false);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test.each([
    { host: false, before: false, after: true },
    { host: true, before: true, after: false },
    { host: "нет ответа", before: true, after: true },
  ])("the host answering $host to whether global keys exist turns the note from $before to $after", async ({ host, before, after }) => {
    globalKeyStatus.unavailable = before;
    bridge.available = host;
    await refreshGlobalKeyStatus();
    expect(globalKeyStatus.unavailable).toBe(after);
  });

  test("a text that is not a key is refused before the host is asked", async () => {
    await expect(registerPushToTalk("Shift", () => {})).rejects.toThrow();
    expect(bridge.calls).toEqual([]);
  });
});
