// Runs asynchronous writes one after another in call order; each starts once the previous one has
// settled, whatever its outcome. Failures are swallowed.

export class WriteChain {
  private tail: Promise<void> = Promise.resolve();

  /** Queues a write; the returned promise settles when it has run (never rejects). */
  run(write: () => Promise<unknown> | unknown): Promise<void> {
    const next = this.tail.then(async () => {
      try {
        await write();
      } catch {
        // attribute writes do not change the call
      }
    });
    this.tail = next;
    return next;
  }
}
