// Tone tables of the event sound cues and their gain envelope. Pure, so the schedule can be checked
// without an audio device.

export type CueName = "message" | "join" | "leave" | "self-join" | "self-leave" | "mute" | "unmute" | "muted-talk";

export interface Cue {
  /** [frequency Hz, length ms] played one after another with no gap. */
  tones: readonly (readonly [number, number])[];
  peak: number;
}

export const CUES: Record<CueName, Cue> = {
  message: { tones: [[740, 60], [988, 80]], peak: 0.12 },
  join: { tones: [[660, 70], [880, 90]], peak: 0.12 },
  leave: { tones: [[880, 70], [587, 110]], peak: 0.12 },
  "self-join": { tones: [[523, 70], [659, 70], [784, 100]], peak: 0.12 },
  "self-leave": { tones: [[784, 70], [659, 70], [440, 120]], peak: 0.12 },
  mute: { tones: [[392, 90]], peak: 0.12 },
  unmute: { tones: [[587, 90]], peak: 0.12 },
  "muted-talk": { tones: [[523, 90], [415, 150]], peak: 0.05 },
};

export const CUE_FLOOR = 0.0001;
export const CUE_ATTACK_S = 0.01;
export const CUE_TAIL_S = 0.02;

export interface ToneSchedule {
  frequency: number;
  /** Oscillator start and stop, seconds on the context clock. */
  start: number;
  stop: number;
  /** Gain: CUE_FLOOR at start, peak at start + attack, CUE_FLOOR at the tone's end. */
  peakAt: number;
  end: number;
}

/** When each tone of a cue starts, peaks, ends and stops, from context time t. */
export function cueSchedule(cue: Cue, t: number): ToneSchedule[] {
  const out: ToneSchedule[] = [];
  let at = t;
  for (const [frequency, ms] of cue.tones) {
    const end = at + ms / 1000;
    out.push({ frequency, start: at, stop: end + CUE_TAIL_S, peakAt: at + CUE_ATTACK_S, end });
    at = end;
  }
  return out;
}
