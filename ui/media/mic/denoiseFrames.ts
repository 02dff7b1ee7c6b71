// Render quanta (128 samples) in, 480-sample frames through the suppressor, render quanta out, with
// the smallest fixed delay that never runs the output dry.
//
// A frame is processed as soon as its last sample arrives, so before the pull of quantum k there are
// D + 480·⌊128k / 480⌋ − 128(k − 1) samples waiting, which stays ≥ 128 for every k exactly when
// D ≥ max(128k mod 480) = 448. The output therefore starts with 448 samples of silence (9.3 ms at
// 48 kHz); the suppressor's own look-ahead comes on top of that.

export const NOISE_PROCESSOR_NAME = "kelvra-noise";
/** Posted to a pipeline worklet's port when its node is let go: the processor stops rendering. */
export const WORKLET_END = "end";
export const DENOISE_FRAME = 480;
export const QUANTUM = 128;
export const DENOISE_DELAY = 448;

/** Processes one frame in place (float samples in [-1, 1]). */
export type FrameProcessor = (frame: Float32Array) => void;

export class FrameDenoiser {
  private readonly frame = new Float32Array(DENOISE_FRAME);
  private filled = 0;
  // Output ring: the delay plus one frame plus one quantum always fits.
  private readonly out = new Float32Array(DENOISE_DELAY + DENOISE_FRAME + QUANTUM);
  private read = 0;
  private count = DENOISE_DELAY;

  constructor(private readonly processFrame: FrameProcessor) {}

  /** Takes `input` (silence when absent) and fills `output` of the same length. */
  process(input: Float32Array | undefined, output: Float32Array): void {
    const n = output.length;
    const cap = this.out.length;
    for (let i = 0; i < n; i++) {
      this.frame[this.filled++] = input ? (input[i] ?? 0) : 0;
      if (this.filled === DENOISE_FRAME) {
        this.processFrame(this.frame);
        let write = (this.read + this.count) % cap;
        for (let j = 0; j < DENOISE_FRAME; j++) {
          this.out[write] = this.frame[j]!;
          write = write + 1 === cap ? 0 : write + 1;
        }
        this.count += DENOISE_FRAME;
        this.filled = 0;
      }
    }
    let i = 0;
    for (; i < n && this.count > 0; i++) {
      output[i] = this.out[this.read]!;
      this.read = this.read + 1 === cap ? 0 : this.read + 1;
      this.count--;
    }
    output.fill(0, i);
  }
}
