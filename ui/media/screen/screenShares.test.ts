// The share lifecycle against a fake room and a fake host: renames, sound attach and its failures, and
// the source-closed stop path. Canvas, pump and audio graph are replaced by plain stand-ins.
import { beforeEach, describe, expect, test, vi } from "vitest";

const hostCalls: { command: string; args: Record<string, unknown> }[] = [];
const hostErrors = new Map<string, string>();
vi.mock("../../core/host", () => ({
  invoke: (command: string, args: Record<string, unknown> = {}) => {
    hostCalls.push({ command, args });
    const error = hostErrors.get(command);
    return error ? Promise.reject(error) : Promise.resolve(null);
  },
}));

const toastLog: string[] = [];
vi.mock("../../core/toasts.svelte", () => ({
  toasts: { info: (t: string) => toastLog.push(`info: ${t}`), error: (t: string) => toastLog.push(`error: ${t}`) },
}));

vi.mock("../../core/settingsStore.svelte", () => ({
  settingsStore: { data: { screenProfile: "1080p60" }, setScreenName: () => undefined },
}));

const pumps: { id: number; closed: () => void; stopped: boolean }[] = [];
vi.mock("./screenPump", () => ({
  makeSurface: () => ({ media: { stop: () => undefined }, draw: async () => undefined, dispose: () => undefined }),
  startPump: (id: number, _preset: unknown, surface: { media: unknown }, onClosed: () => void) => {
    const entry = { id, closed: onClosed, stopped: false };
    pumps.push(entry);
    return { stop: () => (entry.stopped = true), track: null, surface, media: surface.media, audio: null };
  },
}));

let endSound: (() => void) | null = null;
vi.mock("./screenAudioPublisher", () => ({
  ScreenAudioPublisher: {
    create: async (_id: number, onEnd: () => void) => {
      endSound = onEnd;
      return { track: {}, stop: () => undefined };
    },
  },
}));

vi.mock("livekit-client", () => ({
  LocalVideoTrack: class {},
  LocalAudioTrack: class {},
  Track: { Source: { ScreenShare: "screen_share", ScreenShareAudio: "screen_share_audio" } },
}));

const { ScreenShares } = await import("./screenShares");
import type { CaptureSource } from "./sources";

const published: string[] = [];
let unpublished = 0;
const attributes: Record<string, string>[] = [];
/** Runs while a track with that name is being published (before the publish answers). */
const duringPublish = new Map<string, () => void>();
const room = {
  localParticipant: {
    publishTrack: async (_t: unknown, o: { name: string }) => {
      duringPublish.get(o.name)?.();
      await Promise.resolve();
      published.push(o.name);
    },
    unpublishTrack: async () => void (unpublished += 1),
    setAttributes: async (a: Record<string, string>) => void attributes.push(a),
  },
};
const owner = { switching: false, sharing: [] as number[], sharingAudio: [] as number[], screenOn: false, syncParticipants: () => undefined };
const monitor: CaptureSource = { kind: "screen", id: 2, name: "DELL", width: 1920, height: 1080 };
const window_: CaptureSource = { kind: "window", id: 0x40000003, name: "Игра", appName: "game", width: 800, height: 600 };

function shares() {
  return new ScreenShares({ room: () => room as never, controller: owner, relabel: () => undefined });
}

beforeEach(() => {
  hostCalls.length = 0;
  hostErrors.clear();
  toastLog.length = 0;
  pumps.length = 0;
  published.length = 0;
  unpublished = 0;
  duringPublish.clear();
  attributes.length = 0;
  Object.assign(owner, { switching: false, sharing: [], sharingAudio: [], screenOn: false });
});

const commands = () => hostCalls.map((c) => c.command);

