// The `kelvra-gate` processor: runs the gate (../mic/gate.ts) on the first channel of its one input and
// posts the gate's status to the pipeline over its port. Runs on the audio rendering thread; control
// messages arrive on the same thread between render quanta.
import { WORKLET_END } from "../mic/denoiseFrames";
import { Gate, GATE_PROCESSOR_NAME } from "../mic/gate";

class KelvraGateProcessor extends AudioWorkletProcessor {
  private readonly gate = new Gate(sampleRate);
  private ended = false;

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent<unknown>) => {
      if (event.data === WORKLET_END) this.ended = true;
      else this.gate.control(event.data);
    };
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    if (this.ended) return false;
    const output = outputs[0]?.[0];
    if (!output) return true;
    if (this.gate.process(inputs[0]?.[0], output)) {
      const s = this.gate.status;
      this.port.postMessage({ levelDb: s.levelDb, open: s.open, thresholdDb: s.thresholdDb, voice: s.voice, dtMs: s.dtMs });
    }
    return true;
  }
}

registerProcessor(GATE_PROCESSOR_NAME, KelvraGateProcessor);
