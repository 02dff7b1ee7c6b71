// The `kelvra-noise` processor: RNNoise on the first channel of its one input, in 480-sample frames
// (../mic/denoiseFrames.ts). The module's bytes come with the node's options (`processorOptions.wasm`),
// so nothing is fetched here. Runs on the audio rendering thread.
import { FrameDenoiser, NOISE_PROCESSOR_NAME, WORKLET_END } from "../mic/denoiseFrames";
import { instantiateRnnoise, Rnnoise } from "./rnnoiseWasm";

class KelvraNoiseProcessor extends AudioWorkletProcessor {
  private readonly denoiser: FrameDenoiser | null = null;
  private rnnoise: Rnnoise | null = null;
  private ended = false;

  constructor(options: AudioWorkletNodeOptions) {
    super(options);
    const bytes = (options.processorOptions as { wasm?: unknown } | undefined)?.wasm;
    try {
      if (!(bytes instanceof ArrayBuffer)) throw new Error("no RNNoise module given");
      const rnnoise = new Rnnoise(instantiateRnnoise(bytes));
      this.rnnoise = rnnoise;
      this.denoiser = new FrameDenoiser((frame) => rnnoise.processFrame(frame));
      this.port.postMessage({ ready: true });
    } catch (e) {
      // Without the suppressor the sound passes unchanged rather than going silent.
      this.port.postMessage({ ready: false, error: String(e) });
    }
    this.port.onmessage = (event: MessageEvent<unknown>) => {
      if (event.data !== WORKLET_END) return;
      this.ended = true;
      this.rnnoise?.destroy();
      this.rnnoise = null;
    };
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    if (this.ended) return false;
    const output = outputs[0]?.[0];
    if (!output) return true;
    const input = inputs[0]?.[0];
    if (this.denoiser) this.denoiser.process(input, output);
    else if (input) output.set(input);
    else output.fill(0);
    return true;
  }
}

registerProcessor(NOISE_PROCESSOR_NAME, KelvraNoiseProcessor);
