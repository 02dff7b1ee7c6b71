import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { ACCOUNT_LIMIT, ADDRESS_LIMIT, GuessThrottle, PAIR_FREE_FAILURES, PAIR_MAX_DELAY_MS } from "../../src/auth/throttle.ts";

function clock() {
  const c = { now: 1_000_000 };
  return { c, t: new GuessThrottle(() => c.now) };
}

describe("password-guessing throttle", () => {
  test("per account and address: free failures, then a doubling back-off up to its cap", () => {
    const { c, t } = clock();
    for (let i = 0; i < PAIR_FREE_FAILURES - 1; i++) {
      assert.equal(t.wait("bob", "1.1.1.1"), 0, `failure ${i}`);
      t.failed("bob", "1.1.1.1");
    }
    const waits: number[] = [];
    for (let i = 0; i < 12; i++) {
      t.failed("bob", "1.1.1.1");
      waits.push(t.wait("bob", "1.1.1.1"));
      c.now += t.wait("bob", "1.1.1.1") * 1000 + 1_000_000; // let the account and address buckets refill
    }
    // 1, 2, 4 … seconds, never more than the cap (the buckets add nothing after a long pause)
    assert.deepEqual(waits.slice(0, 4), [1, 2, 4, 8]);
    assert.equal(Math.max(...waits), PAIR_MAX_DELAY_MS / 1000);
  });

  test("guesses sent at once: only the free failures are checked, the rest wait", () => {
    const { t } = clock();
    const admitted = Array.from({ length: 8 }, () => t.attempt("bob", "6.6.6.6")).filter((w) => w === 0).length;
    assert.equal(admitted, PAIR_FREE_FAILURES);
    for (let i = 0; i < admitted; i++) t.failed("bob", "6.6.6.6");
    assert.equal(t.attempt("bob", "6.6.6.6"), 1, "then the back-off");
    // the right password among those in flight ends the back-off
    const { t: t2 } = clock();
    for (let i = 0; i < PAIR_FREE_FAILURES; i++) t2.attempt("bob", "1.1.1.1");
    t2.succeeded("bob", "1.1.1.1");
    for (let i = 1; i < PAIR_FREE_FAILURES; i++) t2.failed("bob", "1.1.1.1");
    assert.equal(t2.attempt("bob", "1.1.1.1"), 0);
  });

  test("the owner elsewhere is not held up by one attacker, and a success clears the back-off", () => {
    const { t } = clock();
    for (let i = 0; i < 10; i++) t.failed("bob", "6.6.6.6");
    assert.ok(t.wait("bob", "6.6.6.6") > 0);
    assert.equal(t.wait("bob", "1.1.1.1"), 0, "another address");
    assert.equal(t.wait("alice", "6.6.6.6"), 0, "another account from the attacker's address");
    t.succeeded("bob", "6.6.6.6");
    assert.equal(t.wait("bob", "6.6.6.6"), 0);
  });

  test("many addresses together hit the slower per-account cap; it lifts within seconds", () => {
    const { c, t } = clock();
    for (let i = 0; i < ACCOUNT_LIMIT.burst; i++) t.failed("bob", `10.0.0.${i}`);
    const wait = t.wait("bob", "1.1.1.1");
    assert.ok(wait > 0 && wait <= 1 / ACCOUNT_LIMIT.perSecond, `owner waits ${wait} s`);
    c.now += wait * 1000;
    assert.equal(t.wait("bob", "1.1.1.1"), 0);
  });

  test("one address trying many accounts (or invite codes) hits the per-address cap", () => {
    const { t } = clock();
    for (let i = 0; i < ADDRESS_LIMIT.burst; i++) t.failed(i % 2 ? `user${i}` : null, "6.6.6.6");
    assert.ok(t.wait(null, "6.6.6.6") > 0);
    assert.ok(t.wait("someone-new", "6.6.6.6") > 0);
    assert.equal(t.wait(null, "1.1.1.1"), 0);
  });
});
