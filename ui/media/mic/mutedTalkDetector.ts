// Decides when to remind a muted user that they are talking. The call feeds it every gate report; it
// answers true when the reminder is to be shown now: 1.5 s of voice within a muted, eligible stretch of
// at least 2 s, then not again for 60 s, and only after the voice has paused (re-arm).

export interface MutedTalkSample {
  /** Wall-clock time of the report, ms. */
  now: number;
  levelDb: number;
  /** The gate's threshold; NaN when the report carried none. */
  thresholdDb: number;
  /** Connected, microphone available, muted, not deafened, reminder on, someone else in the room. */
  eligible: boolean;
  /** Time covered by the report, ms, when known. */
  reportMs?: number | undefined;
  voice?: boolean | undefined;
}

const MAX_STEP_MS = 200;
const VOICE_GAP_RESET_MS = 600;
const REARM_QUIET_MS = 2500;
const MIN_ELIGIBLE_MS = 2000;
const VOICE_NEEDED_MS = 1500;
const COOLDOWN_MS = 60000;
const FALLBACK_MIN_DB = -55;

export class MutedTalkDetector {
  private eligibleSince: number | null = null;
  private lastReportAt: number | null = null;
  private lastVoiceAt = -Infinity;
  private voiceMs = 0;
  private cooldownUntil = 0;
  private rearm = false;

  reset(): void {
    this.eligibleSince = null;
    this.lastReportAt = null;
    this.lastVoiceAt = -Infinity;
    this.voiceMs = 0;
    this.cooldownUntil = 0;
    this.rearm = false;
  }

  feed(sample: MutedTalkSample): boolean {
    if (!sample.eligible) {
      this.reset();
      return false;
    }
    const now = sample.now;
    if (!Number.isFinite(now)) return false;
    if (this.eligibleSince === null) this.eligibleSince = now;

    let step =
      typeof sample.reportMs === "number" && Number.isFinite(sample.reportMs)
        ? sample.reportMs
        : this.lastReportAt === null
          ? 0
          : now - this.lastReportAt;
    step = Math.min(step, MAX_STEP_MS);
    if (!(step > 0)) step = 0;
    this.lastReportAt = now;

    if (now - this.lastVoiceAt > VOICE_GAP_RESET_MS) this.voiceMs = 0;
    if (this.rearm && now - this.lastVoiceAt >= REARM_QUIET_MS) this.rearm = false;
    if (this.rearm && now >= this.cooldownUntil) {
      this.rearm = false;
      this.voiceMs = 0;
    }

    const voice =
      typeof sample.voice === "boolean"
        ? sample.voice
        : Number.isFinite(sample.levelDb) &&
          Number.isFinite(sample.thresholdDb) &&
          sample.levelDb >= Math.max(sample.thresholdDb, FALLBACK_MIN_DB);
    if (voice) {
      if (!this.rearm) this.voiceMs += step;
      this.lastVoiceAt = now;
    }

    if (
      voice &&
      !this.rearm &&
      now - this.eligibleSince >= MIN_ELIGIBLE_MS &&
      now >= this.cooldownUntil &&
      this.voiceMs >= VOICE_NEEDED_MS
    ) {
      this.voiceMs = 0;
      this.rearm = true;
      this.cooldownUntil = now + COOLDOWN_MS;
      return true;
    }
    return false;
  }
}
