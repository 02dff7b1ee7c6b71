// Only one voice message plays in the whole window: starting one pauses the one that was playing.

let playing: HTMLMediaElement | null = null;

export function claimPlayback(el: HTMLMediaElement): void {
  if (playing && playing !== el && !playing.paused) playing.pause();
  playing = el;
}

export function releasePlayback(el: HTMLMediaElement): void {
  if (playing === el) playing = null;
}

export const SPEEDS = [1, 1.5, 2] as const;

export function nextSpeed(speed: number): number {
  const i = SPEEDS.indexOf(speed as (typeof SPEEDS)[number]);
  return SPEEDS[(i + 1) % SPEEDS.length];
}

export function speedLabel(speed: number): string {
  return `${speed}×`;
}

/** The sink id the settings ask for: "default" is the system default (the empty id). */
export function sinkIdFor(outputDeviceId: string | undefined): string {
  return !outputDeviceId || outputDeviceId === "default" ? "" : outputDeviceId;
}

/** The duration shown: the recording's own, else the media's, else the attachment's, else 0. */
export function shownDuration(localMs: number | undefined, mediaMs: number | null, attachmentMs: number | undefined): number {
  if (localMs && localMs > 0) return localMs;
  if (mediaMs !== null && Number.isFinite(mediaMs) && mediaMs > 0) return mediaMs;
  if (attachmentMs && attachmentMs > 0) return attachmentMs;
  return 0;
}