describe("screen shares", () => {
  test("a share asks the host with the preset and publishes screen:<id> with the label", async () => {
    await shares().startScreen(monitor, " Мой экран ");
    expect(hostCalls[0]).toEqual({ command: "start_screen", args: { id: 2, maxWidth: 1920, maxHeight: 1080, fps: 60, quality: 72 } });
    expect(published).toEqual(["screen:2"]);
    expect(attributes).toEqual([{ "screen.2": "Мой экран" }]);
    expect(owner).toMatchObject({ sharing: [2], screenOn: true });
  });

  test("two monitors at once are two tracks", async () => {
    const s = shares();
    await s.startScreen(monitor);
    await s.startScreen({ ...monitor, id: 1 });
    expect(published).toEqual(["screen:2", "screen:1"]);
    expect(owner.sharing).toEqual([2, 1]);
  });

  test("starting a shared source again with a new name only renames it, publishing the label once", async () => {
    const s = shares();
    await s.startScreen(monitor, "Первый");
    await s.startScreen(monitor, "Второй");
    await s.startScreen(monitor, "Второй");
    expect(commands().filter((c) => c === "start_screen")).toHaveLength(1);
    expect(attributes).toEqual([{ "screen.2": "Первый" }, { "screen.2": "Второй" }]);
  });

  test.each([
    [window_, "info: Окно закрыто — демонстрация остановлена"],
    [monitor, "info: Источник закрыт — демонстрация остановлена"],
  ] as const)("a closed source stops its share and the capture (%#)", async (source, toast) => {
    await shares().startScreen(source);
    pumps[0]!.closed();
    expect(toastLog).toEqual([toast]);
    expect(owner).toMatchObject({ sharing: [], screenOn: false });
    expect(hostCalls.at(-1)).toEqual({ command: "stop_screen", args: { id: source.id } });
  });

  test.each([
    ["AUDIO_UNAVAILABLE: no loopback here", "error: Звук демонстрации недоступен на этой системе"],
    ["устройство занято", "error: Не удалось передать звук демонстрации"],
  ] as const)("a sound start failing with %j keeps the picture", async (error, toast) => {
    hostErrors.set("start_screen_audio", error);
    await shares().startScreen(window_, undefined, true);
    expect(toastLog).toEqual([toast]);
    expect(owner).toMatchObject({ sharing: [window_.id], sharingAudio: [] });
    expect(published).toEqual([`screen:${window_.id}`]);
  });

  test("sound: app mode for a window, published as screen-audio:<id>; its end is an interruption", async () => {
    await shares().startScreen(window_, undefined, true);
    expect(hostCalls.find((c) => c.command === "start_screen_audio")?.args).toEqual({ sourceId: window_.id, mode: "app" });
    expect(published).toEqual([`screen:${window_.id}`, `screen-audio:${window_.id}`]);
    expect(owner.sharingAudio).toEqual([window_.id]);
    endSound!();
    expect(owner.sharingAudio).toEqual([]);
    expect(owner.sharing).toEqual([window_.id]);
    expect(toastLog).toEqual(["info: Звук демонстрации прерван"]);
  });

  test("sound that ends while its track is being published is an interruption: nothing stays on", async () => {
    duringPublish.set(`screen-audio:${window_.id}`, () => endSound!());
    await shares().startScreen(window_, undefined, true);
    expect(owner).toMatchObject({ sharing: [window_.id], sharingAudio: [] });
    expect(unpublished).toBe(1);
    expect(toastLog).toEqual(["info: Звук демонстрации прерван"]);
  });

  test("a failed start cleans up and asks the host to stop", async () => {
    hostErrors.set("start_screen", "Окно не найдено");
    await shares().startScreen(window_);
    expect(toastLog).toEqual(["error: Не удалось показать экран: Окно не найдено"]);
    expect(commands()).toEqual(["start_screen", "stop_screen"]);
    expect(owner.sharing).toEqual([]);
  });

  test("during a channel switch nothing starts", async () => {
    owner.switching = true;
    await shares().startScreen(monitor);
    expect(toastLog).toEqual(["info: Смена канала ещё не завершена"]);
    expect(hostCalls).toEqual([]);
  });

  test("previews leave a shared source's capture alone", async () => {
    const s = shares();
    await s.startScreen(monitor);
    hostCalls.length = 0;
    await s.previewScreen(2);
    await s.stopPreview(2);
    await s.previewScreen(1);
    expect(hostCalls).toEqual([{ command: "start_screen", args: { id: 1, maxWidth: 480, maxHeight: 270, fps: 2 } }]);
  });

  test("stopping all stops every capture and its sound", async () => {
    const s = shares();
    await s.startScreen(monitor);
    await s.startScreen(window_, undefined, true);
    hostCalls.length = 0;
    s.stopAll();
    expect(owner).toMatchObject({ sharing: [], sharingAudio: [], screenOn: false });
    expect(commands().sort()).toEqual(["stop_screen", "stop_screen", "stop_screen_audio", "stop_screen_audio"]);
  });
});
