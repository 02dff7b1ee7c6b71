// Recognising uploaded files by their content, and reading a picture's size from its header.
export const IMAGE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"] as const;
export const VOICE_TYPES = ["audio/webm", "audio/ogg", "audio/mp4"] as const;

/** "Audio/WebM; codecs=opus" → "audio/webm"; "image/jpg" counts as "image/jpeg". */
export function normaliseType(raw: string | undefined): string {
  const t = (raw ?? "").split(";")[0]!.trim().toLowerCase();
  return t === "image/jpg" ? "image/jpeg" : t;
}

const at = (b: Buffer, offset: number, bytes: number[]): boolean =>
  b.length >= offset + bytes.length && bytes.every((x, i) => b[offset + i] === x);

/** The type the bytes really are, among the picture and voice types; null for anything else. */
export function sniffType(b: Buffer): string | null {
  if (at(b, 0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return "image/png";
  if (at(b, 0, [0xff, 0xd8, 0xff])) return "image/jpeg";
  if (b.length >= 6 && (b.toString("latin1", 0, 6) === "GIF87a" || b.toString("latin1", 0, 6) === "GIF89a")) return "image/gif";
  if (at(b, 0, [0x52, 0x49, 0x46, 0x46]) && at(b, 8, [0x57, 0x45, 0x42, 0x50])) return "image/webp";
  if (at(b, 0, [0x1a, 0x45, 0xdf, 0xa3])) return "audio/webm";
  if (at(b, 0, [0x4f, 0x67, 0x67, 0x53])) return "audio/ogg";
  if (at(b, 4, [0x66, 0x74, 0x79, 0x70])) return "audio/mp4";
  return null;
}

export interface Size {
  width: number;
  height: number;
}

const positive = (s: Size): Size | null => (s.width > 0 && s.height > 0 ? s : null);

function pngSize(b: Buffer): Size | null {
  if (b.length < 24 || b.toString("latin1", 12, 16) !== "IHDR") return null;
  return positive({ width: b.readUInt32BE(16), height: b.readUInt32BE(20) });
}

function gifSize(b: Buffer): Size | null {
  if (b.length < 10) return null;
  return positive({ width: b.readUInt16LE(6), height: b.readUInt16LE(8) });
}

function jpegSize(b: Buffer): Size | null {
  let i = 2;
  while (i + 4 <= b.length) {
    if (b[i] !== 0xff) return null;
    const marker = b[i + 1]!;
    if (marker === 0xff) {
      i++;
      continue;
    }
    if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      i += 2;
      continue;
    }
    const len = b.readUInt16BE(i + 2);
    if (len < 2) return null;
    // SOF0–SOF15 except DHT (C4), JPG (C8) and DAC (CC) carry the frame size.
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (i + 9 > b.length) return null;
      return positive({ height: b.readUInt16BE(i + 5), width: b.readUInt16BE(i + 7) });
    }
    if (marker === 0xda || marker === 0xd9) return null;
    i += 2 + len;
  }
  return null;
}

function webpSize(b: Buffer): Size | null {
  if (b.length < 30) return null;
  const chunk = b.toString("latin1", 12, 16);
  if (chunk === "VP8 ") {
    if (!at(b, 23, [0x9d, 0x01, 0x2a])) return null;
    return positive({ width: b.readUInt16LE(26) & 0x3fff, height: b.readUInt16LE(28) & 0x3fff });
  }
  if (chunk === "VP8L") {
    if (b[20] !== 0x2f) return null;
    const bits = b.readUInt32LE(21);
    return positive({ width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 });
  }
  if (chunk === "VP8X") {
    return positive({ width: b.readUIntLE(24, 3) + 1, height: b.readUIntLE(27, 3) + 1 });
  }
  return null;
}

/** Pictures larger than this are refused: decoding them would take gigabytes in every client. */
export const MAX_SIDE = 16384;
export const MAX_PIXELS = 40_000_000;

export const withinPixelBounds = (s: Size): boolean => s.width <= MAX_SIDE && s.height <= MAX_SIDE && s.width * s.height <= MAX_PIXELS;

/** Pixel size of a PNG, JPEG, GIF or WebP; null when the header cannot be read. */
export function imageSize(b: Buffer, type: string): Size | null {
  switch (type) {
    case "image/png":
      return pngSize(b);
    case "image/gif":
      return gifSize(b);
    case "image/jpeg":
      return jpegSize(b);
    case "image/webp":
      return webpSize(b);
    default:
      return null;
  }
}
