// The member's address as the throttles key it. Behind a reverse proxy every request comes from the
// proxy, so its X-Forwarded-For is believed, but only when the request's socket address is one of the
// configured proxies: the right-most address in the header that is not itself a trusted proxy is the
// member's (each proxy appends the address it got the request from; what is left of that was sent by
// the client and may be forged). A request straight from anyone else keys on its socket address, and
// its header is ignored.
import net from "node:net";
import type { IncomingMessage } from "node:http";

export interface Cidr {
  address: string;
  prefix: number;
  family: "ipv4" | "ipv6";
}

/** "10.0.0.0/8", "127.0.0.1" or "::1"; null when it is neither. */
export function parseCidr(entry: string): Cidr | null {
  const slash = entry.indexOf("/");
  const address = normalise(slash < 0 ? entry : entry.slice(0, slash));
  const v = net.isIP(address);
  if (v === 0) return null;
  const max = v === 4 ? 32 : 128;
  const prefixText = slash < 0 ? String(max) : entry.slice(slash + 1);
  if (!/^\d{1,3}$/.test(prefixText)) return null;
  const prefix = Number(prefixText);
  if (prefix > max) return null;
  return { address, prefix, family: v === 4 ? "ipv4" : "ipv6" };
}

/** An IPv4 address a dual-stack socket reports as ::ffff:a.b.c.d is the IPv4 address. */
function normalise(address: string): string {
  const a = address.trim();
  return /^::ffff:\d+\.\d+\.\d+\.\d+$/i.test(a) ? a.slice(7) : a;
}

export class ClientAddress {
  private readonly proxies = new net.BlockList();
  private readonly any: boolean;

  constructor(trusted: string[]) {
    for (const entry of trusted) {
      const c = parseCidr(entry);
      if (!c) throw new Error(`not an address or address/prefix: ${entry}`);
      this.proxies.addSubnet(c.address, c.prefix, c.family);
    }
    this.any = trusted.length > 0;
  }

  private trusted(address: string): boolean {
    const v = net.isIP(address);
    return v !== 0 && this.proxies.check(address, v === 4 ? "ipv4" : "ipv6");
  }

  /** The address of the request's sender; "" when the socket has none (already closed). */
  of(req: IncomingMessage): string {
    const peer = normalise(req.socket.remoteAddress ?? "");
    if (!this.any || !this.trusted(peer)) return peer;
    const header = req.headers["x-forwarded-for"];
    const hops = (Array.isArray(header) ? header.join(",") : (header ?? "")).split(",").map(normalise).filter(Boolean);
    for (let i = hops.length - 1; i >= 0; i--) {
      const hop = hops[i]!;
      if (net.isIP(hop) === 0) return peer; // a garbled header names nobody: the proxy itself is keyed
      if (!this.trusted(hop)) return hop;
    }
    return hops[0] ?? peer;
  }
}
