// The settings window's own microphone check: a `MicPipeline` run with the current settings only to drive
// the level meter (push-to-talk is checked as "always"), optionally heard on the chosen output. Starts
// and stops run one after another in the order asked; a start overtaken by a stop is dropped.
import { settingsStore } from "../../core/settingsStore.svelte";
import { toasts } from "../../core/toasts.svelte";
import { MicPipeline, MicStartCancelled, micOptionsFromSettings, SILENCE_DB, type MicOptions } from "../mic";
import { MIC_OPEN_FAILED, micStartError } from "./micCheckTexts";

function checkOptions(): MicOptions {
  const options = micOptionsFromSettings(settingsStore.data);
  return { ...options, inputMode: options.inputMode === "ptt" ? "always" : options.inputMode };
}

export class MicCheck {
  levelDb = $state(SILENCE_DB);
  open = $state(false);
  /** The reason the last start failed, shown in the level row; empty when none. */
  error = $state("");
  monitoring = $state(false);

  private readonly pipeline: MicPipeline;
  private queue: Promise<void> = Promise.resolve();
  private wanted = false;

  constructor(pipeline: MicPipeline = new MicPipeline()) {
    this.pipeline = pipeline;
    this.pipeline.setStatusCallback((status) => {
      this.levelDb = status.levelDb;
      this.open = status.open;
    });
  }

  get running(): boolean {
    return this.pipeline.running;
  }

  /** Makes sure the check runs; `toastOnFailure` when the user asked for it (or after a restart). */
  start(toastOnFailure = false): Promise<void> {
    this.wanted = true;
    return this.enqueue(async () => {
      if (!this.wanted || this.pipeline.running) return;
      await this.open_(toastOnFailure);
    });
  }

  /** Reopens the capture after a device or processing change, when the check runs. */
  restart(): Promise<void> {
    return this.enqueue(async () => {
      if (!this.wanted) return;
      const monitoring = this.monitoring;
      await this.pipeline.stop();
      await this.open_(true);
      if (monitoring && this.pipeline.running) this.pipeline.setMonitor(true);
    });
  }

  stop(): Promise<void> {
    this.wanted = false;
    return this.enqueue(async () => {
      this.monitoring = false;
      await this.pipeline.stop();
      this.levelDb = SILENCE_DB;
      this.open = false;
    });
  }

  /** Live settings: reconfigures the running gate in place. */
  configure(): void {
    if (this.pipeline.running) this.pipeline.configure(checkOptions());
  }

  setMonitor(on: boolean): void {
    this.monitoring = on && this.pipeline.running;
    this.pipeline.setMonitor(this.monitoring);
    if (this.monitoring) void this.pipeline.setOutputDevice(settingsStore.data.outputDeviceId);
  }

  applyOutputDevice(): void {
    void this.pipeline.setOutputDevice(settingsStore.data.outputDeviceId);
  }

  private async open_(toastOnFailure: boolean): Promise<void> {
    try {
      await this.pipeline.start(checkOptions());
      this.error = "";
      void this.pipeline.setOutputDevice(settingsStore.data.outputDeviceId);
    } catch (err) {
      if (err instanceof MicStartCancelled) return;
      this.error = micStartError(err);
      this.levelDb = SILENCE_DB;
      this.open = false;
      if (toastOnFailure) toasts.error(MIC_OPEN_FAILED);
    }
  }

  private enqueue(step: () => Promise<void>): Promise<void> {
    const next = this.queue.then(step, step);
    this.queue = next.catch(() => {});
    return this.queue;
  }
}
