// Sign-in, registration with an invite, token refresh with rotation, sign-out, password change.
import { decoyHash, hashPassword, verifyPassword } from "../auth/passwords.ts";
import { readJson } from "../http/body.ts";
import type { Router } from "../http/router.ts";
import { ApiFailure, badRequest, forbidden, tooFrequent, unauthorized } from "../errors.ts";
import type { Services } from "../services.ts";
import { userRecord, type UserRow } from "../store/users.ts";
import { checkNewPassword, checkUsername, codePoints, ensureUsernameFree, nameKey } from "../validate.ts";

const INVITE_ERRORS = {
  unknown: ["invite_invalid", "Инвайт-код не найден или отозван"],
  used: ["invite_used", "Инвайт-код уже использован"],
  expired: ["invite_expired", "Срок действия инвайт-кода истёк"],
} as const;

export function tokenReply(s: Services, user: UserRow, sessionId: string, refreshToken: string, accessToken = s.tokens.issue(user.id, sessionId)) {
  return {
    access_token: accessToken,
    token_type: "Bearer",
    expires_in: s.tokens.ttlSec,
    refresh_token: refreshToken,
    user: userRecord(user),
    must_change_password: user.must_change_password === 1,
  };
}

/** Refuses the attempt while this account (or this address) is being guessed at, before any password is hashed. */
async function throttled(s: Services, account: string | null, address: string, known = false): Promise<void> {
  const wait = await s.guesses.attempt(account, address, known);
  if (wait > 0) {
    const seconds = Math.max(1, Math.ceil(wait));
    throw tooFrequent(`Слишком много неудачных попыток. Повторите через ${seconds} с.`, seconds);
  }
}

/** A throttled password check: its outcome (an error counts as a failure) is recorded for the throttle. */
async function guarded(s: Services, account: string, address: string, known: boolean, check: () => Promise<boolean>): Promise<boolean> {
  await throttled(s, account, address, known);
  let ok = false;
  try {
    ok = await check();
  } finally {
    if (ok) await s.guesses.succeeded(account, address);
    else await s.guesses.failed(account, address, known);
  }
  return ok;
}

const badCredentials = () => unauthorized("Неверное имя пользователя или пароль", "invalid_credentials");
const disabledAccount = () => forbidden("Аккаунт отключён", "account_disabled");

