// Sign-in for the real user while an attacker guesses the same account's password: 8 clients from
// one address send wrong passwords as fast as they are answered; the owner signs in one request at a
// time from another address. Then 25 addresses guess at once, one client each, while the owner signs
// in from the address it used before. Prints the owner's latency and rate with and without the
// attacks, and how the attackers' requests were answered.
import http from "node:http";
import { ADMIN_PASSWORD, json, startServer, summary, tempDataDir } from "./stack.ts";

const SECONDS = Number(process.env.SECONDS ?? 5);
const ATTACKERS = 8;
const SPREAD_ADDRESSES = 25;

/** "N requests (R/s), answered STATUS: COUNT, …" */
function answered(answers: Map<number, number>): string {
  const total = [...answers.values()].reduce((a, b) => a + b, 0);
  const parts = [...answers].sort(([a], [b]) => a - b).map(([s, n]) => `${s}: ${n}`).join(", ");
  return `${total} requests (${(total / SECONDS).toFixed(0)}/s), answered ${parts}`;
}

function login(base: URL, from: string, password: string, username = "admin"): Promise<number> {
  const body = JSON.stringify({ username, password });
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: base.hostname, port: base.port, path: "/api/auth/login", method: "POST", localAddress: from, agent: false, headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode ?? 0));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

async function owner(base: URL, until: number): Promise<number[]> {
  const times: number[] = [];
  while (Date.now() < until) {
    const t = performance.now();
    const status = await login(base, "127.0.0.2", ADMIN_PASSWORD);
    if (status !== 200) throw new Error(`the owner got ${status}`);
    times.push(performance.now() - t);
  }
  return times;
}

const stack = await startServer(tempDataDir());
try {
  const base = new URL(stack.url);
  await owner(base, Date.now() + 500); // warm-up
  const quiet = await owner(base, Date.now() + SECONDS * 1000);

  const answers = new Map<number, number>();
  const until = Date.now() + SECONDS * 1000;
  const attack = Promise.all(
    Array.from({ length: ATTACKERS }, async () => {
      while (Date.now() < until) {
        const status = await login(base, "127.0.0.3", "wrong-password");
        answers.set(status, (answers.get(status) ?? 0) + 1);
      }
    }),
  );
  const attacked = await owner(base, until);
  await attack;

  console.log(`sign-in: the owner one request at a time for ${SECONDS} s each (scrypt N=16384), loopback`);
  console.log(summary("owner, no attack", quiet) + `  ${(quiet.length / SECONDS).toFixed(1)}/s`);
  console.log(summary(`owner, ${ATTACKERS} clients guessing from one address`, attacked) + `  ${(attacked.length / SECONDS).toFixed(1)}/s`);
  console.log(`attacker: ${answered(answers)}`);

  // Refusals must not tell whether a name exists: wrong passwords for a real account and unknown
  // names, interleaved, each pair from its own address and within the per-account cap.
  const signedIn = await json(`${stack.url}/api/auth/login`, { method: "POST", body: JSON.stringify({ username: "admin", password: ADMIN_PASSWORD }) });
  await json(`${stack.url}/api/admin/users`, {
    method: "POST",
    headers: { Authorization: `Bearer ${signedIn.access_token}` },
    body: JSON.stringify({ username: "timing" }),
  });
  const wrong: number[] = [];
  const unknown: number[] = [];
  for (let i = 0; i < 15; i++) {
    const from = `127.0.2.${i + 1}`;
    for (const [list, user] of [[wrong, "timing"], [unknown, `nobody${i}`]] as const) {
      const t = performance.now();
      const status = await login(base, from, "wrong-password", user);
      if (status !== 401) throw new Error(`expected 401, got ${status}`);
      list.push(performance.now() - t);
    }
  }
  console.log(summary("refused: wrong password", wrong));
  console.log(summary("refused: unknown user", unknown));

  // Guessers spread over many addresses fill the per-account cap; the owner's address, where the
  // account signed in before, is outside it, while an address new to the account waits.
  const spread = new Map<number, number>();
  const spreadUntil = Date.now() + SECONDS * 1000;
  const spreadAttack = Promise.all(
    Array.from({ length: SPREAD_ADDRESSES }, async (_, i) => {
      while (Date.now() < spreadUntil) {
        const status = await login(base, `127.0.3.${i + 1}`, "wrong-password");
        spread.set(status, (spread.get(status) ?? 0) + 1);
      }
    }),
  );
  const known = await owner(base, spreadUntil);
  await spreadAttack;
  const fresh = await login(base, "127.0.0.9", ADMIN_PASSWORD);
  console.log(summary(`owner, ${SPREAD_ADDRESSES} addresses guessing`, known) + `  ${(known.length / SECONDS).toFixed(1)}/s`);
  console.log(`attackers: ${answered(spread)}; the owner from a new address right after: ${fresh}`);
} finally {
  await stack.stop();
}
