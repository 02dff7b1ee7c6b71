// Decodes a picture file for drawing: with its orientation tag applied, then plainly, then through an
// image element. Only the first frame of an animated picture is kept.

export interface DecodedImage {
  source: CanvasImageSource;
  width: number;
  height: number;
  /** Frees the decoded pixels. */
  release(): void;
}

function fromBitmap(bitmap: ImageBitmap): DecodedImage {
  return { source: bitmap, width: bitmap.width, height: bitmap.height, release: () => bitmap.close() };
}

function viaImageElement(file: Blob): Promise<DecodedImage> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () =>
      resolve({ source: img, width: img.naturalWidth, height: img.naturalHeight, release: () => URL.revokeObjectURL(url) });
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error("image element could not decode"));
    };
    img.src = url;
  });
}

/** The decoded picture, or null when nothing can read it or a side is under 1 pixel. */
export async function decodeImage(file: Blob): Promise<DecodedImage | null> {
  const attempts: (() => Promise<DecodedImage>)[] = [
    async () => fromBitmap(await createImageBitmap(file, { imageOrientation: "from-image" })),
    async () => fromBitmap(await createImageBitmap(file)),
    () => viaImageElement(file),
  ];
  for (const attempt of attempts) {
    try {
      const img = await attempt();
      if (img.width >= 1 && img.height >= 1) return img;
      img.release();
      return null;
    } catch {
      // try the next way
    }
  }
  return null;
}
