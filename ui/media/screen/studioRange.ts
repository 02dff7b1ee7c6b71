// Full-range Y'CbCr planes (a JPEG's, 0–255) brought to studio range in place: Y' to 16–235, Cb and Cr
// to 16–240 around 128, as the engine's own conversion from RGB gives them:
// v' = round((scale·v + offset) / 255). A 1080p frame is 3.1 MB; a small SIMD WebAssembly kernel does
// it in a fraction of a millisecond where the engine has SIMD, word-wise JavaScript elsewhere.

const LUMA = { scale: 219, offset: 16 * 255 };
const CHROMA = { scale: 224, offset: 128 * (255 - 224) };

/** One plane of a copied frame: its bytes `[start, end)` and whether it holds chroma. */
export interface PlaneSpan {
  start: number;
  end: number;
  chroma: boolean;
}

/** Brings the given planes of `bytes` to studio range, in place. */
export type StudioRange = (bytes: Uint8Array, planes: readonly PlaneSpan[]) => void;

// (x + (x >> 8)) >> 8 with x = scale·v + offset + 128 is round((scale·v + offset) / 255) for every byte
// v here, and x stays below 2^16: both kernels work in 16-bit lanes.

/** Maps bytes `[start, end)` four at a time (two 16-bit lanes per pair of them). */
function rescale(bytes: Uint8Array, start: number, end: number, scale: number, offset: number): void {
  const add = offset + 128;
  const one = (v: number) => {
    const x = scale * v + add;
    return (x + (x >>> 8)) >>> 8;
  };
  let i = start;
  while (i < end && ((bytes.byteOffset + i) & 3) !== 0) bytes[i] = one(bytes[i]!), i++;
  if (i >= end) return;
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset + i, (end - i) >>> 2);
  // Kept in 32-bit integers (Math.imul, | 0): the lanes' bits are the same, about twice as fast as doubles.
  const lanes = (add * 0x10001) | 0;
  const count = words.length;
  for (let k = 0; k < count; k++) {
    const w = words[k]!;
    let even = (Math.imul(w & 0xff00ff, scale) + lanes) | 0;
    even = (((even + ((even >>> 8) & 0xff00ff)) | 0) >>> 8) & 0xff00ff;
    let odd = (Math.imul((w >>> 8) & 0xff00ff, scale) + lanes) | 0;
    odd = (((odd + ((odd >>> 8) & 0xff00ff)) | 0) >>> 8) & 0xff00ff;
    words[k] = even | (odd << 8);
  }
  for (i += count * 4; i < end; i++) bytes[i] = one(bytes[i]!);
}

/** The plain JavaScript conversion, for any buffer. */
export const toStudioRange: StudioRange = (bytes, planes) => {
  for (const p of planes) {
    const { scale, offset } = p.chroma ? CHROMA : LUMA;
    rescale(bytes, p.start, p.end, scale, offset);
  }
};

