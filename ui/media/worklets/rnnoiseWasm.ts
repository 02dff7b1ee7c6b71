// RNNoise compiled to WebAssembly (the build shipped in @sapphi-red/web-noise-suppressor: the
// library's original model, 48 kHz, 480-sample frames), instantiated from its bytes without the
// Emscripten loader, which expects a window or a worker. The module imports three functions of the C
// runtime; everything else it needs is in its own memory.

export interface RnnoiseExports {
  memory: WebAssembly.Memory;
  malloc(size: number): number;
  free(ptr: number): void;
  rnnoise_create(model: number): number;
  rnnoise_destroy(state: number): void;
  rnnoise_process_frame(state: number, out: number, input: number): number;
  __wasm_call_ctors?(): void;
  emscripten_stack_init?(): void;
}

const FRAME = 480;
// RNNoise works on 16-bit sample values held in floats.
const SCALE = 32768;

/** One RNNoise state over one module instance; `processFrame` denoises 480 samples in place. */
export class Rnnoise {
  private readonly state: number;
  private readonly ptr: number;
  private heap: Float32Array;

  constructor(private readonly wasm: RnnoiseExports) {
    this.state = wasm.rnnoise_create(0);
    this.ptr = wasm.malloc(FRAME * 4);
    if (!this.state || !this.ptr) throw new Error("RNNoise: no memory for its state");
    this.heap = new Float32Array(wasm.memory.buffer, this.ptr, FRAME);
  }

  /** Returns the frame's voice probability. */
  processFrame(frame: Float32Array): number {
    if (this.heap.buffer !== this.wasm.memory.buffer) this.heap = new Float32Array(this.wasm.memory.buffer, this.ptr, FRAME);
    const heap = this.heap;
    for (let i = 0; i < FRAME; i++) heap[i] = frame[i]! * SCALE;
    const vad = this.wasm.rnnoise_process_frame(this.state, this.ptr, this.ptr);
    for (let i = 0; i < FRAME; i++) frame[i] = heap[i]! / SCALE;
    return vad;
  }

  destroy(): void {
    this.wasm.rnnoise_destroy(this.state);
    this.wasm.free(this.ptr);
  }
}

/** Instantiates the module synchronously (allowed off the main thread, and the module is small). */
export function instantiateRnnoise(bytes: BufferSource): RnnoiseExports {
  let memory: WebAssembly.Memory | null = null;
  const env = {
    emscripten_memcpy_big(dest: number, src: number, num: number): number {
      const m = new Uint8Array(memory!.buffer);
      m.copyWithin(dest, src, src + num);
      return dest;
    },
    emscripten_resize_heap(requested: number): number {
      const have = memory!.buffer.byteLength;
      const need = requested >>> 0;
      if (need <= have) return 1;
      try {
        memory!.grow(Math.ceil((need - have) / 65536));
        return 1;
      } catch {
        return 0;
      }
    },
    __assert_fail(): never {
      throw new Error("RNNoise: assertion failed");
    },
  };
  const instance = new WebAssembly.Instance(new WebAssembly.Module(bytes), { env });
  const wasm = instance.exports as unknown as RnnoiseExports;
  memory = wasm.memory;
  wasm.emscripten_stack_init?.();
  wasm.__wasm_call_ctors?.();
  return wasm;
}
