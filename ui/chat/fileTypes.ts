// Types of attachment files: the accepted picture and voice types, type normalisation, recognising a
// file by its first bytes, and the name a picture is sent under.

export const PICTURE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"] as const;
export const VOICE_TYPES = ["audio/webm", "audio/ogg", "audio/mp4"] as const;
export type PictureType = (typeof PICTURE_TYPES)[number];
export type VoiceType = (typeof VOICE_TYPES)[number];

/** The part before the first ";", trimmed and in lower case; "image/jpg" reads as "image/jpeg". */
export function normalizeType(type: string | null | undefined): string {
  const t = (type ?? "").split(";")[0].trim().toLowerCase();
  return t === "image/jpg" ? "image/jpeg" : t;
}

export function isPictureType(type: string): type is PictureType {
  return (PICTURE_TYPES as readonly string[]).includes(type);
}

export function isVoiceType(type: string): type is VoiceType {
  return (VOICE_TYPES as readonly string[]).includes(type);
}

function startsWith(b: Uint8Array, at: number, sig: number[]): boolean {
  if (b.length < at + sig.length) return false;
  return sig.every((v, i) => b[at + i] === v);
}

/** Recognises a picture from its first bytes, or null. */
export function sniffPicture(b: Uint8Array): PictureType | null {
  if (b.length >= 8 && startsWith(b, 0, [0x89, 0x50, 0x4e, 0x47])) return "image/png";
  if (startsWith(b, 0, [0xff, 0xd8, 0xff])) return "image/jpeg";
  if (b.length >= 6 && startsWith(b, 0, [0x47, 0x49, 0x46])) return "image/gif";
  if (startsWith(b, 0, [0x52, 0x49, 0x46, 0x46]) && startsWith(b, 8, [0x57, 0x45, 0x42, 0x50])) return "image/webp";
  return null;
}

/** Recognises a picture or a voice recording from its first bytes, or null. */
export function sniffType(b: Uint8Array): PictureType | VoiceType | null {
  const picture = sniffPicture(b);
  if (picture) return picture;
  if (startsWith(b, 0, [0x1a, 0x45, 0xdf, 0xa3])) return "audio/webm";
  if (startsWith(b, 0, [0x4f, 0x67, 0x67, 0x53])) return "audio/ogg";
  if (b.length >= 8 && startsWith(b, 4, [0x66, 0x74, 0x79, 0x70])) return "audio/mp4";
  return null;
}

const EXTENSION: Record<PictureType, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/webp": "webp",
  "image/gif": "gif",
};

export function pictureExtension(type: PictureType): string {
  return EXTENSION[type];
}

/**
 * The name a picture is sent under: the trimmed name with its last extension replaced by the one of
 * its type; no name gives "Снимок.png" for a PNG (a pasted screenshot) and "Изображение" otherwise.
 */
export function pictureName(name: string, type: PictureType): string {
  const fallback = type === "image/png" ? "Снимок" : "Изображение";
  const trimmed = name.trim();
  const dot = trimmed.lastIndexOf(".");
  let stem = dot > 0 ? trimmed.slice(0, dot) : dot === 0 ? "" : trimmed;
  stem = stem.trim();
  if (!stem) stem = fallback;
  return `${stem}.${EXTENSION[type]}`;
}
