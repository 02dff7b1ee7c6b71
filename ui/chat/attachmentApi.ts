// Uploading and downloading attachment files.
import { request } from "../core/api";
import { ApiError } from "../core/apiError";
import { isPictureType, isVoiceType, normalizeType, sniffType } from "./fileTypes";
import type { AttachmentKind } from "./attachmentCacheCore";

export interface UploadOptions {
  caption?: string;
  durationMs?: number;
  attachmentId?: string;
}

/** Sends a file as a new message of the channel; resolves to the created message record. */
export function uploadAttachment(channelId: string, kind: AttachmentKind, file: Blob, opts: UploadOptions = {}): Promise<unknown> {
  const q = new URLSearchParams({ kind });
  const caption = opts.caption?.trim();
  if (kind === "image" && caption) q.set("caption", caption);
  if (kind === "voice" && opts.durationMs !== undefined) q.set("duration_ms", String(Math.round(opts.durationMs)));
  if (opts.attachmentId) q.set("id", opts.attachmentId);
  return request("POST", `/api/channels/${encodeURIComponent(channelId)}/attachments?${q.toString()}`, undefined, {
    raw: file,
    contentType: normalizeType(file.type),
  });
}

/**
 * Fetches an attachment. A reply whose declared type is not a picture or voice type is recognised by
 * its first bytes and re-labelled; one that cannot be recognised fails with 415.
 */
export async function downloadAttachment(id: string): Promise<Blob> {
  const reply = await request<unknown>("GET", `/api/attachments/${encodeURIComponent(id)}`);
  const unsupported = new ApiError(415, "mime", "Неподдерживаемый тип файла");
  if (!(reply instanceof Blob)) throw unsupported;
  const declared = normalizeType(reply.type);
  if (isPictureType(declared) || isVoiceType(declared)) return reply;
  const sniffed = sniffType(new Uint8Array(await reply.slice(0, 16).arrayBuffer()));
  if (!sniffed) throw unsupported;
  return new Blob([reply], { type: sniffed });
}
