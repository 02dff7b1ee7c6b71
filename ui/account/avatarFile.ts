// Which files may become an avatar, and the size limits of the source and of the saved picture.

export const AVATAR_SOURCE_MAX_BYTES = 15 * 1024 * 1024;
export const AVATAR_RESULT_MAX_BYTES = 3 * 1024 * 1024;
export const AVATAR_ACCEPT = "image/png,image/jpeg,image/webp,image/gif,.png,.jpg,.jpeg,.webp,.gif";

export const AVATAR_TOO_BIG = "Файл больше 15 МБ";
export const AVATAR_WRONG_TYPE = "Поддерживаются PNG, JPEG, WebP и GIF";

const TYPES = new Set(["image/png", "image/jpeg", "image/webp", "image/gif"]);
const NAME = /\.(png|jpe?g|webp|gif)$/i;

export interface FileFacts {
  name: string;
  size: number;
  type: string;
}

/** The refusal text for a chosen file, or null when it can be cropped. Size is checked first. */
export function avatarFileProblem(file: FileFacts): string | null {
  if (file.size > AVATAR_SOURCE_MAX_BYTES) return AVATAR_TOO_BIG;
  if (!TYPES.has(file.type.toLowerCase()) && !NAME.test(file.name)) return AVATAR_WRONG_TYPE;
  return null;
}

/** Whether the file is a GIF (only its first frame is kept). */
export function isGif(file: FileFacts): boolean {
  return file.type.toLowerCase() === "image/gif" || (!TYPES.has(file.type.toLowerCase()) && /\.gif$/i.test(file.name));
}
