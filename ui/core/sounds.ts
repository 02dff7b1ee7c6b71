// Event sound cues, synthesised with Web Audio in the page's shared audio context. Switched by the
// "voiceSounds" setting; never fails. Cues hold the context only while one sounds: a running context
// renders silence to the output device all the time, which costs a few percent of a core for the rest
// of the session.
import { CUES, CUE_FLOOR, cueSchedule, type CueName } from "./cues";
import { settingsStore } from "./settingsStore.svelte";
import { callAudioContext } from "./sharedAudioContext";

/** Oscillators started and not yet ended. */
let sounding = 0;
/** What holds the context for the cues. */
const cues = {};

function toneEnded(): void {
  sounding -= 1;
  if (sounding === 0) callAudioContext.release(cues);
}

export function playCue(name: CueName): void {
  if (settingsStore.data.voiceSounds === false) return;
  try {
    const cue = CUES[name];
    if (!cue) return;
    const ctx = callAudioContext.hold(cues, () => sounding > 0);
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
        toneEnded();
      };
    }
  } catch {
    // a cue that cannot play is skipped
  }
}

export type { CueName };
