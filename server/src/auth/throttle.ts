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

/** The throttle as the routes use it: this process's (GuessThrottle) or every instance's (SharedGuessThrottle). */
export interface Guesses {
  attempt(account: string | null, address: string, known?: boolean): number | Promise<number>;
  failed(account: string | null, address: string, known?: boolean): void | Promise<void>;
  succeeded(account: string, address: string): void | Promise<void>;
}

// The same three rules in Redis, for instances that share one: one script per step, on Redis's own
// clock. A bucket is a hash {tokens, at}; a pair is a hash {failures, inflight, until}. Keys expire
// once they no longer hold anything back.
const GUESS_SCRIPT = `
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + tonumber(t[2]) / 1000
local op, hasAccount, known = ARGV[1], ARGV[2] == '1', ARGV[3] == '1'
local free, maxDelay = tonumber(ARGV[4]), tonumber(ARGV[5])
local aBurst, aRate, dBurst, dRate = tonumber(ARGV[6]), tonumber(ARGV[7]), tonumber(ARGV[8]), tonumber(ARGV[9])
local function bucket(key, burst, rate, take)
  local b = redis.call('HMGET', key, 'tokens', 'at')
  local tokens = math.min(burst, (tonumber(b[1]) or burst) + math.max(0, now - (tonumber(b[2]) or now)) / 1000 * rate)
  local wait = 0
  if tokens < 1 then wait = (1 - tokens) / rate * 1000 end
  if take then
    tokens = tokens - 1
    redis.call('HSET', key, 'tokens', tostring(tokens), 'at', tostring(now))
    redis.call('PEXPIRE', key, math.ceil((burst - tokens) / rate * 1000) + 1000)
  end
  return wait
end
local function pair()
  local p = redis.call('HMGET', KEYS[3], 'failures', 'inflight', 'until')
  return tonumber(p[1]) or 0, tonumber(p[2]) or 0, tonumber(p[3]) or 0
end
local function keep(failures, inflight, untilMs)
  redis.call('HSET', KEYS[3], 'failures', failures, 'inflight', inflight, 'until', tostring(untilMs))
  redis.call('PEXPIRE', KEYS[3], maxDelay * 2)
end
if op == 'attempt' then
  local ms = bucket(KEYS[1], dBurst, dRate, false)
  if hasAccount then
    if not known then ms = math.max(ms, bucket(KEYS[2], aBurst, aRate, false)) end
    local failures, inflight, untilMs = pair()
    if untilMs > now then ms = math.max(ms, untilMs - now)
    elseif failures + inflight >= free then ms = math.max(ms, 1000) end
    if ms <= 0 then keep(failures, inflight + 1, untilMs) end
  end
  return tostring(ms / 1000)
elseif op == 'failed' then
  bucket(KEYS[1], dBurst, dRate, true)
  if hasAccount then
    if not known then bucket(KEYS[2], aBurst, aRate, true) end
    local failures, inflight, untilMs = pair()
    failures = failures + 1
    if failures >= free then untilMs = now + math.min(maxDelay, 1000 * 2 ^ (failures - free)) end
    keep(failures, math.max(0, inflight - 1), untilMs)
  end
  return '0'
else
  local failures, inflight, untilMs = pair()
  inflight = math.max(0, inflight - 1)
  if inflight == 0 then redis.call('DEL', KEYS[3]) else keep(0, inflight, 0) end
  return '0'
end
`;

/** While Redis does not answer, this instance throttles alone (its own GuessThrottle) rather than refuse or stall. */
export class SharedGuessThrottle implements Guesses {
  private readonly local = new GuessThrottle();

  constructor(
    private readonly redis: { eval(script: string, numKeys: number, ...args: Array<string | number>): Promise<unknown> },
    private readonly prefix = "kelvra:guess:",
  ) {}

  private async run(op: string, account: string | null, address: string, known: boolean): Promise<number> {
    const p = this.prefix;
    const out = await this.redis.eval(
      GUESS_SCRIPT,
      3,
      `${p}addr:${address}`,
      `${p}acct:${account ?? ""}`,
      `${p}pair:${pairKey(account ?? "", address)}`,
      op,
      account === null ? "0" : "1",
      known ? "1" : "0",
      PAIR_FREE_FAILURES,
      PAIR_MAX_DELAY_MS,
      ACCOUNT_LIMIT.burst,
      ACCOUNT_LIMIT.perSecond,
      ADDRESS_LIMIT.burst,
      ADDRESS_LIMIT.perSecond,
    );
    return Number(out);
  }

  attempt(account: string | null, address: string, known = false): Promise<number> {
    return this.run("attempt", account, address, known).catch(() => this.local.attempt(account, address, known));
  }

  async failed(account: string | null, address: string, known = false): Promise<void> {
    await this.run("failed", account, address, known).catch(() => this.local.failed(account, address, known));
  }

  async succeeded(account: string, address: string): Promise<void> {
    await this.run("succeeded", account, address, false).catch(() => this.local.succeeded(account, address));
  }
}
