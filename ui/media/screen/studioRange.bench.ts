// Benchmark (not a test): bringing a decoded 1080p JPEG's planes (I420) to studio range, in Node.
//   cd ui && npx vite-node media/screen/studioRange.bench.ts
// Prints ms per frame for the SIMD kernel (what the engine uses where it has WebAssembly SIMD), the
// word-wise JavaScript (elsewhere) and, beside them, a plain 256-entry lookup table over the same bytes
// and a bare copy of them. A frame lasts 33 ms at 30 frames a second.
import { simdStudioRange, toStudioRange } from "./studioRange";

const W = 1920;
const H = 1080;
const LUMA = W * H;
const SIZE = LUMA + 2 * (W / 2) * (H / 2);
const planes = [
  { start: 0, end: LUMA, chroma: false },
  { start: LUMA, end: SIZE, chroma: true },
];

// A screen-like picture: long runs of a few colours and some noise.
const source = new Uint8Array(SIZE);
let seed = 7;
for (let i = 0; i < SIZE; i++) {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  source[i] = (i >> 9) % 5 === 0 ? seed >> 23 : ((i >> 12) * 37) & 255;
}
const bytes = new Uint8Array(SIZE);
const simd = simdStudioRange()!;
simd.memory.grow(Math.ceil(SIZE / 65536));
const inKernel = new Uint8Array(simd.memory.buffer, 0, SIZE);

const lumaTable = Uint8Array.from({ length: 256 }, (_, v) => Math.round(16 + (v * 219) / 255));
const chromaTable = Uint8Array.from({ length: 256 }, (_, v) => Math.round(128 + ((v - 128) * 224) / 255));
function lookUp(b: Uint8Array): void {
  for (let i = 0; i < LUMA; i++) b[i] = lumaTable[b[i]!]!;
  for (let i = LUMA; i < SIZE; i++) b[i] = chromaTable[b[i]!]!;
}

function msPerFrame(run: () => void): number {
  for (let i = 0; i < 30; i++) run();
  const frames = 200;
  const t0 = performance.now();
  for (let i = 0; i < frames; i++) run();
  return (performance.now() - t0) / frames;
}

const rows: [string, () => void][] = [
  ["copy only", () => bytes.set(source)],
  ["copy + lookup table", () => (bytes.set(source), lookUp(bytes))],
  ["copy + word-wise", () => (bytes.set(source), toStudioRange(bytes, planes))],
  ["copy + SIMD kernel", () => (inKernel.set(source), simd.convert(inKernel, planes))],
];
console.log(`studio range of a ${W}×${H} I420 frame (${(SIZE / 1e6).toFixed(2)} MB)`);
for (const [name, run] of rows) console.log(`  ${name.padEnd(30)} ${msPerFrame(run).toFixed(2)} ms/frame`);
