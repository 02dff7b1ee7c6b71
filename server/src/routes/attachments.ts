// Uploading a picture or a voice recording as a message, and downloading attachments.
// Every check (rate, id, type by content, size, dimensions) happens before anything is written;
// a failure after the file is written removes it again, so a refused upload leaves nothing behind.
import crypto from "node:crypto";
import { readBody } from "../http/body.ts";
import { FileReply, type Router } from "../http/router.ts";
import { badRequest, conflict, notFound, tooFrequent, tooManyPixels, unsupportedType } from "../errors.ts";
import { IMAGE_TYPES, VOICE_TYPES, imageSize, normaliseType, sniffType, withinPixelBounds } from "../media/sniff.ts";
import type { Services } from "../services.ts";
import type { NewAttachment } from "../store/messages.ts";
import { checkText, intParam, isUuid } from "../validate.ts";
import { channelOr404 } from "./channels.ts";

export const IMAGE_MAX_BYTES = 8 * 1024 * 1024;
export const VOICE_MAX_BYTES = 5 * 1024 * 1024;
export const CAPTION_MAX = 500;
export const VOICE_MAX_MS = 300_000;

const KINDS = {
  image: { types: IMAGE_TYPES as readonly string[], max: IMAGE_MAX_BYTES, tooBig: "Изображение больше 8 МБ", wrong: "Поддерживаются PNG, JPEG, WebP и GIF" },
  voice: { types: VOICE_TYPES as readonly string[], max: VOICE_MAX_BYTES, tooBig: "Голосовое сообщение больше 5 МБ", wrong: "Поддерживаются WebM, Ogg и MP4" },
} as const;

export function registerAttachmentRoutes(r: Router, s: Services): void {
  r.add("POST", "/api/channels/:id/attachments", "user", async ({ req, params, url, caller }) => {
    const channel = await channelOr404(s, params.id!);
    const q = url.searchParams;
    const kind = q.get("kind");
    if (kind !== "image" && kind !== "voice") throw badRequest("Параметр kind: image или voice", "invalid_kind");
    const spec = KINDS[kind];

    const rawId = q.get("id");
    let id: string;
    if (rawId === null || rawId === "") id = crypto.randomUUID();
    else if (isUuid(rawId)) id = rawId.toLowerCase();
    else throw badRequest("Идентификатор вложения должен быть UUID", "invalid_attachment_id");
    if (await s.messages.attachmentExists(id)) throw conflict("Вложение с таким идентификатором уже есть", "attachment_exists");

    const caption = kind === "image" ? checkText(q.get("caption") ?? "", CAPTION_MAX, "Подпись") : "";
    const durationRaw = q.get("duration_ms");
    const duration = kind === "voice" && durationRaw !== null && durationRaw !== "" ? intParam(durationRaw, 0, VOICE_MAX_MS, "duration_ms") : null;

    const declared = normaliseType(req.headers["content-type"]);
    if (!spec.types.includes(declared)) throw unsupportedType(spec.wrong);

    const wait = await s.uploadLimit.take(caller.userId);
    if (wait > 0) throw tooFrequent("Слишком много загрузок. Подождите немного.", wait);

    const bytes = await readBody(req, spec.max, spec.tooBig);
    if (bytes.length === 0) throw badRequest("Пустой файл", "empty_file");
    const actual = sniffType(bytes);
    if (actual === null || !spec.types.includes(actual)) throw unsupportedType(spec.wrong);
    const size = kind === "image" ? imageSize(bytes, actual) : null;
    if (kind === "image" && !size) throw unsupportedType("Не удалось прочитать изображение");
    if (size && !withinPixelBounds(size)) throw tooManyPixels();

    const path = await s.files.write(bytes);
    const attachment: NewAttachment = {
      id,
      kind,
      mime: actual,
      size: bytes.length,
      width: size?.width ?? null,
      height: size?.height ?? null,
      duration_ms: duration,
      path,
    };
    let message;
    try {
      message = await s.db.transaction(async () => {
        if (!(await s.channels.get(channel.id))) throw notFound("Канал не найден", "channel_not_found");
        if (await s.messages.attachmentExists(id)) throw conflict("Вложение с таким идентификатором уже есть", "attachment_exists");
        const m = await s.messages.insert(channel.id, caller.userId, caller.username, caption, kind, attachment);
        await s.channels.markRead(caller.userId, channel.id, m.id);
        return m;
      });
    } catch (err) {
      await s.files.remove(path).catch(() => undefined);
      throw err;
    }
    s.realtime.broadcast({ t: "message", message });
    return message;
  });

  r.add("GET", "/api/attachments/:id", "user", async ({ params }) => {
    const row = isUuid(params.id!) ? await s.messages.attachment(params.id!.toLowerCase()) : undefined;
    if (!row?.path) throw notFound("Вложение не найдено", "attachment_not_found");
    const file = await s.files.stat(row.path);
    if (!file) throw notFound("Вложение не найдено", "attachment_not_found");
    return new FileReply(file.path, file.size, row.mime, {
      "Cache-Control": "private, max-age=31536000, immutable",
      "Content-Disposition": "inline",
    });
  });
}
