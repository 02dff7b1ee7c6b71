import { describe, expect, it } from "vitest";
import { instantiateRnnoise, Rnnoise } from "../worklets/rnnoiseWasm";
import { DENOISE_DELAY, FrameDenoiser, QUANTUM } from "./denoiseFrames";
import { rnnoiseModule } from "./rnnoiseBinaries";

const RATE = 48000;

function run(denoiser: FrameDenoiser, input: Float32Array): Float32Array {
  const out = new Float32Array(input.length);
  for (let at = 0; at + QUANTUM <= input.length; at += QUANTUM) {
    const o = new Float32Array(QUANTUM);
    denoiser.process(input.subarray(at, at + QUANTUM), o);
    out.set(o, at);
  }
  return out;
}

/** A voiced "syllable" pattern (harmonics of a gliding 110-220 Hz pitch, 4 Hz envelope), 0.4 s on, 0.4 s off. */
function voice(seconds: number): Float32Array {
  const out = new Float32Array(seconds * RATE);
  let phase = 0;
  for (let i = 0; i < out.length; i++) {
    const t = i / RATE;
    const inSyllable = t % 0.8 < 0.4;
    const f0 = 110 + 110 * ((t % 0.8) / 0.4);
    phase += (2 * Math.PI * f0) / RATE;
    if (!inSyllable) continue;
    let s = 0;
    for (let h = 1; h <= 25; h++) s += Math.sin(h * phase) / h;
    out[i] = 0.15 * Math.sin((Math.PI * (t % 0.8)) / 0.4) * s;
  }
  return out;
}

function noise(seconds: number, amplitude: number): Float32Array {
  const out = new Float32Array(seconds * RATE);
  let seed = 7;
  let lp = 0;
  for (let i = 0; i < out.length; i++) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    lp = 0.7 * lp + 0.3 * ((seed / 2 ** 32) * 2 - 1);
    out[i] = amplitude * lp;
  }
  return out;
}

const energyDb = (x: Float32Array, from: number) => {
  let e = 0;
  for (let i = from; i < x.length; i++) e += x[i]! * x[i]!;
  return 10 * Math.log10(e / (x.length - from) + 1e-20);
};

describe("FrameDenoiser", () => {
  it("passes every sample through the frame processor with a fixed delay and never runs dry", () => {
    const frames: number[] = [];
    const d = new FrameDenoiser((f) => frames.push(f.length));
    const input = Float32Array.from({ length: QUANTUM * 90 }, (_, i) => (i % 1000) / 1000 + 0.001);
    const out = run(d, input);
    for (let i = 0; i < DENOISE_DELAY; i++) expect(out[i]).toBe(0);
    for (let i = DENOISE_DELAY; i < out.length; i++) expect(out[i]).toBe(input[i - DENOISE_DELAY]);
    expect(frames.every((n) => n === 480)).toBe(true);
    expect(frames.length).toBe(Math.floor(input.length / 480));
  });
});

const builds = [
  ["SIMD", true],
  ["plain", false],
] as const;

describe.each(builds)("RNNoise (%s build) in the frame denoiser", (_name, simd) => {
  const denoise = (input: Float32Array) => {
    const rnnoise = new Rnnoise(instantiateRnnoise(rnnoiseModule(simd)));
    const out = run(new FrameDenoiser((f) => rnnoise.processFrame(f)), input);
    rnnoise.destroy();
    return out;
  };
  const settle = RATE; // the first second: the model adapts to the noise

  it("takes steady noise down by more than 15 dB", () => {
    const input = noise(4, 0.1);
    expect(energyDb(input, settle) - energyDb(denoise(input), settle)).toBeGreaterThan(15);
  });

  it("keeps a voiced pattern within 3 dB, also under noise", () => {
    const clean = voice(4);
    expect(Math.abs(energyDb(denoise(clean), settle) - energyDb(clean, settle))).toBeLessThan(3);
    const n = noise(4, 0.05);
    const noisy = clean.map((v, i) => v + n[i]!);
    expect(Math.abs(energyDb(denoise(noisy), settle) - energyDb(clean, settle))).toBeLessThan(3);
  });
});
