// Getting a picture ready to send: type check (by declared type, else by its first bytes), the name it
// goes under, and shrinking pictures above 8 MiB to a JPEG of at most 8 MiB and 2560 px.
import { normalizeType, pictureName, sniffPicture, type PictureType } from "./fileTypes";

export const SEND_UNCHANGED_MAX = 8 * 1024 * 1024;
export const REENCODE_MAX = 40 * 1024 * 1024;
export const MAX_SIDE = 2560;
export const REENCODE_ATTEMPTS = 7;

export const TEXT_EMPTY = "Пустой файл";
export const TEXT_UNSUPPORTED = "Поддерживаются PNG, JPEG, WebP и GIF";
export const TEXT_TOO_LARGE = "Изображение слишком большое, и сжать его не удалось";
export const TEXT_UNREADABLE = "Не удалось прочитать изображение";
export const TEXT_CANNOT_SHRINK = "Изображение больше 8 МБ, и сжать его не удалось";

/** What re-encoding needs from the platform: the decoded picture's size and a JPEG encoder for it. */
export interface DecodedPicture {
  width: number;
  height: number;
  /** Draws the picture at w × h and encodes it as JPEG; null when drawing or encoding is impossible. */
  encodeJpeg(w: number, h: number, quality: number): Promise<Blob | null>;
  release(): void;
}

export interface PrepareDeps {
  decode(file: Blob): Promise<DecodedPicture>;
}

export interface PreparedPicture {
  file: Blob;
  name: string;
  type: PictureType;
}

async function head(file: Blob): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(0, 16).arrayBuffer());
}

/** The encode sizes and qualities tried, in order. */
export function reencodeSteps(width: number, height: number): { w: number; h: number; q: number }[] {
  const steps: { w: number; h: number; q: number }[] = [];
  let s = Math.min(1, MAX_SIDE / Math.max(width, height, 1));
  let q = 0.86;
  for (let i = 0; i < REENCODE_ATTEMPTS; i++) {
    steps.push({ w: Math.max(1, Math.round(width * s)), h: Math.max(1, Math.round(height * s)), q });
    s *= 0.72;
    q = Math.max(0.55, q - 0.08);
  }
  return steps;
}

/** Encodes smaller and smaller until the result fits in 8 MiB. */
export async function reencode(file: Blob, deps: PrepareDeps, limit = SEND_UNCHANGED_MAX): Promise<Blob> {
  let pic: DecodedPicture;
  try {
    pic = await deps.decode(file);
  } catch {
    throw new Error(TEXT_UNREADABLE);
  }
  try {
    for (const step of reencodeSteps(pic.width, pic.height)) {
      const out = await pic.encodeJpeg(step.w, step.h, step.q);
      if (out === null) break;
      if (out.size > 0 && out.size <= limit) return out;
    }
  } finally {
    pic.release();
  }
  throw new Error(TEXT_CANNOT_SHRINK);
}

/** A picture sent unchanged must still decode: its bytes may only start like one. */
async function checkDecodes(file: Blob, deps: PrepareDeps): Promise<void> {
  let pic: DecodedPicture;
  try {
    pic = await deps.decode(file);
  } catch {
    throw new Error(TEXT_UNREADABLE);
  }
  const empty = !(pic.width >= 1 && pic.height >= 1);
  pic.release();
  if (empty) throw new Error(TEXT_UNREADABLE);
}

export async function preparePicture(file: File | Blob, deps: PrepareDeps): Promise<PreparedPicture> {
  if (file.size === 0) throw new Error(TEXT_EMPTY);
  // The content decides, not the name or the declared type: a file called ".png" that holds no picture
  // would otherwise be queued with a broken thumbnail and refused by the server on every retry.
  const type: PictureType | null = sniffPicture(await head(file));
  if (!type) throw new Error(TEXT_UNSUPPORTED);
  const name = pictureName("name" in file ? file.name : "", type);
  if (file.size <= SEND_UNCHANGED_MAX) {
    await checkDecodes(file, deps);
    const labelled = normalizeType(file.type) === type ? file : new Blob([file], { type });
    return { file: labelled, name, type };
  }
  if (file.size > REENCODE_MAX) throw new Error(TEXT_TOO_LARGE);
  const jpeg = await reencode(file, deps);
  return { file: jpeg.type === "image/jpeg" ? jpeg : new Blob([jpeg], { type: "image/jpeg" }), name: pictureName(name, "image/jpeg"), type: "image/jpeg" };
}
