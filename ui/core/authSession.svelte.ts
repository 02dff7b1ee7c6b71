// The signed-in session: its status decides which screen the UI shows.
import { acceptTokenReply, api, forgetAccessToken, refresh, request, setUnauthorizedHandler } from "./api";
import { ApiError } from "./apiError";
import { clearRefreshToken, loadRefreshToken } from "./refreshTokenStore";
import type { TokenReply, User } from "./types";

export type SessionStatus = "loading" | "anon" | "must_change" | "ready";

/** How long sign-out waits for the server before going on without it. */
const LOGOUT_TIMEOUT_MS = 5000;

class AuthSession {
  status: SessionStatus = $state("loading");
  user: User | null = $state(null);
  /** The last start-up attempt could not reach the server. */
  offline = $state(false);

  constructor() {
    setUnauthorizedHandler(() => this.reset());
  }

  private enter(reply: TokenReply): void {
    this.user = reply.user;
    this.status = reply.must_change_password ? "must_change" : "ready";
  }

  async bootstrap(): Promise<void> {
    this.offline = false;
    try {
      // refresh() answers null at once when no token is stored.
      const reply = await refresh();
      if (reply) this.enter(reply);
      else this.status = "anon";
    } catch (err) {
      if (err instanceof ApiError && err.status === 0) this.offline = true;
      this.status = "anon";
    }
  }

  async login(username: string, password: string): Promise<void> {
    const reply = await request<TokenReply>("POST", "/api/auth/login", { username, password }, { auth: false });
    await acceptTokenReply(reply);
    this.offline = false;
    this.enter(reply);
  }

  async register(inviteCode: string, username: string, password: string): Promise<void> {
    const reply = await request<TokenReply>(
      "POST",
      "/api/auth/register",
      { invite_code: inviteCode, username, password },
      { auth: false },
    );
    await acceptTokenReply(reply);
    this.offline = false;
    this.enter(reply);
  }

  async changePassword(currentPassword: string, newPassword: string): Promise<void> {
    await api.post("/auth/password", { current_password: currentPassword, new_password: newPassword });
    this.status = "ready";
  }

  async logout(): Promise<void> {
    const stored = await loadRefreshToken();
    if (stored) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), LOGOUT_TIMEOUT_MS);
      try {
        await request("POST", "/api/auth/logout", { refresh_token: stored }, { auth: false, signal: abort.signal });
      } catch {
        // the server may be gone; signing out goes on locally
      } finally {
        clearTimeout(timer);
      }
    }
    await clearRefreshToken();
    this.reset();
  }

  /** Replaces the signed-in user's record when the given one is the same person. */
  updateUser(user: User): void {
    if (this.user && user.id === this.user.id) this.user = user;
  }

  /** Forgets the in-memory session (the stored refresh token stays). */
  reset(): void {
    forgetAccessToken();
    this.user = null;
    this.status = "anon";
  }
}

export const authSession = new AuthSession();
