// The `pcm-player` processor: plays interleaved stereo float samples that arrive as messages (their
// buffers transferred) through a 250 ms ring. Runs on the audio rendering thread.
import { PCM_PLAYER_NAME, PcmRing } from "./pcmRing";

class PcmPlayerProcessor extends AudioWorkletProcessor {
  private readonly ring = new PcmRing(sampleRate);

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent<unknown>) => {
      if (event.data instanceof Float32Array) this.ring.push(event.data);
    };
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const out = outputs[0];
    const left = out?.[0];
    if (!out || !left) return true;
    this.ring.pull(left, out[1] ?? new Float32Array(left.length));
    return true;
  }
}

registerProcessor(PCM_PLAYER_NAME, PcmPlayerProcessor);
