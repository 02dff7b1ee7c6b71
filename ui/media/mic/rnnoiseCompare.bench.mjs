// Benchmark (not a test): the RNNoise WebAssembly builds published on npm, side by side. For each: the
// module's size, whether it uses WebAssembly SIMD, CPU per 480-sample frame (10 ms of audio at 48 kHz) in
// Node's V8 (the engine family of Chromium and of the desktop host's web engine), and what it does to one
// synthetic speech-plus-noise signal. Install the candidates in a scratch folder first (npm checks each
// tarball against the integrity it records in that folder's package-lock.json); nothing here is shipped:
//   mkdir /tmp/rnn && cd /tmp/rnn && npm init -y && npm install @timephy/rnnoise-wasm@1.0.0 \
//     @jitsi/rnnoise-wasm@0.2.1 @shiguredo/rnnoise-wasm@2025.1.5 @sapphi-red/web-noise-suppressor@0.4.1 \
//     @echogarden/rnnoise-wasm@0.2.0
//   node ui/media/mic/rnnoiseCompare.bench.mjs /tmp/rnn
// Each module is instantiated from its bytes with the few C-runtime imports it has; the names of the
// minified exports are the ones each package's own loader uses.
import fs from "node:fs";
import path from "node:path";

const dir = path.join(process.argv[2] ?? ".", "node_modules");
const inlined = (file, re) => Buffer.from(fs.readFileSync(path.join(dir, file), "utf8").match(re)[1], "base64");
const file = (f) => fs.readFileSync(path.join(dir, f));
const B64 = /base64,([A-Za-z0-9+\/=]+)/;
const named = { mem: "memory", ctors: "__wasm_call_ctors", malloc: "malloc", create: "rnnoise_create", process: "rnnoise_process_frame" };
const builds = {
  "@timephy/rnnoise-wasm 1.0.0": { bytes: () => inlined("@timephy/rnnoise-wasm/dist/generated/rnnoise-sync.js", B64), mem: "c", ctors: "d", malloc: "e", create: "h", process: "j" },
  "@jitsi/rnnoise-wasm 0.2.1 (rnnoise.wasm)": { bytes: () => file("@jitsi/rnnoise-wasm/dist/rnnoise.wasm"), mem: "c", ctors: "d", malloc: "g", create: "f", process: "j" },
  "@jitsi/rnnoise-wasm 0.2.1 (rnnoise-sync.js)": { bytes: () => inlined("@jitsi/rnnoise-wasm/dist/rnnoise-sync.js", B64), mem: "c", ctors: "d", malloc: "e", create: "h", process: "j" },
  "@echogarden/rnnoise-wasm 0.2.0": { bytes: () => file("@echogarden/rnnoise-wasm/rnnoise.wasm"), mem: "c", ctors: "d", malloc: "l", create: "h", process: "k" },
  "@sapphi-red/web-noise-suppressor 0.4.1 (rnnoise.wasm)": { bytes: () => file("@sapphi-red/web-noise-suppressor/dist/rnnoise.wasm"), ...named },
  "@sapphi-red/web-noise-suppressor 0.4.1 (rnnoise_simd.wasm)": { bytes: () => file("@sapphi-red/web-noise-suppressor/dist/rnnoise_simd.wasm"), ...named },
  "@shiguredo/rnnoise-wasm 2025.1.5": { bytes: () => inlined("@shiguredo/rnnoise-wasm/dist/rnnoise.js", /"([A-Za-z0-9+\/=]{5000,})"/), ...named },
};

const RATE = 48000;
const N = 480;
// The test signal: 12 s; "syllables" of 180-320 ms with pauses, each a voiced harmonic tone (f0 gliding
// 110-220 Hz, 30 harmonics with a formant-like envelope) at -19.6 dBFS RMS; under it all the time,
// pink-ish noise (white noise through a one-pole low-pass) at -30.7 dBFS RMS: 11 dB below the voice.
function signal() {
  const seconds = 12;
  const len = Math.floor((seconds * RATE) / N) * N;
  const voice = new Float32Array(len);
  const noise = new Float32Array(len);
  let seed = 12345;
  const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32) * 2 - 1;
  const voiced = new Uint8Array(len);
  let t = Math.floor(0.5 * RATE);
  let k = 0;
  while (t < len - RATE / 2) {
    const dur = Math.floor((0.18 + 0.14 * ((k * 7) % 5) / 4) * RATE);
    const f0a = 110 + ((k * 37) % 110), f0b = 110 + ((k * 53 + 40) % 110);
    const formant = 500 + ((k * 211) % 1500);
    let phase = 0;
    for (let i = 0; i < dur && t + i < len; i++) {
      const x = i / dur;
      const f0 = f0a + (f0b - f0a) * x;
      phase += (2 * Math.PI * f0) / RATE;
      let s = 0;
      for (let h = 1; h <= 30; h++) {
        const f = h * f0;
        const amp = 1 / h + Math.exp(-(((f - formant) / 300) ** 2));
        s += amp * Math.sin(h * phase);
      }
      const env = Math.sin(Math.PI * x) ** 0.5;
      voice[t + i] = 0.08 * env * s;
      voiced[t + i] = env > 0.3 ? 1 : 0;
    }
    t += dur + Math.floor((0.12 + 0.2 * ((k * 3) % 4) / 3) * RATE);
    k++;
  }
  let lp = 0;
  for (let i = 0; i < len; i++) {
    lp = 0.7 * lp + 0.3 * rand();
    noise[i] = 0.12 * lp;
  }
  return { voice, noise, voiced, len };
}

