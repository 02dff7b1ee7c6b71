import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { GuessThrottle } from "../../src/auth/throttle.ts";

// The figures are written out: they are the rules, not whatever the module says.
function clock() {
  const c = { now: 1_000_000 };
  return { c, t: new GuessThrottle(() => c.now) };
}

describe("password-guessing throttle", () => {
  test("per account and address: 5 free failures, then a back-off doubling from 1 s to 5 minutes", () => {
    const { c, t } = clock();
    for (let i = 0; i < 4; i++) {
      assert.equal(t.wait("bob", "1.1.1.1"), 0, `failure ${i}`);
      t.failed("bob", "1.1.1.1");
    }
    const waits: number[] = [];
    for (let i = 0; i < 12; i++) {
      t.failed("bob", "1.1.1.1");
      waits.push(t.wait("bob", "1.1.1.1"));
      c.now += t.wait("bob", "1.1.1.1") * 1000 + 1_000_000; // let the account and address buckets refill
    }
    assert.deepEqual(waits, [1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300]);
  });

  test("guesses sent at once: only the free failures are checked, the rest wait", () => {
    const { t } = clock();
    const admitted = Array.from({ length: 8 }, () => t.attempt("bob", "6.6.6.6")).filter((w) => w === 0).length;
    assert.equal(admitted, 5);
    for (let i = 0; i < admitted; i++) t.failed("bob", "6.6.6.6");
    assert.equal(t.attempt("bob", "6.6.6.6"), 1, "then the back-off");
    // the right password among those in flight ends the back-off
    const { t: t2 } = clock();
    for (let i = 0; i < 5; i++) t2.attempt("bob", "1.1.1.1");
    t2.succeeded("bob", "1.1.1.1");
    for (let i = 1; i < 5; i++) t2.failed("bob", "1.1.1.1");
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

  test("many addresses together: 20 failures, then one every 3 s; a known address is outside that cap", () => {
    const { c, t } = clock();
    for (let i = 0; i < 19; i++) t.failed("bob", `10.0.0.${i}`);
    assert.equal(t.wait("bob", "1.1.1.1"), 0, "19 failures");
    t.failed("bob", "10.0.1.0");
    assert.equal(t.wait("bob", "1.1.1.1"), 3, "the 20th: a new address waits for the next token");
    assert.equal(t.wait("bob", "1.1.1.1", true), 0, "the owner where the account signed in before goes on");
    c.now += 2_999;
    assert.ok(t.wait("bob", "1.1.1.1") > 0);
    c.now += 1;
    assert.equal(t.wait("bob", "1.1.1.1"), 0, "refilled after 3 s");
    // failures at a known address do not drain the account's bucket, but its own rules still hold
    const { t: t2 } = clock();
    for (let i = 0; i < 25; i++) t2.failed("bob", `10.0.2.${i % 5}`, true);
    assert.equal(t2.wait("bob", "1.1.1.1"), 0, "known addresses' failures leave the cap alone");
    assert.equal(t2.wait("bob", "10.0.2.1", true), 1, "the per-pair back-off still applies there");
  });

  test("one address trying many accounts (or invite codes): 30 failures, then one every 2 s", () => {
    const { c, t } = clock();
    for (let i = 0; i < 29; i++) t.failed(i % 2 ? `user${i}` : null, "6.6.6.6");
    assert.equal(t.wait(null, "6.6.6.6"), 0);
    t.failed(null, "6.6.6.6");
    assert.equal(t.wait(null, "6.6.6.6"), 2);
    assert.equal(t.wait("someone-new", "6.6.6.6", true), 2, "known or not");
    assert.equal(t.wait(null, "1.1.1.1"), 0);
    c.now += 2_000;
    assert.equal(t.wait(null, "6.6.6.6"), 0);
  });
});
