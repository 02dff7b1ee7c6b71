import assert from "node:assert/strict";
import type { IncomingMessage } from "node:http";
import { test } from "node:test";
import { ConfigError, loadConfig } from "../../src/config.ts";
import { ClientAddress } from "../../src/http/clientAddress.ts";

const req = (peer: string, xff?: string | string[]) =>
  ({ socket: { remoteAddress: peer }, headers: xff === undefined ? {} : { "x-forwarded-for": xff } }) as unknown as IncomingMessage;

const PROXIES = ["127.0.0.1", "10.0.0.0/8", "fd00::/8"];

const cases: Array<[string, string[], string, string | string[] | undefined, string]> = [
  ["no proxy configured: the header is never read", [], "127.0.0.1", "203.0.113.9", "127.0.0.1"],
  ["from a proxy: the address it forwards", PROXIES, "127.0.0.1", "203.0.113.9", "203.0.113.9"],
  ["from a proxy, a forged left part: the right-most address that is no proxy", PROXIES, "127.0.0.1", "6.6.6.6, 203.0.113.9", "203.0.113.9"],
  ["through two proxies", PROXIES, "10.1.1.1", "203.0.113.9, 10.2.2.2", "203.0.113.9"],
  ["headers repeated are one list", PROXIES, "10.1.1.1", ["6.6.6.6", "203.0.113.9"], "203.0.113.9"],
  ["not from a proxy: the header is ignored", PROXIES, "198.51.100.4", "203.0.113.9", "198.51.100.4"],
  ["a proxy without the header: the proxy itself", PROXIES, "127.0.0.1", undefined, "127.0.0.1"],
  ["a dual-stack socket's IPv4 form", PROXIES, "::ffff:127.0.0.1", "::ffff:203.0.113.9", "203.0.113.9"],
  ["an IPv6 proxy and member", PROXIES, "fd00::1", "2001:db8::5", "2001:db8::5"],
  ["a garbled hop names nobody: the proxy is keyed", PROXIES, "127.0.0.1", "203.0.113.9, nonsense", "127.0.0.1"],
  ["only proxies in the chain: the first", PROXIES, "127.0.0.1", "10.9.9.9, 10.8.8.8", "10.9.9.9"],
];

for (const [name, proxies, peer, xff, expected] of cases) {
  test(`client address: ${name}`, () => assert.equal(new ClientAddress(proxies).of(req(peer, xff)), expected));
}

test("KELVRA_TRUSTED_PROXIES and KELVRA_REDIS_URL are checked at start", () => {
  assert.deepEqual(loadConfig([], { KELVRA_TRUSTED_PROXIES: " 127.0.0.1 , 10.0.0.0/8,::1" }).trustedProxies, ["127.0.0.1", "10.0.0.0/8", "::1"]);
  assert.equal(loadConfig([], {}).redisUrl, null);
  for (const bad of ["10.0.0.0/33", "localhost", "1.2.3.4/x"]) assert.throws(() => loadConfig([], { KELVRA_TRUSTED_PROXIES: bad }), ConfigError);
  assert.throws(() => loadConfig([], { KELVRA_REDIS_URL: "http://x" }), ConfigError);
});
