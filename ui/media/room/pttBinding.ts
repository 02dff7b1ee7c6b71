// The push-to-talk key of the call: registered after joining and after every microphone-settings change
// while the input mode is push-to-talk, the previous registration released first. A registration that
// finishes after a newer one, or after the call ended, is released at once.
import type { Settings } from "../../core/settings";
import { pttRegistrationFailedText, type PttCallback, type PttRelease } from "../mic";
import type { CallNotifier } from "./callModel.svelte";

export type RegisterPtt = (key: string, onKey: PttCallback) => Promise<PttRelease>;

export interface PttWiring {
  register: RegisterPtt;
  settings(): Settings;
  notify: CallNotifier;
  /** The call still wants the key (a room exists). */
  active(): boolean;
  micAvailable(): boolean;
  /** Key down (true) or up (false). */
  onKey: PttCallback;
}

export class PttBinding {
  private gen = 0;
  private release: PttRelease | null = null;

  constructor(private readonly w: PttWiring) {}

  setup(): void {
    this.releaseKey();
    const gen = this.gen;
    const s = this.w.settings();
    if (s.inputMode !== "ptt" || !this.w.micAvailable()) return;
    const key = s.pttKey;
    this.w.register(key, this.w.onKey).then(
      (release) => {
        if (gen === this.gen && this.w.active()) this.release = release;
        else release();
      },
      () => {
        if (gen === this.gen && this.w.active()) this.w.notify.error(pttRegistrationFailedText(key));
      },
    );
  }

  releaseKey(): void {
    this.gen++;
    try {
      this.release?.();
    } catch {
      // releasing the key never matters to the call
    }
    this.release = null;
  }
}
