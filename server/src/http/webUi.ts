// The built web client served at the server's own address, for members without the desktop client:
// files of one folder only (no path leaves it), each with its type; the pages get the same content
// security policy the desktop client gives its own, and a mark that tells the client its server is the
// page's own origin.
import fs from "node:fs";
import path from "node:path";
import { notFound } from "../errors.ts";
import { Binary, FileReply, type Ctx } from "./router.ts";

export const WEB_CSP =
  "default-src 'self'; " +
  "script-src 'self' 'wasm-unsafe-eval'; " +
  "style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data: blob:; " +
  "media-src 'self' blob: mediastream:; " +
  "font-src 'self' data:; " +
  "worker-src 'self' blob:; " +
  "connect-src 'self' http: https: ws: wss:; " +
  "object-src 'none'; " +
  "base-uri 'none'; " +
  "form-action 'none'; " +
  "frame-src 'none'";

/** Read by the client: the page comes from the community server itself. */
export const SERVED_MARK = '<meta name="kelvra-server" content="same-origin">';

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".webp": "image/webp",
  ".wasm": "application/wasm",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
  ".mp3": "audio/mpeg",
  ".ogg": "audio/ogg",
  ".wav": "audio/wav",
};

const SECURITY = { "Content-Security-Policy": WEB_CSP, "X-Frame-Options": "DENY", "Referrer-Policy": "no-referrer" };

export function webUiHandler(dir: string): (ctx: Ctx) => Binary | FileReply {
  const root = fs.realpathSync(dir);
  return ({ url }) => {
    let rel: string;
    try {
      rel = decodeURIComponent(url.pathname);
    } catch {
      throw notFound();
    }
    if (rel === "/" || rel === "") rel = "/index.html";
    if (rel.includes("\0") || rel.split("/").some((p) => p === "..")) throw notFound();
    const type = TYPES[path.extname(rel).toLowerCase()];
    if (!type) throw notFound();
    let file: string;
    try {
      file = fs.realpathSync(path.join(root, rel));
    } catch {
      throw notFound();
    }
    // A link inside the folder that points out of it is not followed.
    if (!file.startsWith(root + path.sep)) throw notFound();
    const st = fs.statSync(file);
    if (!st.isFile()) throw notFound();
    if (type.startsWith("text/html")) {
      const html = fs.readFileSync(file, "utf8").replace(/<head>/i, (h) => `${h}\n    ${SERVED_MARK}`);
      return new Binary(Buffer.from(html), type, { ...SECURITY, "Cache-Control": "no-cache" });
    }
    // Vite names built assets by their content: they never change under one name.
    const cache = rel.startsWith("/assets/") ? "public, max-age=31536000, immutable" : "no-cache";
    return new FileReply(file, st.size, type, { ...SECURITY, "Cache-Control": cache });
  };
}
