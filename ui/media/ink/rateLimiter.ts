// At most `limit` accepted events per sender in any sliding window of `windowMs`.
export class SlidingRateLimiter {
  private readonly seen = new Map<string, number[]>();

  constructor(
    private readonly limit = 40,
    private readonly windowMs = 1000,
  ) {}

  allow(sender: string, now: number): boolean {
    const times = (this.seen.get(sender) ?? []).filter((t) => now - t < this.windowMs);
    const ok = times.length < this.limit;
    if (ok) times.push(now);
    if (times.length) this.seen.set(sender, times);
    else this.seen.delete(sender);
    return ok;
  }

  clear(): void {
    this.seen.clear();
  }
}
