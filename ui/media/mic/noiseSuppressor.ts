// The noise suppressor node: RNNoise in the `kelvra-noise` worklet. The module is chosen once per page:
// the SIMD build where the engine has WebAssembly SIMD (Chromium 91 and later, so also the desktop
// host's engine), else the plain one.
import noiseWorkletUrl from "../worklets/kelvraNoise.worklet.ts?worker&url";
import { NOISE_PROCESSOR_NAME } from "./denoiseFrames";

// (module (func (result v128) i32.const 0 i8x16.splat i8x16.popcnt)): valid only with SIMD.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

let bytes: Promise<ArrayBuffer> | null = null;

export function engineHasWasmSimd(): boolean {
  return WebAssembly.validate(SIMD_PROBE);
}

function rnnoiseBytes(): Promise<ArrayBuffer> {
  bytes ??= import("./rnnoiseBinaries").then((m) => m.rnnoiseModule(engineHasWasmSimd()));
  bytes.catch(() => {
    bytes = null;
  });
  return bytes;
}

/** A mono RNNoise node in `context` (a context evaluates the worklet module once, however often it is added). */
export async function createNoiseNode(context: BaseAudioContext): Promise<AudioWorkletNode> {
  const [wasm] = await Promise.all([rnnoiseBytes(), context.audioWorklet.addModule(noiseWorkletUrl)]);
  const node = new AudioWorkletNode(context, NOISE_PROCESSOR_NAME, {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    channelCount: 1,
    channelCountMode: "explicit",
    processorOptions: { wasm },
  });
  // The processor says once whether RNNoise runs; without it the sound passes unchanged.
  node.port.onmessage = (event: MessageEvent<unknown>) => {
    node.port.onmessage = null;
    const report = event.data as { ready?: unknown; error?: unknown } | null;
    if (report?.ready === false) console.warn("noise suppressor: RNNoise did not start, sound passes unchanged:", report.error);
  };
  return node;
}
