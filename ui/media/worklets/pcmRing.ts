// The `pcm-player`'s ring of interleaved stereo frames. Bounded to max(4800, round(rate × 0.25)) frames
// (250 ms at 48 kHz): more sound than is played drops the oldest frames, never the newest.

export const PCM_PLAYER_NAME = "pcm-player";
const CHANNELS = 2;

export function ringFrames(sampleRate: number): number {
  return Math.max(4800, Math.round(sampleRate * 0.25));
}

export class PcmRing {
  private readonly data: Float32Array;
  private readonly capacity: number;
  private read = 0;
  private count = 0;

  constructor(sampleRate: number) {
    this.capacity = ringFrames(sampleRate);
    this.data = new Float32Array(this.capacity * CHANNELS);
  }

  /** Whole frames buffered. */
  get frames(): number {
    return this.count;
  }

  /** Appends whole frames (a trailing half frame is dropped), making room by dropping the oldest. */
  push(samples: Float32Array): void {
    let frames = Math.floor(samples.length / CHANNELS);
    let from = 0;
    if (frames >= this.capacity) {
      this.read = 0;
      this.count = 0;
      from = (frames - this.capacity) * CHANNELS;
      frames = this.capacity;
    }
    const overflow = this.count + frames - this.capacity;
    if (overflow > 0) {
      this.read = (this.read + overflow) % this.capacity;
      this.count -= overflow;
    }
    let write = (this.read + this.count) % this.capacity;
    for (let i = 0; i < frames; i++) {
      this.data[write * CHANNELS] = samples[from + i * CHANNELS]!;
      this.data[write * CHANNELS + 1] = samples[from + i * CHANNELS + 1]!;
      write = write + 1 === this.capacity ? 0 : write + 1;
    }
    this.count += frames;
  }

  /** Fills the two channels from the ring; what the ring lacks is silence. */
  pull(left: Float32Array, right: Float32Array): void {
    const n = left.length;
    let i = 0;
    for (; i < n && this.count > 0; i++) {
      left[i] = this.data[this.read * CHANNELS]!;
      right[i] = this.data[this.read * CHANNELS + 1]!;
      this.read = this.read + 1 === this.capacity ? 0 : this.read + 1;
      this.count--;
    }
    left.fill(0, i);
    right.fill(0, i);
  }
}
