// Reading request bodies with a hard size limit. Over the limit the request fails with 413 before
// anything is stored; the router answers and closes the connection rather than reading the rest.
import type { IncomingMessage } from "node:http";
import { ApiFailure, badRequest, tooLarge } from "../errors.ts";
import type { Json } from "../validate.ts";

export function readBody(req: IncomingMessage, limit: number, tooLargeMessage: string): Promise<Buffer> {
  const declared = Number(req.headers["content-length"]);
  if (Number.isFinite(declared) && declared > limit) return Promise.reject(tooLarge(tooLargeMessage));
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    let failed = false;
    req.on("data", (chunk: Buffer) => {
      if (failed) return;
      size += chunk.length;
      if (size > limit) {
        failed = true;
        chunks.length = 0;
        req.pause();
        reject(tooLarge(tooLargeMessage));
        return;
      }
      chunks.push(chunk);
    });
    req.on("end", () => {
      if (!failed) resolve(Buffer.concat(chunks, size));
    });
    req.on("error", (err) => {
      if (!failed) reject(new ApiFailure(400, "bad_request", `Запрос прерван: ${err.message}`));
    });
  });
}

const JSON_LIMIT = 64 * 1024;

/** A JSON object body; an empty body counts as {}. */
export async function readJson(req: IncomingMessage): Promise<Json> {
  const raw = await readBody(req, JSON_LIMIT, "Слишком большой запрос");
  if (raw.length === 0) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw.toString("utf8"));
  } catch {
    throw badRequest("Некорректный JSON", "invalid_json");
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    throw badRequest("Ожидается JSON-объект", "invalid_json");
  }
  return parsed as Json;
}
