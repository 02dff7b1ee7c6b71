// Administration: invites and accounts. Administrators' own accounts cannot be disabled or reset.
import { hashPassword, tempPassword } from "../auth/passwords.ts";
import { readJson } from "../http/body.ts";
import type { Router } from "../http/router.ts";
import { badRequest, conflict, forbidden, notFound } from "../errors.ts";
import type { Services } from "../services.ts";
import { userRecord } from "../store/users.ts";
import { checkText, checkUsername, ensureUsernameFree, intParam } from "../validate.ts";

export const NOTE_MAX = 80;
export const INVITE_MAX_HOURS = 24 * 365;
export const INVITE_LIST_MAX = 200;

export function registerAdminRoutes(r: Router, s: Services): void {
  // Invites are never deleted once used or expired, so the list is capped: the newest ones matter.
  r.add("GET", "/api/admin/invites", "admin", ({ url }) => {
    const limit = url.searchParams.has("limit") ? intParam(url.searchParams.get("limit"), 1, INVITE_LIST_MAX, "limit") : INVITE_LIST_MAX;
    return s.invites.list(limit);
  });

  r.add("POST", "/api/admin/invites", "admin", async ({ req, caller }) => {
    const body = await readJson(req);
    const ttl = intParam(body.ttl_hours ?? 48, 1, INVITE_MAX_HOURS, "ttl_hours");
    const note = body.note === undefined || body.note === null ? "" : checkText(body.note, NOTE_MAX, "Заметка");
    const invite = await s.invites.create(note, ttl, caller.userId);
    s.realtime.broadcastToAdmins({ t: "invites_changed" });
    return invite;
  });

  r.add("DELETE", "/api/admin/invites/:id", "admin", async ({ params }) => {
    const invite = await s.invites.get(params.id!);
    if (!invite) throw notFound("Инвайт не найден", "invite_not_found");
    if (invite.used_at) throw conflict("Инвайт уже использован", "invite_used");
    await s.invites.delete(invite.id);
    s.realtime.broadcastToAdmins({ t: "invites_changed" });
    return undefined;
  });

  r.add("POST", "/api/admin/users", "admin", async ({ req }) => {
    const username = checkUsername((await readJson(req)).username);
    const password = tempPassword();
    const hash = await hashPassword(password);
    const user = await s.db.transaction(async () => {
      ensureUsernameFree(await s.users.nameClash(username));
      return s.users.create(username, hash, { mustChange: true });
    });
    s.realtime.broadcast({ t: "user_created", user: userRecord(user) });
    return { user: userRecord(user), temp_password: password };
  });

  r.add("PATCH", "/api/admin/users/:id", "admin", async ({ req, params }) => {
    const body = await readJson(req);
    const target = await s.users.get(params.id!);
    if (!target) throw notFound("Пользователь не найден", "user_not_found");
    const rename = body.username !== undefined ? checkUsername(body.username) : undefined;
    if (body.disabled !== undefined && typeof body.disabled !== "boolean") throw badRequest("disabled: ожидается true или false");
    if (body.reset_password !== undefined && typeof body.reset_password !== "boolean") throw badRequest("reset_password: ожидается true или false");
    const disable = body.disabled as boolean | undefined;
    const reset = body.reset_password === true;
    if (rename === undefined && disable === undefined && !reset) throw badRequest("Нечего изменить");
    if (target.is_admin && disable === true) throw forbidden("Нельзя отключить администратора", "admin_protected");
    if (target.is_admin && reset) throw forbidden("Нельзя сбросить пароль администратора", "admin_protected");

    const password = reset ? tempPassword() : undefined;
    const hash = password ? await hashPassword(password) : undefined;
    await s.db.transaction(async () => {
      if (rename !== undefined && rename !== target.username) {
        ensureUsernameFree(await s.users.nameClash(rename, target.id));
        await s.users.rename(target.id, rename);
      }
      if (disable !== undefined) await s.users.setDisabled(target.id, disable);
      if (hash) await s.users.setPassword(target.id, hash, true);
      if (disable === true || hash) await s.sessions.closeAll(target.id);
    });

    const user = userRecord((await s.users.get(target.id))!);
    s.realtime.broadcast({ t: "user_updated", user });
    if (disable === true || reset) {
      s.realtime.kick(target.id);
      for (const room of s.voice.roomsOf(target.id)) {
        s.livekit.removeParticipant(room, target.id).catch(() => undefined);
      }
    }
    return password ? { user, temp_password: password } : { user };
  });
}