// The kernel: rescale(start, end, scale, add) over 16-byte blocks of its memory, both ends multiples of 16.
//   (local $s v128) (local $a v128) (local $v v128) (local $t v128)
//   $s = i16x8.splat scale; $a = i16x8.splat add
//   loop while start < end:
//     $v = v128.load start
//     for each half of $v widened to i16x8 (low, high): $t = half * $s + $a; ($t + ($t >> 8)) >> 8
//     v128.store start (i8x16.narrow_i16x8_u low high); start += 16
const I32 = 0x7f;
const V128 = 0x7b;
const [START, END, SCALE, ADD, S, A, V, T] = [0, 1, 2, 3, 4, 5, 6, 7];
const get = (i: number) => [0x20, i];
const set = (i: number) => [0x21, i];
const tee = (i: number) => [0x22, i];
const i32Const = (n: number) => [0x41, n]; // n < 64: one byte of signed LEB128
const simd = (...op: number[]) => [0xfd, ...op];
const op = {
  load: simd(0x00, 4, 0), // align 2^4, offset 0
  store: simd(0x0b, 4, 0),
  splat16: simd(0x10),
  narrow8U: simd(0x66),
  widenLowU: simd(0x89, 0x01),
  widenHighU: simd(0x8a, 0x01),
  shrU16: simd(0x8d, 0x01),
  add16: simd(0x8e, 0x01),
  mul16: simd(0x95, 0x01),
};
const half = (widen: number[]) => [
  ...get(V), ...widen, ...get(S), ...op.mul16, ...get(A), ...op.add16, ...tee(T),
  ...get(T), ...i32Const(8), ...op.shrU16, ...op.add16, ...i32Const(8), ...op.shrU16,
];
const body = [
  1, 4, V128, // four v128 locals
  ...get(SCALE), ...op.splat16, ...set(S), ...get(ADD), ...op.splat16, ...set(A),
  0x02, 0x40, 0x03, 0x40, // block, loop
  ...get(START), ...get(END), 0x4f, 0x0d, 1, // i32.ge_u; br_if out of the block
  ...get(START), ...get(START), ...op.load, ...set(V),
  ...half(op.widenLowU), ...half(op.widenHighU), ...op.narrow8U, ...op.store,
  ...get(START), ...i32Const(16), 0x6a, ...set(START), 0x0c, 0, // i32.add; br to the loop
  0x0b, 0x0b, 0x0b, // end loop, block, function
];
const leb = (n: number) => {
  const out: number[] = [];
  do {
    const b = n & 0x7f;
    n >>>= 7;
    out.push(n ? b | 0x80 : b);
  } while (n);
  return out;
};
const section = (id: number, bytes: number[]) => [id, ...leb(bytes.length), ...bytes];
const name = (s: string) => [s.length, ...Array.from(s, (c) => c.charCodeAt(0))];
/** The kernel's module (exported for the benchmark that times it inside the engine). */
export const KERNEL = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
  ...section(1, [1, 0x60, 4, I32, I32, I32, I32, 0]), // type: (i32 i32 i32 i32) -> ()
  ...section(3, [1, 0]),
  ...section(5, [1, 0, 1]), // memory: one page to start with, grown to the frame
  ...section(7, [2, ...name("memory"), 2, 0, ...name("rescale"), 0, 0]),
  ...section(10, [1, ...leb(body.length), ...body]),
]);

interface KernelExports {
  memory: WebAssembly.Memory;
  rescale(start: number, end: number, scale: number, add: number): void;
}

/** The SIMD kernel and its memory, or null where the engine lacks WebAssembly SIMD (or may not compile). */
export function simdStudioRange(): { memory: WebAssembly.Memory; convert: StudioRange } | null {
  let kernel: KernelExports;
  try {
    if (typeof WebAssembly === "undefined" || !WebAssembly.validate(KERNEL)) return null;
    kernel = new WebAssembly.Instance(new WebAssembly.Module(KERNEL)).exports as unknown as KernelExports;
  } catch {
    return null;
  }
  const convert: StudioRange = (bytes, planes) => {
    if (bytes.buffer !== kernel.memory.buffer) return toStudioRange(bytes, planes);
    for (const p of planes) {
      const { scale, offset } = p.chroma ? CHROMA : LUMA;
      const start = bytes.byteOffset + p.start;
      const end = bytes.byteOffset + p.end;
      const from = Math.min(end, (start + 15) & ~15);
      const to = Math.max(from, end & ~15);
      rescale(bytes, p.start, p.start + (from - start), scale, offset);
      if (to > from) kernel.rescale(from, to, scale, offset + 128);
      rescale(bytes, p.end - (end - to), p.end, scale, offset);
    }
  };
  return { memory: kernel.memory, convert };
}

/**
 * Where a decoded frame's planes are copied to be converted: the kernel's memory where there is one,
 * else a plain buffer; kept for the next frame. One frame at a time: a second one taken while the
 * first is out gets a buffer of its own.
 */
export class PlaneBuffer {
  private readonly simd = simdStudioRange();
  private plain = new Uint8Array(0);
  private out = false;

  /** `size` bytes to copy a frame into and the conversion for them; `release` once done with them. */
  take(size: number): { bytes: Uint8Array; convert: StudioRange } {
    if (this.out) return { bytes: new Uint8Array(size), convert: toStudioRange };
    this.out = true;
    if (this.simd) {
      const { memory, convert } = this.simd;
      const missing = size - memory.buffer.byteLength;
      if (missing > 0) memory.grow(Math.ceil(missing / 65536));
      return { bytes: new Uint8Array(memory.buffer, 0, size), convert };
    }
    if (this.plain.byteLength < size) this.plain = new Uint8Array(size);
    return { bytes: this.plain.subarray(0, size), convert: toStudioRange };
  }

  release(): void {
    this.out = false;
  }

  get usesSimd(): boolean {
    return this.simd !== null;
  }
}
