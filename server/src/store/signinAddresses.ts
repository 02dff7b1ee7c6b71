// The addresses each account was signed in from (or refreshed a live session from). A guesser
// spread over many addresses meets the per-account cap of the password-guessing throttle; the owner
// at an address that has proved itself is kept out of that cap, so the guessing does not hold them up.
import type { Db } from "../db.ts";

export class SigninAddresses {
  private readonly upsert;
  private readonly lookup;

  constructor(
    private readonly db: Db,
    /** How long an address stays known after its last sign-in or refresh. */
    private readonly keepMs: number,
    private readonly now: () => number = Date.now,
  ) {
    this.upsert = db.prepare<[string, string, number]>(
      `INSERT INTO signin_addresses (user_id, address, last_ms) VALUES (?, ?, ?)
       ON CONFLICT (user_id, address) DO UPDATE SET last_ms = excluded.last_ms`,
    );
    this.lookup = db.prepare<[string, string, number]>("SELECT 1 FROM signin_addresses WHERE user_id = ? AND address = ? AND last_ms > ?");
  }

  remember(userId: string, address: string): void {
    if (address !== "") this.upsert.run(userId, address, this.now());
  }

  known(userId: string, address: string): boolean {
    return address !== "" && this.lookup.get(userId, address, this.now() - this.keepMs) !== undefined;
  }

  prune(): void {
    this.db.prepare("DELETE FROM signin_addresses WHERE last_ms <= ?").run(this.now() - this.keepMs);
  }
}
