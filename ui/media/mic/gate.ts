// The microphone gate's maths: level measurement, the adaptive noise floor, the open decision for the
// three input modes, the gain envelope and the status reports. Plain code with no DOM or worklet import,
// so the `kelvra-gate` worklet runs exactly this and the tests feed it synthetic blocks.
//
// Runs on the audio rendering thread. `process` allocates nothing: the status it reports is one object
// owned by the gate and overwritten at each report; the worklet copies it into its message.

export const GATE_PROCESSOR_NAME = "kelvra-gate";

export type GateMode = "always" | "vad" | "ptt";

/** Gate → pipeline, at most every 50 ms plus on every change of `open` or `voice`. */
export interface GateStatus {
  levelDb: number;
  open: boolean;
  thresholdDb: number;
  voice: boolean;
  dtMs: number;
}

/** Pipeline → gate. Absent (or malformed) fields leave the current value. */
export interface GateControl {
  mode?: GateMode;
  thresholdDb?: number;
  auto?: boolean;
  muted?: boolean;
  gain?: number;
  pttReleaseMs?: number;
  pttDown?: boolean;
}

export const SILENCE_DB = -120;

const NOISE_MARGIN_DB = 10;
const THRESHOLD_MIN_DB = -65;
const THRESHOLD_MAX_DB = -30;
const FLOOR_MIN_DB = -80;
const FLOOR_MAX_DB = -36;
const FLOOR_IGNORE_BELOW_DB = -85;
const FLOOR_INITIAL_DB = -42;
const LEVEL_EMA_SEC = 0.02;
const FLOOR_FALL_SEC = 0.05;
const WINDOW_SEC = 1;
const FAR_ABOVE_FLOOR_DB = 12;
const RISE_SLOW_SEC = 18;
const RISE_FAST_SEC = 3.5;
const HINT_FLOOR_MARGIN_DB = 8;
const HINT_MANUAL_MIN_DB = -55;
const HINT_AUTO_CAP_DB = -48;
const VOICE_HOLD_SEC = 0.4;
const VAD_HOLD_SEC = 0.25;
const ATTACK_SEC = 0.005;
const RELEASE_SEC = 0.06;
const REPORT_SEC = 0.05;
const DEFAULT_PTT_RELEASE_SEC = 0.2;

/** dBFS of an RMS value; -120 for silence. */
export function rmsToDb(rms: number): number {
  return rms <= 1e-9 ? SILENCE_DB : 20 * Math.log10(rms);
}

function clamp(v: number, lo: number, hi: number): number {
  return v < lo ? lo : v > hi ? hi : v;
}

/**
 * Estimated room noise. Falls quickly (50 ms) to a quieter smoothed level; rises slowly, once per
 * one-second window, toward that window's quietest smoothed level — slower still when the window's
 * minimum is far above the floor, so talking continuously barely lifts it.
 */
export class NoiseFloor {
  floorDb = FLOOR_INITIAL_DB;
  levelEmaDb = FLOOR_INITIAL_DB;
  winMinDb = FLOOR_INITIAL_DB;
  winLeftSec = 0;
  winPrimed = false;

  update(levelDb: number, dtSec: number): void {
    if (!Number.isFinite(levelDb) || levelDb < FLOOR_IGNORE_BELOW_DB) return;
    this.levelEmaDb += (levelDb - this.levelEmaDb) * (1 - Math.exp(-dtSec / LEVEL_EMA_SEC));
    const e = this.levelEmaDb;
    if (e < this.floorDb) this.floorDb += (e - this.floorDb) * (1 - Math.exp(-dtSec / FLOOR_FALL_SEC));
    if (this.winLeftSec <= 0) {
      if (this.winPrimed && this.winMinDb > this.floorDb) {
        const tau = this.winMinDb - this.floorDb > FAR_ABOVE_FLOOR_DB ? RISE_SLOW_SEC : RISE_FAST_SEC;
        this.floorDb += (this.winMinDb - this.floorDb) * (1 - Math.exp(-1 / tau));
      }
      this.winMinDb = e;
      this.winLeftSec = WINDOW_SEC;
      this.winPrimed = true;
    } else {
      if (e < this.winMinDb) this.winMinDb = e;
      this.winLeftSec -= dtSec;
    }
    this.floorDb = clamp(this.floorDb, FLOOR_MIN_DB, FLOOR_MAX_DB);
  }
}

export class Gate {
  readonly sampleRate: number;
  readonly floor = new NoiseFloor();
  /** The last report; overwritten in place by `process` when it answers true. */
  readonly status: GateStatus = { levelDb: SILENCE_DB, open: false, thresholdDb: -52, voice: false, dtMs: 0 };

  mode: GateMode = "vad";
  thresholdDb = -52;
  auto = true;
  pttDown = false;
  muted = false;
  gain = 1;
  pttReleaseSamples: number;
  envelope = 0;

