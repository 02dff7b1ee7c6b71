// What each step of putting a share's JPEG into the track costs inside the real host's engine (a
// benchmark, not a test: it prints figures). The page paints a 1920×1080 picture like a desktop
// (coloured boxes under lines of small text), makes a JPEG of it, and times, over 60 rounds after 10
// to warm up: the image decoder's decode, copying its planes out, bringing them to studio range
// (the SIMD kernel of ui/media/screen/studioRange.ts and the word-wise JavaScript), making the new
// frame from them, and closing; beside it the RGB path: decoding to a bitmap and a frame of it.
//   bash e2e/host/bench-run.sh bench/frame-decode-bench.ts
import { Host } from "../lib/host.ts";
import { KERNEL } from "../../../ui/media/screen/studioRange.ts";

const ROUNDS = 60;
const host = new Host([]);
try {
  const page = await host.page();
  const out = await page.eval<Record<string, number>>(`(async () => {
    const W = 1920, H = 1080, ROUNDS = ${ROUNDS}, WARM = 10;
    const c = new OffscreenCanvas(W, H);
    const g = c.getContext("2d");
    for (let i = 0; i < 400; i++) { g.fillStyle = "hsl(" + (i * 37 % 360) + ",70%,50%)"; g.fillRect((i * 97) % W, (i * 61) % H, 200, 120); }
    g.fillStyle = "#000"; g.font = "14px monospace";
    for (let y = 14; y < H; y += 16) g.fillText("const layout = await frame.copyTo(bytes); // line " + y, 10 + (y % 90), y);
    const data = new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg", quality: 0.8 })).arrayBuffer());
    const kernel = new WebAssembly.Instance(new WebAssembly.Module(new Uint8Array(${JSON.stringify(Array.from(KERNEL))}))).exports;
    kernel.memory.grow(48);
    // The word-wise conversion, as in studioRange.ts.
    const words = (b, start, end, scale, add) => {
      const w32 = new Uint32Array(b.buffer, b.byteOffset + start, (end - start) >>> 2);
      const lanes = (add * 0x10001) | 0;
      for (let k = 0; k < w32.length; k++) {
        const w = w32[k];
        let e = (Math.imul(w & 0xff00ff, scale) + lanes) | 0; e = (((e + ((e >>> 8) & 0xff00ff)) | 0) >>> 8) & 0xff00ff;
        let o = (Math.imul((w >>> 8) & 0xff00ff, scale) + lanes) | 0; o = (((o + ((o >>> 8) & 0xff00ff)) | 0) >>> 8) & 0xff00ff;
        w32[k] = e | (o << 8);
      }
    };
    const plain = new Uint8Array(W * H * 2);
    const t = { decode: 0, copyOut: 0, simd: 0, wordWise: 0, newFrame: 0, close: 0, bitmapDecode: 0, bitmapFrame: 0 };
    for (let n = 0; n < WARM + ROUNDS; n++) {
      const t0 = performance.now();
      const decoder = new ImageDecoder({ data, type: "image/jpeg" });
      const frame = (await decoder.decode()).image;
      decoder.close();
      const t1 = performance.now();
      const size = frame.allocationSize();
      const bytes = new Uint8Array(kernel.memory.buffer, 0, size);
      const layout = await frame.copyTo(bytes);
      const t2 = performance.now();
      const chroma = layout[1].offset;
      kernel.rescale(0, chroma & ~15, 219, 4208);
      kernel.rescale((chroma + 15) & ~15, size & ~15, 224, 4096);
      const t3 = performance.now();
      plain.set(bytes);
      const t4 = performance.now();
      words(plain, 0, chroma & ~3, 219, 4208);
      words(plain, (chroma + 3) & ~3, size & ~3, 224, 4096);
      const t5 = performance.now();
      const built = new VideoFrame(bytes, { format: frame.format, codedWidth: frame.visibleRect.width, codedHeight: frame.visibleRect.height, timestamp: 0, layout,
        colorSpace: { matrix: "smpte170m", primaries: "bt709", transfer: "iec61966-2-1", fullRange: false } });
      const t6 = performance.now();
      frame.close();
      built.close();
      const t7 = performance.now();
      const bitmap = await createImageBitmap(new Blob([data], { type: "image/jpeg" }));
      const t8 = performance.now();
      new VideoFrame(bitmap, { timestamp: 0 }).close();
      bitmap.close();
      const t9 = performance.now();
      if (n < WARM) continue;
      t.decode += t1 - t0; t.copyOut += t2 - t1; t.simd += t3 - t2; t.wordWise += t5 - t4; t.newFrame += t6 - t5; t.close += t7 - t6;
      t.bitmapDecode += t8 - t7; t.bitmapFrame += t9 - t8;
    }
    for (const k of Object.keys(t)) t[k] /= ROUNDS;
    return { ...t, jpegBytes: data.length };
  })()`);
  const ms = (v: number | undefined) => `${(v ?? 0).toFixed(2)} ms`;
  console.log(`a ${Math.round((out.jpegBytes ?? 0) / 1024)} KB 1920×1080 JPEG, ${ROUNDS} rounds, mean per frame:`);
  console.log(`  planes: decode ${ms(out.decode)}, copy out ${ms(out.copyOut)}, studio range ${ms(out.simd)} (SIMD) / ${ms(out.wordWise)} (word-wise), new frame ${ms(out.newFrame)}, close ${ms(out.close)}`);
  const planes = (out.decode ?? 0) + (out.copyOut ?? 0) + (out.simd ?? 0) + (out.newFrame ?? 0) + (out.close ?? 0);
  console.log(`  planes in studio range, all steps: ${ms(planes)} (the decoder's frame alone: ${ms(out.decode)})`);
  console.log(`  RGB bitmap: decode ${ms(out.bitmapDecode)}, frame of it ${ms(out.bitmapFrame)}, together ${ms((out.bitmapDecode ?? 0) + (out.bitmapFrame ?? 0))}`);
} finally {
  await host.stop();
}
