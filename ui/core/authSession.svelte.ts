// The signed-in session: its status decides which screen the UI shows.
import { acceptTokenReply, api, forgetAccessToken, refresh, request, setUnauthorizedHandler } from "./api";
import { ApiError } from "./apiError";
import { backoffDelay } from "./backoff";
import { clearRefreshToken, loadRefreshToken } from "./refreshTokenStore";
import { toasts } from "./toasts.svelte";
import type { TokenReply, User } from "./types";

export type SessionStatus = "loading" | "anon" | "must_change" | "ready";

/** How long sign-out waits for the server before going on without it. */
const LOGOUT_TIMEOUT_MS = 5000;
/** Sign-out could neither remove the stored token nor have the server end the session. */
const SIGN_IN_KEPT_TEXT = "Не удалось удалить сохранённый вход: при следующем запуске вы снова войдёте в аккаунт";

class AuthSession {
  status: SessionStatus = $state("loading");
  user: User | null = $state(null);
  /** The last start-up attempt could not reach the server. */
  offline = $state(false);
  /** Why the session ended by itself, shown on the sign-in screen until the next sign-in. */
  notice = $state("");
  /** Start-up retries while the server cannot be reached (the stored token is kept). */
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retries = 0;
  private readonly retryNow = () => void this.retryBootstrap();

  constructor() {
    setUnauthorizedHandler(() => this.reset());
  }

  private enter(reply: TokenReply): void {
    this.user = reply.user;
    this.status = reply.must_change_password ? "must_change" : "ready";
  }

  async bootstrap(): Promise<void> {
    this.offline = false;
    this.retries = 0;
    await this.tryRestore();
  }

  /**
   * Restores the stored session. When the server cannot be reached the token is kept and the attempt
   * repeats with back-off, and at once when the browser reports the network back, until it answers:
   * a program started with the system must not stay signed out because the network came up late.
   */
  private async tryRestore(): Promise<void> {
    try {
      // refresh() answers null at once when no token is stored.
      const reply = await refresh();
      this.stopRetrying();
      if (this.status !== "anon" && this.status !== "loading") return;
      this.offline = false;
      if (reply) this.enter(reply);
      else this.status = "anon";
    } catch (err) {
      const unreachable = err instanceof ApiError && err.status === 0;
      if (this.status === "loading" || this.status === "anon") {
        this.offline = unreachable;
        this.status = "anon";
      }
      if (unreachable && this.status === "anon") this.scheduleRetry();
      else this.stopRetrying();
    }
  }

  private scheduleRetry(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(this.retryNow, backoffDelay(this.retries++));
    globalThis.addEventListener?.("online", this.retryNow);
  }

  private stopRetrying(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.retries = 0;
    globalThis.removeEventListener?.("online", this.retryNow);
  }

  private async retryBootstrap(): Promise<void> {
    if (this.retryTimer === null || this.status !== "anon") return this.stopRetrying();
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    await this.tryRestore();
  }

  async login(username: string, password: string): Promise<void> {
    const reply = await request<TokenReply>("POST", "/api/auth/login", { username, password }, { auth: false });
    await acceptTokenReply(reply);
    this.signedIn(reply);
  }

  async register(inviteCode: string, username: string, password: string): Promise<void> {
    const reply = await request<TokenReply>(
      "POST",
      "/api/auth/register",
      { invite_code: inviteCode, username, password },
      { auth: false },
    );
    await acceptTokenReply(reply);
    this.signedIn(reply);
  }

  private signedIn(reply: TokenReply): void {
    this.stopRetrying();
    this.offline = false;
    this.notice = "";
    this.enter(reply);
  }

  async changePassword(currentPassword: string, newPassword: string): Promise<void> {
    await api.post("/auth/password", { current_password: currentPassword, new_password: newPassword });
    this.status = "ready";
  }

  async logout(): Promise<void> {
    const stored = await loadRefreshToken();
    let endedByServer = false;
    if (stored) {
      const abort = new AbortController();
      const timer = setTimeout(() => abort.abort(), LOGOUT_TIMEOUT_MS);
      try {
        await request("POST", "/api/auth/logout", { refresh_token: stored }, { auth: false, signal: abort.signal });
        endedByServer = true;
      } catch {
        // the server may be gone; signing out goes on locally
      } finally {
        clearTimeout(timer);
      }
    }
    const cleared = await clearRefreshToken();
    this.reset();
    // A token the server still accepts and the store still holds signs the user in at the next start.
    if (!cleared && !endedByServer) toasts.error(SIGN_IN_KEPT_TEXT);
  }

  /** Replaces the signed-in user's record when the given one is the same person. */
  updateUser(user: User): void {
    if (this.user && user.id === this.user.id) this.user = user;
  }

  /** The server ended the session (the stored token no longer works): back to sign-in, saying why. */
  async end(notice: string): Promise<void> {
    await clearRefreshToken();
    this.notice = notice;
    this.reset();
  }

  /** Forgets the in-memory session (the stored refresh token stays). */
  reset(): void {
    forgetAccessToken();
    this.user = null;
    this.status = "anon";
  }
}

export const authSession = new AuthSession();
