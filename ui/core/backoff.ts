// The one retry schedule of the client: 1, 2, 4, 8, then 15 s for every further attempt.

/** Delay before the attempt that follows the `retry`-th failure in a row (counted from 0). */
export function backoffDelay(retry: number): number {
  return Math.min(15_000, 1000 * 2 ** retry);
}
