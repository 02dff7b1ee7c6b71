// Throttling of password guessing. Only failures count, and every check happens before any password
// is hashed, so a refused attempt costs the server nothing.
//
// - per (account, address): 5 free failures, then a back-off that doubles from 1 s up to 5 min and
//   ends with the next success. It stops one attacker without touching the owner elsewhere.
// - per account: a slower cap over all addresses (a bucket of 20 failures refilled one per 3 s), so
//   many addresses together still guess slowly. An address the account was signed in from before
//   ("known") is outside this cap, in both directions: guessers elsewhere do not hold the owner up
//   there, and failures there do not count against it. The other two rules still hold for it.
// - per address: a cap over all accounts (a bucket of 30 failures refilled one per 2 s), against one
//   address trying many names, and against invite-code guessing.
import { RateLimiter } from "../ratelimit.ts";

export const PAIR_FREE_FAILURES = 5;
export const PAIR_MAX_DELAY_MS = 5 * 60_000;
export const ACCOUNT_LIMIT = { burst: 20, perSecond: 1 / 3 };
export const ADDRESS_LIMIT = { burst: 30, perSecond: 1 / 2 };

interface PairState {
  failures: number;
  /** Attempts being checked right now: they count against the free failures until they end. */
  inFlight: number;
  until: number;
  at: number;
}

export class GuessThrottle {
  private readonly pairs = new Map<string, PairState>();
  private readonly accounts: RateLimiter;
  private readonly addresses: RateLimiter;

  constructor(private readonly now: () => number = Date.now) {
    this.accounts = new RateLimiter(ACCOUNT_LIMIT.burst, ACCOUNT_LIMIT.perSecond, now);
    this.addresses = new RateLimiter(ADDRESS_LIMIT.burst, ADDRESS_LIMIT.perSecond, now);
  }

  /**
   * Seconds to wait before this account may be tried from this address; 0 when it may be now.
   * `known`: the account was signed in from this address before (see the header).
   */
  wait(account: string | null, address: string, known = false): number {
    const t = this.now();
    let ms = this.addresses.waitMs(address);
    if (account !== null) {
      if (!known) ms = Math.max(ms, this.accounts.waitMs(account));
      const pair = this.pairs.get(pairKey(account, address));
      if (pair && pair.until > t) ms = Math.max(ms, pair.until - t);
      // many guesses sent at once: the ones beyond the free failures wait for those being checked
      else if (pair && pair.failures + pair.inFlight >= PAIR_FREE_FAILURES) ms = Math.max(ms, 1000);
    }
    return ms / 1000;
  }

  /**
   * Starts an attempt: 0 when it may be checked now (end it with failed or succeeded), else the
   * seconds to wait.
   */
  attempt(account: string | null, address: string, known = false): number {
    const wait = this.wait(account, address, known);
    if (wait > 0 || account === null) return wait;
    const key = pairKey(account, address);
    const pair = this.pairs.get(key) ?? { failures: 0, inFlight: 0, until: 0, at: this.now() };
    pair.inFlight++;
    this.pairs.set(key, pair);
    return 0;
  }

  failed(account: string | null, address: string, known = false): void {
    const t = this.now();
    this.addresses.take(address);
    if (account === null) return;
    if (!known) this.accounts.take(account);
    const key = pairKey(account, address);
    const pair = this.pairs.get(key) ?? { failures: 0, inFlight: 0, until: 0, at: t };
    pair.inFlight = Math.max(0, pair.inFlight - 1);
    pair.failures++;
    pair.at = t;
    if (pair.failures >= PAIR_FREE_FAILURES) {
      pair.until = t + Math.min(PAIR_MAX_DELAY_MS, 1000 * 2 ** (pair.failures - PAIR_FREE_FAILURES));
    }
    this.pairs.set(key, pair);
    if (this.pairs.size > 50_000) this.prune(t);
  }

  succeeded(account: string, address: string): void {
    const key = pairKey(account, address);
    const pair = this.pairs.get(key);
    if (!pair) return;
    // The back-off ends; attempts still being checked keep their place.
    pair.failures = 0;
    pair.until = 0;
    pair.inFlight = Math.max(0, pair.inFlight - 1);
    if (pair.inFlight === 0) this.pairs.delete(key);
  }

  private prune(t: number): void {
    for (const [k, p] of this.pairs) if (p.inFlight === 0 && p.until < t && t - p.at > PAIR_MAX_DELAY_MS) this.pairs.delete(k);
  }
}

const pairKey = (account: string, address: string): string => `${account}\n${address}`;