  private sinceLoud = Infinity;
  private sincePtt = Infinity;
  private sinceHint = Infinity;
  private reportCounter = 0;
  private peakSq = 0;
  private readonly reportSamples: number;
  private lastOpen = false;
  private lastVoice = false;
  private readonly attackStep: number;
  private readonly releaseStep: number;

  constructor(sampleRate: number) {
    this.sampleRate = sampleRate;
    this.pttReleaseSamples = DEFAULT_PTT_RELEASE_SEC * sampleRate;
    this.reportSamples = Math.round(sampleRate * REPORT_SEC);
    this.attackStep = 1 / (ATTACK_SEC * sampleRate);
    this.releaseStep = 1 / (RELEASE_SEC * sampleRate);
  }

  /** Applies a control message; fields of the wrong type are ignored like absent ones. */
  control(message: unknown): void {
    if (typeof message !== "object" || message === null) return;
    const m = message as Record<string, unknown>;
    if (m.mode === "always" || m.mode === "vad" || m.mode === "ptt") this.mode = m.mode;
    if (typeof m.thresholdDb === "number" && Number.isFinite(m.thresholdDb)) this.thresholdDb = m.thresholdDb;
    if (typeof m.auto === "boolean") this.auto = m.auto;
    if (typeof m.muted === "boolean") this.muted = m.muted;
    if (typeof m.gain === "number" && Number.isFinite(m.gain) && m.gain >= 0) this.gain = m.gain;
    if (typeof m.pttReleaseMs === "number" && Number.isFinite(m.pttReleaseMs) && m.pttReleaseMs >= 0) {
      this.pttReleaseSamples = (m.pttReleaseMs / 1000) * this.sampleRate;
    }
    if (typeof m.pttDown === "boolean") {
      // The release delay counts from the moment the key went up.
      if (this.pttDown && !m.pttDown) this.sincePtt = 0;
      this.pttDown = m.pttDown;
    }
  }

  /** The threshold in force: the manual one, or the noise floor plus the margin within bounds. */
  currentThresholdDb(): number {
    if (!this.auto) return this.thresholdDb;
    return clamp(this.floor.floorDb + NOISE_MARGIN_DB, THRESHOLD_MIN_DB, THRESHOLD_MAX_DB);
  }

  /**
   * One render quantum: gates `input` into `output` (zeros without input). Answers true when a status
   * report is due; it is then in `status`.
   */
  process(input: Float32Array | undefined, output: Float32Array): boolean {
    if (!input) {
      output.fill(0);
      return false;
    }
    const n = Math.min(input.length, output.length);
    if (n < output.length) output.fill(0, n);
    if (n === 0) return false;
    const sr = this.sampleRate;

    let sumSq = 0;
    for (let i = 0; i < n; i++) {
      const s = input[i]!;
      sumSq += s * s;
    }
    const levelDb = rmsToDb(Math.sqrt(sumSq / n));
    this.floor.update(levelDb, n / sr);
    const thr = this.currentThresholdDb();

    const hint = this.auto
      ? Math.max(Math.min(thr, HINT_AUTO_CAP_DB), this.floor.floorDb + HINT_FLOOR_MARGIN_DB)
      : Math.max(thr, HINT_MANUAL_MIN_DB);
    this.sinceHint = levelDb > hint ? 0 : this.sinceHint + n;
    const voice = this.sinceHint < VOICE_HOLD_SEC * sr;

    const open = this.decideOpen(levelDb, thr, n);

    const target = open ? 1 : 0;
    const step = target > this.envelope ? this.attackStep : this.releaseStep;
    const gain = this.gain;
    let env = this.envelope;
    for (let i = 0; i < n; i++) {
      if (env < target) env = Math.min(target, env + step);
      else if (env > target) env = Math.max(target, env - step);
      output[i] = input[i]! * gain * env;
    }
    this.envelope = env;

    this.peakSq += sumSq;
    this.reportCounter += n;
    const reportedOpen = env > 0.5;
    if (this.reportCounter < this.reportSamples && reportedOpen === this.lastOpen && voice === this.lastVoice) return false;

    const st = this.status;
    st.levelDb = rmsToDb(Math.sqrt(this.peakSq / Math.max(1, this.reportCounter)));
    st.open = reportedOpen;
    st.thresholdDb = thr;
    st.voice = voice;
    st.dtMs = (this.reportCounter / sr) * 1000;
    this.reportCounter = 0;
    this.peakSq = 0;
    this.lastOpen = reportedOpen;
    this.lastVoice = voice;
    return true;
  }

  private decideOpen(levelDb: number, thr: number, n: number): boolean {
    if (this.muted) return false;
    switch (this.mode) {
      case "always":
        return true;
      case "ptt":
        this.sincePtt = this.pttDown ? 0 : this.sincePtt + n;
        return this.pttDown || this.sincePtt < this.pttReleaseSamples;
      case "vad":
        this.sinceLoud = levelDb > thr ? 0 : this.sinceLoud + n;
        return this.sinceLoud < VAD_HOLD_SEC * this.sampleRate;
    }
  }
}
