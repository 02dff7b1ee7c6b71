// The reminder about talking while muted: every gate report goes to the detector with the call's
// eligibility; a yes shows the reminder for 4 s (a new one restarts that time) with a cue and a toast.
import type { CueName } from "../../core/sounds";
import { MutedTalkDetector, type MicStatus } from "../mic";
import { mutedTalkEligible, type MutedTalkInputs } from "./callMic";
import type { CallNotifier } from "./callModel.svelte";

const SHOWN_MS = 4000;

export interface ReminderOwner {
  mutedTalk: boolean;
}

export class MutedTalkReminder {
  private readonly detector = new MutedTalkDetector();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly owner: ReminderOwner,
    private readonly notify: CallNotifier,
    private readonly cue: (name: CueName) => void,
  ) {}

  feed(s: MicStatus, call: MutedTalkInputs): void {
    const remind = this.detector.feed({
      now: performance.now(),
      levelDb: s.levelDb,
      thresholdDb: s.thresholdDb ?? Number.NaN,
      eligible: mutedTalkEligible(call),
      reportMs: s.dtMs,
      voice: s.voice,
    });
    if (remind) this.show();
  }

  show(): void {
    this.owner.mutedTalk = true;
    this.cue("muted-talk");
    this.notify.info("Вы говорите, но микрофон выключен");
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.owner.mutedTalk = false;
    }, SHOWN_MS);
  }

  clear(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.owner.mutedTalk = false;
    this.detector.reset();
  }
}
