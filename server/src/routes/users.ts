// The member list with who is online, and avatars.
import { readBody } from "../http/body.ts";
import { Binary, type Router } from "../http/router.ts";
import { notFound, tooManyPixels, unsupportedType } from "../errors.ts";
import { imageSize, normaliseType, sniffType, withinPixelBounds } from "../media/sniff.ts";
import type { Services } from "../services.ts";
import { userRecord } from "../store/users.ts";

export const AVATAR_MAX_BYTES = 3 * 1024 * 1024;

export function registerUserRoutes(r: Router, s: Services): void {
  r.add("GET", "/api/users", "user", async () => ({
    users: (await s.users.list()).map(userRecord),
    online: s.realtime.onlineIds(),
  }));

  r.add("GET", "/api/me", "pending", async ({ caller }) => userRecord((await s.users.get(caller.userId))!));

  r.add("GET", "/api/users/:id/avatar", "user", async ({ params, url }) => {
    const row = await s.users.avatar(params.id!);
    if (!row?.avatar) throw notFound("Аватара нет", "no_avatar");
    // A request naming the current version may be cached for good: a new picture gets a new version.
    const cache = url.searchParams.get("v") === String(row.avatar_seq) ? "private, max-age=31536000, immutable" : "no-cache";
    return new Binary(row.avatar, "image/png", { "Cache-Control": cache });
  });

  r.add("PUT", "/api/me/avatar", "user", async ({ req, caller }) => {
    const declared = normaliseType(req.headers["content-type"]);
    if (declared !== "" && declared !== "image/png" && declared !== "application/octet-stream") {
      throw unsupportedType("Аватар должен быть в формате PNG");
    }
    const png = await readBody(req, AVATAR_MAX_BYTES, "Аватар больше 3 МБ");
    const size = sniffType(png) === "image/png" ? imageSize(png, "image/png") : null;
    if (!size) throw unsupportedType("Аватар должен быть в формате PNG");
    if (!withinPixelBounds(size)) throw tooManyPixels();
    await s.users.setAvatar(caller.userId, png);
    const user = userRecord((await s.users.get(caller.userId))!);
    s.realtime.broadcast({ t: "user_updated", user });
    return user;
  });

  r.add("DELETE", "/api/me/avatar", "user", async ({ caller }) => {
    await s.users.setAvatar(caller.userId, null);
    const user = userRecord((await s.users.get(caller.userId))!);
    s.realtime.broadcast({ t: "user_updated", user });
    return user;
  });
}
