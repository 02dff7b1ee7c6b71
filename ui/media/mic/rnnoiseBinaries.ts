// The RNNoise WebAssembly modules, inlined into this chunk so that nothing is fetched at run time; loaded
// only when a pipeline first uses noise mode "enhanced".
import simdUrl from "@sapphi-red/web-noise-suppressor/rnnoise_simd.wasm?inline";
import plainUrl from "@sapphi-red/web-noise-suppressor/rnnoise.wasm?inline";

export { simdUrl, plainUrl };
