import { describe, expect, test, vi } from "vitest";
import { MicCheck } from "./micCheck.svelte";
import { MicStartCancelled, type MicPipeline } from "../mic";
import { toasts } from "../../core/toasts.svelte";
import { settingsStore } from "../../core/settingsStore.svelte";

/** A pipeline that records the order of its calls; each start takes a turn of the event loop. */
function fakePipeline(failWith?: Error) {
  const calls: string[] = [];
  let running = false;
  const pipeline = {
    setStatusCallback: () => {},
    get running() {
      return running;
    },
    async start(options: { inputMode?: string }) {
      calls.push(`start:${options.inputMode}`);
      await new Promise((r) => setTimeout(r, 1));
      if (failWith) throw failWith;
      running = true;
    },
    async stop() {
      calls.push("stop");
      running = false;
    },
    configure: () => calls.push("configure"),
    setMonitor: (on: boolean) => calls.push(`monitor:${on}`),
    setOutputDevice: async () => {},
  };
  return { pipeline: pipeline as unknown as MicPipeline, calls };
}

describe("microphone check", () => {
  test("starts and stops run one after another, in the order asked", async () => {
    const { pipeline, calls } = fakePipeline();
    const check = new MicCheck(pipeline);
    void check.start();
    void check.stop();
    await check.start();
    expect(calls).toEqual(["start:vad", "stop", "start:vad"]);
    expect(check.running).toBe(true);
    await check.stop();
    expect(check.running).toBe(false);
    expect(check.levelDb).toBe(-120);
  });

  test("push-to-talk is checked as an open microphone", async () => {
    const { pipeline, calls } = fakePipeline();
    settingsStore.update({ inputMode: "ptt" });
    try {
      await new MicCheck(pipeline).start();
    } finally {
      settingsStore.update({ inputMode: "vad" });
    }
    expect(calls).toEqual(["start:always"]);
  });

  test("a start asked again while running does not reopen the microphone", async () => {
    const { pipeline, calls } = fakePipeline();
    const check = new MicCheck(pipeline);
    await check.start();
    await check.start(true);
    expect(calls).toEqual(["start:vad"]);
  });

  test.each([
    [false, 0],
    [true, 1],
  ])("a failed start names its reason; toast only when asked (%s)", async (asked, toastCount) => {
    const { pipeline } = fakePipeline(Object.assign(new Error("denied"), { name: "NotAllowedError" }));
    const errors = vi.spyOn(toasts, "error");
    errors.mockClear();
    const check = new MicCheck(pipeline);
    await check.start(asked);
    expect(check.error).toBe("Нет доступа к микрофону");
    expect(errors.mock.calls.filter(([t]) => t === "Не удалось открыть микрофон")).toHaveLength(toastCount);
  });

  test("a start overtaken by a stop is not an error", async () => {
    const { pipeline } = fakePipeline(new MicStartCancelled());
    const check = new MicCheck(pipeline);
    await check.start(true);
    expect(check.error).toBe("");
  });
});
