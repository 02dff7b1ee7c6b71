// Token buckets per key (user id, address…): `burst` actions at once, refilled at `perSecond`.
export class RateLimiter {
  private readonly buckets = new Map<string, { tokens: number; at: number }>();

  constructor(
    readonly burst: number,
    readonly perSecond: number,
    private readonly now: () => number = Date.now,
  ) {}

  /** Takes one token; returns 0 when allowed, else the seconds to wait for the next token. */
  take(key: string): number {
    const t = this.now();
    const b = this.refilled(key, t);
    this.buckets.set(key, b);
    if (this.buckets.size > 10_000) this.prune(t);
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return 0;
    }
    return (1 - b.tokens) / this.perSecond;
  }

  /** Milliseconds until a token is available, without taking one. */
  waitMs(key: string): number {
    const b = this.refilled(key, this.now());
    return b.tokens >= 1 ? 0 : ((1 - b.tokens) / this.perSecond) * 1000;
  }

  private refilled(key: string, t: number): { tokens: number; at: number } {
    const b = this.buckets.get(key) ?? { tokens: this.burst, at: t };
    b.tokens = Math.min(this.burst, b.tokens + ((t - b.at) / 1000) * this.perSecond);
    b.at = t;
    return b;
  }

  private prune(t: number): void {
    for (const [k, b] of this.buckets) {
      if (b.tokens + ((t - b.at) / 1000) * this.perSecond >= this.burst) this.buckets.delete(k);
    }
  }
}

/** A limit the routes take from: in this process, or shared by the instances (SharedRateLimiter). */
export interface Limiter {
  readonly burst: number;
  readonly perSecond: number;
  /** Takes one token; 0 when allowed, else the seconds to wait for the next token. */
  take(key: string): number | Promise<number>;
}

/** The commands a shared limit needs (an ioredis client). */
export interface ScriptRunner {
  eval(script: string, numKeys: number, ...args: Array<string | number>): Promise<unknown>;
}

// One token bucket in a Redis hash, refilled by Redis's own clock so that every instance counts
// alike; the key goes once the bucket would be full again. Returns the seconds to wait, as text
// (Redis turns a Lua number into an integer).
const TAKE_SCRIPT = `
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + tonumber(t[2]) / 1000
local burst = tonumber(ARGV[1])
local rate = tonumber(ARGV[2])
local b = redis.call('HMGET', KEYS[1], 'tokens', 'at')
local tokens = tonumber(b[1]) or burst
local at = tonumber(b[2]) or now
tokens = math.min(burst, tokens + math.max(0, now - at) / 1000 * rate)
local wait = 0
if tokens >= 1 then tokens = tokens - 1 else wait = (1 - tokens) / rate end
redis.call('HSET', KEYS[1], 'tokens', tostring(tokens), 'at', tostring(now))
redis.call('PEXPIRE', KEYS[1], math.ceil((burst - tokens) / rate * 1000) + 1000)
return tostring(wait)
`;

/**
 * The same token buckets as RateLimiter, kept in Redis for every instance of one deployment. While
 * Redis does not answer, this instance counts alone (its own buckets) rather than refuse or stall.
 */
export class SharedRateLimiter implements Limiter {
  private readonly local: RateLimiter;

  constructor(
    private readonly redis: ScriptRunner,
    private readonly prefix: string,
    readonly burst: number,
    readonly perSecond: number,
  ) {
    this.local = new RateLimiter(burst, perSecond);
  }

  async take(key: string): Promise<number> {
    try {
      return Number(await this.redis.eval(TAKE_SCRIPT, 1, this.prefix + key, this.burst, this.perSecond));
    } catch {
      return this.local.take(key);
    }
  }
}