export function registerAuthRoutes(r: Router, s: Services): void {
  r.add("POST", "/api/auth/login", "open", async ({ req }) => {
    const body = await readJson(req);
    if (typeof body.username !== "string" || typeof body.password !== "string") throw badRequest("Укажите имя пользователя и пароль");
    // Unknown names are throttled like real ones (keyed by the typed name), so refusals do not tell either.
    const account = "login:" + nameKey(body.username.trim());
    const address = s.clientAddress.of(req);
    const typed = body.username.trim();
    const user = typed === "" ? undefined : await s.users.findByName(typed);
    // A name an administrator changed: with that account's own password the answer says the name
    // changed (never to what); anyone else gets the usual refusal.
    const renamed = user === undefined && typed !== "" ? await s.users.findByFormerName(typed) : undefined;
    const password = body.password;
    // Over-long passwords are never hashed; unknown users still cost one hash, so timing does not tell.
    const known = user !== undefined && await s.signinAddresses.known(user.id, address);
    let renamedMatches = false;
    const ok = await guarded(s, account, address, known, async () => {
      const hash = (user ?? renamed)?.password_hash ?? (await decoyHash());
      const matches = codePoints(password) <= 128 && (await verifyPassword(password, hash));
      renamedMatches = matches && user === undefined && renamed !== undefined;
      return matches && user !== undefined;
    });
    if (renamedMatches) throw unauthorized("Имя пользователя было изменено администратором. Узнайте новое имя у администратора.", "username_changed");
    if (!user || !ok) throw badCredentials();
    if (user.disabled) throw disabledAccount();
    await s.signinAddresses.remember(user.id, address);
    const { sessionId, refreshToken } = await s.sessions.open(user.id);
    return tokenReply(s, user, sessionId, refreshToken);
  });

  r.add("POST", "/api/auth/register", "open", async ({ req }) => {
    const body = await readJson(req);
    if (typeof body.invite_code !== "string") throw badRequest("Укажите инвайт-код", "invite_invalid");
    const code = body.invite_code;
    const username = checkUsername(body.username);
    const password = checkNewPassword(body.password);
    const address = s.clientAddress.of(req);
    await throttled(s, null, address);
    const early = await s.invites.use(code);
    if (early !== "ok") {
      await s.guesses.failed(null, address);
      throw badRequest(INVITE_ERRORS[early][1], INVITE_ERRORS[early][0]);
    }
    ensureUsernameFree(await s.users.nameClash(username));
    const hash = await hashPassword(password);
    // Checked again inside one transaction: two registrations racing for one code or one name cannot both win.
    const user = await s.db.transaction(async () => {
      ensureUsernameFree(await s.users.nameClash(username));
      const state = await s.invites.use(code);
      if (state !== "ok") throw badRequest(INVITE_ERRORS[state][1], INVITE_ERRORS[state][0]);
      const created = await s.users.create(username, hash);
      const taken = await s.invites.use(code, created.id);
      if (taken !== "ok") throw badRequest(INVITE_ERRORS[taken][1], INVITE_ERRORS[taken][0]);
      return created;
    });
    s.realtime.broadcast({ t: "user_created", user: userRecord(user) });
    s.realtime.broadcastToAdmins({ t: "invites_changed" });
    await s.signinAddresses.remember(user.id, address);
    const { sessionId, refreshToken } = await s.sessions.open(user.id);
    return tokenReply(s, user, sessionId, refreshToken);
  });

  r.add("POST", "/api/auth/refresh", "open", async ({ req }) => {
    const body = await readJson(req);
    if (typeof body.refresh_token !== "string" || body.refresh_token === "") throw unauthorized();
    const rotated = await s.sessions.rotate(body.refresh_token, (session) => s.tokens.issue(session.user_id, session.id));
    if (!rotated) throw unauthorized();
    if ("reused" in rotated) {
      // Two holders of one session: the thief's newer token must not keep it either.
      const stolen = rotated.reused;
      s.realtime.closeSessions(stolen.user_id, (sid) => sid === stolen.id);
      s.log(`refresh token reused: session ${stolen.id} of user ${stolen.user_id} ended`);
      throw unauthorized();
    }
    const user = await s.users.get(rotated.session.user_id);
    if (!user || user.disabled) {
      await s.sessions.close(rotated.session.id);
      throw unauthorized();
    }
    // a device with a live session: its address is the owner's
    await s.signinAddresses.remember(user.id, s.clientAddress.of(req));
    return tokenReply(s, user, rotated.session.id, rotated.refreshToken, rotated.accessToken);
  });

  r.add("POST", "/api/auth/logout", "open", async ({ req }) => {
    const body = await readJson(req);
    if (typeof body.refresh_token !== "string") return undefined;
    const session = await s.sessions.findByToken(body.refresh_token);
    if (session) {
      await s.sessions.close(session.id);
      s.realtime.closeSessions(session.user_id, (sid) => sid === session.id);
    }
    return undefined;
  });

  r.add("POST", "/api/auth/password", "pending", async ({ req, caller }) => {
    const body = await readJson(req);
    if (typeof body.current_password !== "string") throw badRequest("Укажите текущий пароль");
    const next = checkNewPassword(body.new_password);
    const user = (await s.users.get(caller.userId))!;
    const account = "password:" + user.id;
    const address = s.clientAddress.of(req);
    const current = body.current_password;
    const ok = await guarded(s, account, address, false, async () => codePoints(current) <= 128 && (await verifyPassword(current, user.password_hash)));
    if (!ok) throw new ApiFailure(400, "wrong_password", "Неверный текущий пароль");
    await s.users.setPassword(user.id, await hashPassword(next), false);
    // Other devices signed in with the old password are signed out; this one stays.
    await s.sessions.closeAll(user.id, caller.sessionId);
    s.realtime.closeSessions(user.id, (sid) => sid !== caller.sessionId);
    return { user: userRecord((await s.users.get(user.id))!), must_change_password: false };
  });
}