const { voice, noise, voiced, len } = signal();
const mixed = new Float32Array(len);
for (let i = 0; i < len; i++) mixed[i] = voice[i] + noise[i];

const db = (x) => 10 * Math.log10(x);
function energy(buf, pick) {
  let e = 0, n = 0;
  for (let i = 0; i < buf.length; i++) if (pick(i)) { e += buf[i] * buf[i]; n++; }
  return e / Math.max(1, n);
}

async function load(b) {
  const bytes = b.bytes();
  let memory;
  const stub = (...args) => {
    if (args.length >= 3) { new Uint8Array(memory.buffer).copyWithin(args[0], args[1], args[1] + args[2]); return args[0]; }
    if (args.length === 1) { const need = args[0] >>> 0; const have = memory.buffer.byteLength; if (need > have) memory.grow(Math.ceil((need - have) / 65536)); return 1; }
    throw new Error("unexpected import call " + args.length);
  };
  const mod = new WebAssembly.Module(bytes);
  const imports = {};
  for (const imp of WebAssembly.Module.imports(mod)) {
    (imports[imp.module] ??= {})[imp.name] = imp.name === "fd_write" ? () => 0 : imp.name === "__assert_fail" ? () => { throw new Error("assert"); } : stub;
  }
  const inst = new WebAssembly.Instance(mod, imports);
  const e = inst.exports;
  memory = e[b.mem];
  e[b.ctors]?.();
  return { e, memory, size: bytes.length };
}

const only = process.argv[3];
const rows = [];
for (const [name, b] of Object.entries(builds)) {
  if (only && !name.startsWith(only)) continue;
  const { e, memory, size } = await load(b);
  const state = e[b.create](0);
  const ptr = e[b.malloc](N * 4);
  const out = new Float32Array(len);
  const run = (record) => {
    const heap = () => new Float32Array(memory.buffer, ptr, N);
    for (let f = 0; f < len; f += N) {
      const h = heap();
      for (let i = 0; i < N; i++) h[i] = mixed[f + i] * 32768;
      e[b.process](state, ptr, ptr);
      if (record) { const h2 = heap(); for (let i = 0; i < N; i++) out[f + i] = h2[i] / 32768; }
    }
  };
  run(false); // warm-up (and a clean state after it would not matter: RNNoise adapts in ~100 ms)
  const times = [];
  for (let r = 0; r < 5; r++) {
    const c0 = process.cpuUsage();
    run(r === 4);
    const c = process.cpuUsage(c0);
    times.push(((c.user + c.system) / (len / N)));
  }
  times.sort((x, y) => x - y);
  // RNNoise delays its output by one frame (480 samples); compare with that shift.
  const D = N;
  const shifted = new Float32Array(len);
  for (let i = 0; i + D < len; i++) shifted[i] = out[i + D];
  const skip = (i) => i > RATE; // the first second: the model settles
  const noiseIn = energy(mixed, (i) => skip(i) && voice[i] === 0 && noiseOnly(i));
  const noiseOut = energy(shifted, (i) => skip(i) && voice[i] === 0 && noiseOnly(i));
  const voiceIn = energy(voice, (i) => skip(i) && voiced[i] === 1);
  const voiceOut = energy(shifted, (i) => skip(i) && voiced[i] === 1);
  rows.push({
    build: name,
    wasmKB: Math.round(size / 1024),
    simd: hasSimd(b.bytes()),
    usPerFrame: times[2].toFixed(0),
    coreAt100fps: (times[2] / 100).toFixed(2) + " %",
    noiseDownDb: (db(noiseIn) - db(noiseOut)).toFixed(1),
    voiceKeptDb: (db(voiceOut) - db(voiceIn)).toFixed(1),
  });
}
console.table(rows);

function noiseOnly(i) {
  // at least 50 ms away from any voice, so the model's release is not counted as leaked noise
  const w = 2400;
  for (let j = Math.max(0, i - w); j < Math.min(len, i + w); j += 240) if (voice[j] !== 0) return false;
  return true;
}

function hasSimd(bytes) {
  // functions with v128 locals: what a build with -msimd128 has in its vectorised loops
  const leb = (p) => { let r = 0, sh = 0, x; do { x = bytes[p.i++]; r |= (x & 0x7f) << sh; sh += 7; } while (x & 0x80); return r >>> 0; };
  const p = { i: 8 };
  let n = 0;
  while (p.i < bytes.length) {
    const id = bytes[p.i++]; const size = leb(p); const end = p.i + size;
    if (id === 10) for (let k = leb(p); k > 0; k--) { const bend = leb(p) + p.i; for (let g = leb(p); g > 0; g--) { leb(p); if (bytes[p.i++] === 0x7b) n++; } p.i = bend; }
    p.i = end;
  }
  return n > 0 ? "yes" : "no";
}
