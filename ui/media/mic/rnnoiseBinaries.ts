// The RNNoise WebAssembly modules, inlined into this chunk so that nothing is fetched at run time; loaded
// only when a pipeline first uses noise mode "enhanced".
import simdUrl from "@sapphi-red/web-noise-suppressor/rnnoise_simd.wasm?inline";
import plainUrl from "@sapphi-red/web-noise-suppressor/rnnoise.wasm?inline";

function decodeDataUrl(url: string): ArrayBuffer {
  const text = atob(url.slice(url.indexOf(",") + 1));
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out.buffer;
}

/** The module's bytes: the build with WebAssembly SIMD, or the plain one. */
export function rnnoiseModule(simd: boolean): ArrayBuffer {
  return decodeDataUrl(simd ? simdUrl : plainUrl);
}
