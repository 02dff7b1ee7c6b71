// Sizes of the call stage for a window height (pixels).

const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

export interface StageSizes {
  /** Main view height (200–480 px, 42 % of the window). */
  mainHeight: number;
  /** The whole stage at most (62 % of the window and 720 px). */
  stageMax: number;
  /** Strip tiles' height limit (250 px, 28 % of the window in full screen). */
  tileMaxHeight: number;
}

export function stageSizes(windowHeight: number, fullscreen: boolean): StageSizes {
  return {
    mainHeight: clamp(Math.round(windowHeight * 0.42), 200, 480),
    stageMax: Math.min(Math.round(windowHeight * 0.62), 720),
    tileMaxHeight: fullscreen ? Math.round(windowHeight * 0.28) : 250,
  };
}

export const BAR_HIDE_MS = 3000;
