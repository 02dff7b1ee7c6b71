// The browser's picture decoding and JPEG encoding, for shrinking pictures before they are sent.
import { decodeImage } from "../core/imageDecode";
import type { DecodedPicture, PrepareDeps } from "./imagePrepare";

function canvasToBlob(canvas: HTMLCanvasElement, quality: number): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob((b) => resolve(b), "image/jpeg", quality));
}

async function decode(file: Blob): Promise<DecodedPicture> {
  const img = await decodeImage(file);
  if (!img) throw new Error("unreadable picture");
  return {
    width: img.width,
    height: img.height,
    async encodeJpeg(w, h, quality) {
      const canvas = document.createElement("canvas");
      canvas.width = w;
      canvas.height = h;
      const ctx = canvas.getContext("2d");
      if (!ctx) return null;
      // JPEG has no transparency: transparent areas become white rather than black.
      ctx.fillStyle = "#fff";
      ctx.fillRect(0, 0, w, h);
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(img.source, 0, 0, w, h);
      const blob = await canvasToBlob(canvas, quality);
      canvas.width = canvas.height = 0;
      return blob;
    },
    release() {
      img.release();
    },
  };
}

export const browserCodec: PrepareDeps = { decode };

/** The decoded size of a picture, or the 320 × 240 stand-in when it cannot be measured. */
export function measurePicture(url: string): Promise<{ width: number; height: number }> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () =>
      resolve(img.naturalWidth > 0 && img.naturalHeight > 0 ? { width: img.naturalWidth, height: img.naturalHeight } : { width: 320, height: 240 });
    img.onerror = () => resolve({ width: 320, height: 240 });
    img.src = url;
  });
}
