// Benchmark (not a test): the gate's cost per 128-sample render quantum, in Node.
//   cd ui && npx vite-node media/mic/gate.bench.ts
// Prints ns per quantum for each input mode with a speech-like signal (a 220 Hz tone switched on and off
// every 300 ms over -50 dB noise); a render quantum lasts 2 667 µs of audio at 48 kHz.
import { Gate, type GateMode } from "./gate";

const SR = 48000;
const N = 128;
const QUANTA = 375 * 60; // one minute of audio

function signal(seconds: number): Float32Array[] {
  const blocks: Float32Array[] = [];
  let seed = 1;
  const noise = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff - 0.5) * 0.011;
  for (let q = 0; q < seconds * (SR / N); q++) {
    const b = new Float32Array(N);
    for (let i = 0; i < N; i++) {
      const t = (q * N + i) / SR;
      const talking = Math.floor(t / 0.3) % 2 === 0;
      b[i] = noise() + (talking ? 0.3 * Math.sin(2 * Math.PI * 220 * t) : 0);
    }
    blocks.push(b);
  }
  return blocks;
}

const blocks = signal(10);
const output = new Float32Array(N);

function measure(mode: GateMode): { nsPerQuantum: number; reports: number } {
  const gate = new Gate(SR);
  gate.control({ mode, pttDown: mode === "ptt" });
  let reports = 0;
  for (let q = 0; q < 20000; q++) gate.process(blocks[q % blocks.length], output); // warm-up
  const start = performance.now();
  for (let q = 0; q < QUANTA; q++) {
    if (gate.process(blocks[q % blocks.length], output)) reports++;
  }
  const ns = (performance.now() - start) * 1e6;
  return { nsPerQuantum: ns / QUANTA, reports };
}

for (const mode of ["always", "vad", "ptt"] as GateMode[]) {
  const runs = [0, 1, 2, 3, 4].map(() => measure(mode).nsPerQuantum).sort((a, b) => a - b);
  const median = runs[2]!;
  console.log(`gate ${mode.padEnd(6)} median ${median.toFixed(0)} ns/quantum (min ${runs[0]!.toFixed(0)}), ${((median / 2666.7e3) * 100).toFixed(3)} % of the quantum's real time`);
}
