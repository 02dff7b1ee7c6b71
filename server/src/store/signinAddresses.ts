// The addresses each account was signed in from (or refreshed a live session from). A guesser
// spread over many addresses meets the per-account cap of the password-guessing throttle; the owner
// at an address that has proved itself is kept out of that cap, so the guessing does not hold them up.
import type { Db } from "../db.ts";

export class SigninAddresses {
  constructor(
    private readonly db: Db,
    /** How long an address stays known after its last sign-in or refresh. */
    private readonly keepMs: number,
    private readonly now: () => number = Date.now,
  ) {}

  async remember(userId: string, address: string): Promise<void> {
    if (address === "") return;
    await this.db.run(
      `INSERT INTO signin_addresses (user_id, address, last_ms) VALUES (?, ?, ?)
       ON CONFLICT (user_id, address) DO UPDATE SET last_ms = excluded.last_ms`,
      userId,
      address,
      this.now(),
    );
  }

  async known(userId: string, address: string): Promise<boolean> {
    if (address === "") return false;
    const row = await this.db.get("SELECT 1 FROM signin_addresses WHERE user_id = ? AND address = ? AND last_ms > ?", userId, address, this.now() - this.keepMs);
    return row !== undefined;
  }

  async prune(): Promise<void> {
    await this.db.run("DELETE FROM signin_addresses WHERE last_ms <= ?", this.now() - this.keepMs);
  }
}
