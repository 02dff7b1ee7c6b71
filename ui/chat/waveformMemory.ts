// Waveforms known for attachment ids, kept for the page's life (a recording's own bars, or bars
// computed once a voice message has been played). Observable: every player of that message redraws.
import { SvelteMap } from "svelte/reactivity";
import { REMEMBERED_BARS } from "./waveform";

const known = new SvelteMap<string, number[]>();

export function rememberBars(attachmentId: string, bars: readonly number[]): void {
  if (!attachmentId || bars.length === 0) return;
  known.set(attachmentId, bars.slice(0, REMEMBERED_BARS));
}

export function knownBars(attachmentId: string): number[] | null {
  return known.get(attachmentId) ?? null;
}
