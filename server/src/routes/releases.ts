// The community's own client releases: the folder KELVRA_RELEASES_DIR (written by the client's
// scripts/release.sh) served as the update server the client's builds point at.
//   GET /vid/latest.json → the manifest; 204 when the folder has none yet (no update)
//   GET /vid/:file       → a file lying directly in the folder (a package, its signature)
// Only plain names are served, and only regular files whose real location is the folder itself: no
// path from the request reaches the file system unchecked, and links leading elsewhere are not
// followed. Without the setting both answer 404.
import fs from "node:fs";
import path from "node:path";
import { notFound } from "../errors.ts";
import { FileReply, type Router } from "../http/router.ts";

const FILE_NAME = /^[A-Za-z0-9][A-Za-z0-9._+-]{0,199}$/;

function typeOf(name: string): string {
  if (name.endsWith(".json")) return "application/json; charset=utf-8";
  if (name.endsWith(".minisig")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

/** The file `name` directly inside `dir`, or null. */
function releaseFile(dir: string, name: string): { path: string; size: number } | null {
  if (!FILE_NAME.test(name)) return null;
  try {
    const folder = fs.realpathSync(dir);
    const real = fs.realpathSync(path.join(folder, name));
    if (path.dirname(real) !== folder) return null;
    const stat = fs.statSync(real);
    return stat.isFile() ? { path: real, size: stat.size } : null;
  } catch {
    return null;
  }
}

export function registerReleaseRoutes(router: Router, releasesDir: string | null): void {
  const reply = (name: string): FileReply | null => {
    if (releasesDir === null) throw notFound();
    const file = releaseFile(releasesDir, name);
    // A new release replaces latest.json: clients always ask again.
    return file && new FileReply(file.path, file.size, typeOf(name), { "Cache-Control": "no-cache" });
  };
  router.add("GET", "/vid/latest.json", "open", () => reply("latest.json") ?? undefined);
  router.add("GET", "/vid/:file", "open", ({ params }) => {
    const file = reply(params.file!);
    if (!file) throw notFound();
    return file;
  });
}
