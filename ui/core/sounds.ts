// Event sound cues, synthesised with Web Audio. Switched by the "voiceSounds" setting; never fails.
// The context is suspended whenever no cue is sounding: a running context renders silence to the
// output device all the time, which costs a few percent of a core for the rest of the session.
import { CUES, CUE_FLOOR, cueSchedule, type CueName } from "./cues";
import { settingsStore } from "./settingsStore.svelte";

let context: AudioContext | null = null;
/** Oscillators started and not yet ended. */
let sounding = 0;
/** A suspend was asked for; the context reads "running" until it completes. */
let suspending = false;

function toneEnded(ctx: AudioContext): void {
  sounding -= 1;
  if (sounding === 0 && ctx.state === "running") {
    suspending = true;
    void ctx.suspend().catch(() => {});
  }
}

export function playCue(name: CueName): void {
  if (settingsStore.data.voiceSounds === false) return;
  try {
    const cue = CUES[name];
    if (!cue) return;
    context ??= new AudioContext();
    const ctx = context;
    // A cue right after the last one ended must resume too: the pending suspend would freeze it.
    if (ctx.state === "suspended" || suspending) void ctx.resume().catch(() => {});
    suspending = false;
    for (const tone of cueSchedule(cue, ctx.currentTime)) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = "sine";
      osc.frequency.value = tone.frequency;
      gain.gain.setValueAtTime(CUE_FLOOR, tone.start);
      gain.gain.exponentialRampToValueAtTime(cue.peak, tone.peakAt);
      gain.gain.exponentialRampToValueAtTime(CUE_FLOOR, tone.end);
      osc.connect(gain).connect(ctx.destination);
      osc.start(tone.start);
      osc.stop(tone.stop);
      sounding += 1;
      osc.onended = () => {
        osc.disconnect();
        gain.disconnect();
        toneEnded(ctx);
      };
    }
  } catch {
    // a cue that cannot play is skipped
  }
}

export type { CueName };
