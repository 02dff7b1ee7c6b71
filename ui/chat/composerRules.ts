// Rules of the composer that do not need a page: limits, how offered files are admitted, captions.
import { normalizeType } from "./fileTypes";
import { codePoints, cutCodePoints } from "./emoji";

export const MAX_PICTURES = 5;
export const CAPTION_MAX = 500;
export const TEXT_MAX = 4000;

export function textLimit(queued: number): number {
  return queued > 0 ? CAPTION_MAX : TEXT_MAX;
}

export type AdmitResult =
  | { refused: "recording" | "full" }
  | { take: File[]; tooMany: boolean; notPictures: File[] };

/** Which offered files go to the queue, given what the composer is doing. */
export function admitFiles(files: readonly File[], state: { recording: boolean; queued: number }): AdmitResult {
  if (state.recording) return { refused: "recording" };
  const free = MAX_PICTURES - state.queued;
  if (free <= 0) return { refused: "full" };
  const offered = files.slice(0, free);
  const take: File[] = [];
  const notPictures: File[] = [];
  for (const f of offered) {
    const t = normalizeType(f.type);
    // A known type that is not a picture is refused at once; an unknown one is judged by its bytes.
    if (t && !t.startsWith("image/")) notPictures.push(f);
    else take.push(f);
  }
  return { take, tooMany: files.length > free, notPictures };
}

/** The caption of a picture send: the text trimmed and cut to 500 code points. */
export function captionOf(text: string): string {
  return cutCodePoints(text.trim(), CAPTION_MAX);
}

/** With pictures queued a longer text is cut to 500 code points; null when it already fits. */
export function cutForCaption(text: string): string | null {
  return codePoints(text) > CAPTION_MAX ? cutCodePoints(text, CAPTION_MAX) : null;
}

/** Image files of a paste: the image items' files, or else the image files; empty when it is text. */
export function pastedImages(items: readonly { kind: string; type: string; getAsFile(): File | null }[], files: readonly File[]): File[] {
  const fromItems = items
    .filter((i) => i.kind === "file" && i.type.startsWith("image/"))
    .map((i) => i.getAsFile())
    .filter((f): f is File => f !== null);
  if (fromItems.length) return fromItems;
  return files.filter((f) => f.type.startsWith("image/"));
}

/**
 * A text too long for one message, cut into parts of at most `max` code points, each ending where the
 * text breaks best within its second half: after a blank line, a line, a sentence, a space; a part with
 * none of these is cut at the limit. Parts are trimmed; none is empty.
 */
export function splitLongText(text: string, max: number = TEXT_MAX): string[] {
  const chars = Array.from(text);
  const parts: string[] = [];
  let at = 0;
  while (at < chars.length) {
    let end = Math.min(chars.length, at + max);
    if (end < chars.length) {
      const window = chars.slice(at, end).join("");
      const floor = Math.floor(window.length / 2);
      const breaks = ["\n\n", "\n", ". ", "! ", "? ", " "];
      for (const b of breaks) {
        const i = window.lastIndexOf(b);
        if (i >= floor) {
          end = at + Array.from(window.slice(0, i + b.length)).length;
          break;
        }
      }
    }
    const part = chars.slice(at, end).join("").trim();
    if (part) parts.push(part);
    at = end;
  }
  return parts;
}
