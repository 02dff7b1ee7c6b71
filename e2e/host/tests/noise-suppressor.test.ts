// The noise suppressor in the real host's engine (Qt WebEngine, Chromium 102) under its content security
// policy: the built chunk with the RNNoise modules loads from kelvra://app, the engine has WebAssembly SIMD,
// and the `kelvra-noise` worklet compiles the module it is handed and reports ready; then it takes noise
// down in an offline render.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { Host, type Page } from "../lib/host.ts";

let host: Host | undefined;
let main: Page;

before(async () => {
  host = new Host([]);
  main = await host.page();
});

after(async () => {
  main?.close();
  await host?.stop();
});

function builtAsset(prefix: string): string {
  const name = readdirSync(new URL("../../../ui/dist/assets/", import.meta.url)).find((f) => f.startsWith(prefix) && f.endsWith(".js"));
  assert.ok(name, `ui/dist/assets/${prefix}*.js`);
  return `kelvra://app/assets/${name}`;
}

test("the RNNoise worklet loads in the host's engine, uses the SIMD module and takes noise down", async () => {
  const binaries = builtAsset("rnnoiseBinaries-");
  const worklet = builtAsset("kelvraNoise.worklet-");
  const out = await main.eval<{ simd: boolean; ready: unknown; inDb: number; outDb: number }>(`(async () => {
    const m = await import(${JSON.stringify(binaries)});
    const rnnoiseModule = Object.values(m).find((f) => typeof f === "function");
    const probe = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);
    const simd = WebAssembly.validate(probe);
    const seconds = 3, rate = 48000;
    const ctx = new OfflineAudioContext(1, seconds * rate, rate);
    await ctx.audioWorklet.addModule(${JSON.stringify(worklet)});
    const node = new AudioWorkletNode(ctx, "kelvra-noise", {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], channelCount: 1, channelCountMode: "explicit",
      processorOptions: { wasm: rnnoiseModule(simd) },
    });
    const ready = new Promise((resolve) => { node.port.onmessage = (e) => resolve(e.data); });
    const noise = ctx.createBuffer(1, seconds * rate, rate);
    const data = noise.getChannelData(0);
    let seed = 7, lp = 0;
    for (let i = 0; i < data.length; i++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      lp = 0.7 * lp + 0.3 * ((seed / 2 ** 32) * 2 - 1);
      data[i] = 0.1 * lp;
    }
    const src = ctx.createBufferSource();
    src.buffer = noise;
    src.connect(node).connect(ctx.destination);
    src.start();
    const rendered = (await ctx.startRendering()).getChannelData(0);
    const db = (x) => { let e = 0; for (let i = rate; i < x.length; i++) e += x[i] * x[i]; return 10 * Math.log10(e / (x.length - rate) + 1e-20); };
    return { simd, ready: await ready, inDb: db(data), outDb: db(rendered) };
  })()`);
  console.log(`noise suppressor in the host: SIMD ${out.simd}, noise ${out.inDb.toFixed(1)} dB in, ${out.outDb.toFixed(1)} dB out`);
  assert.equal(out.simd, true);
  assert.deepEqual(out.ready, { ready: true });
  assert.ok(out.inDb - out.outDb > 15, `noise ${out.inDb.toFixed(1)} dB in, ${out.outDb.toFixed(1)} dB out`);
});
