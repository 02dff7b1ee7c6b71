// Local update servers for the host's updater (a test build reads its address from
// KELVRA_UPDATE_ENDPOINT and its key from KELVRA_UPDATE_PUBKEY).
import { generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

const PLATFORM = process.arch === "arm64" ? "linux-aarch64" : "linux-x86_64";
const PACKAGE_LENGTH = 64 * 1024 * 1024;
const FIRST_CHUNK = 1024 * 1024;

abstract class LocalServer {
  private readonly server = createServer((req, res) => this.handle(req, res));
  url = "";

  get endpoint(): string {
    return `${this.url}/manifest`;
  }

  protected abstract handle(req: IncomingMessage, res: ServerResponse): void;
  protected beforeClose(): void {}

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    this.beforeClose();
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }
}

// The manifest offers a newer version whose package download starts and then stalls until the
// server stops, so a test can act while a download is in flight.
export class StallingUpdateServer extends LocalServer {
  static readonly VERSION = "99.0.0";
  private readonly downloads = new Set<ServerResponse>();

  protected handle(req: IncomingMessage, res: ServerResponse): void {
    if (req.url === "/manifest") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          version: StallingUpdateServer.VERSION,
          notes: "test",
          platforms: { [PLATFORM]: { url: `${this.url}/package`, signature: "never checked: the download does not finish" } },
        }),
      );
    } else if (req.url === "/package") {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(PACKAGE_LENGTH) });
      res.write(Buffer.alloc(FIRST_CHUNK, 0x5a));
      this.downloads.add(res); // the rest never comes
    } else {
      res.writeHead(404).end();
    }
  }

  protected override beforeClose(): void {
    for (const res of this.downloads) res.destroy();
    this.downloads.clear();
  }
}

// A minisign key pair (Ed25519, the whole file signed) of the test's own.
export class MinisignKey {
  private readonly keyId = randomBytes(8);
  private readonly pair = generateKeyPairSync("ed25519");

  /** The public key line, as KELVRA_UPDATE_PUBKEY takes it. */
  get publicKey(): string {
    const raw = Buffer.from(this.pair.publicKey.export({ format: "jwk" }).x!, "base64url");
    return Buffer.concat([Buffer.from("Ed"), this.keyId, raw]).toString("base64");
  }

  /** The detached signature file of `data`, base64-encoded as update manifests carry it. */
  signature(data: Buffer, key: KeyObject = this.pair.privateKey): string {
    const signature = sign(null, data, key);
    const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:kelvra-zav`;
    const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), key);
    const file = [
      "untrusted comment: signature from the test key",
      Buffer.concat([Buffer.from("Ed"), this.keyId, signature]).toString("base64"),
      `trusted comment: ${trusted}`,
      global.toString("base64"),
      "",
    ].join("\n");
    return Buffer.from(file).toString("base64");
  }

  /** A signature of `data` by another key that claims this key's id. */
  forgedSignature(data: Buffer): string {
    return this.signature(data, generateKeyPairSync("ed25519").privateKey);
  }
}

/** What the update server answers the next requests with. */
export type ManifestAnswer = "no update" | "server error" | "not a manifest" | "offer" | "offer, forged signature";
export type PackageAnswer = "whole" | "stall" | "missing";

// An update server whose answers the test sets step by step: no update (204), a failing server, a
// broken manifest, or an offer of a newer version with the package signed by `key` (or forged); the
// package is delivered whole, stalls after its first MiB (of four by default) until `cut()`, or is
// missing.
export class UpdateServer extends LocalServer {
  static readonly VERSION = "99.0.0";
  readonly key = new MinisignKey();
  manifest: ManifestAnswer = "no update";
  package: PackageAnswer = "whole";
  private readonly stalled = new Set<ServerResponse>();

  constructor(readonly packageBytes: Buffer = Buffer.alloc(4 * FIRST_CHUNK, 0x5a)) {
    super();
  }

  /** Ends every stalled download with a broken connection. */
  cut(): void {
    for (const res of this.stalled) res.destroy();
    this.stalled.clear();
  }

  protected handle(req: IncomingMessage, res: ServerResponse): void {
    if (req.url === "/manifest") this.answerManifest(res);
    else if (req.url === "/package") this.answerPackage(res);
    else res.writeHead(404).end();
  }

  protected override beforeClose(): void {
    this.cut();
  }

  private answerManifest(res: ServerResponse): void {
    switch (this.manifest) {
      case "no update":
        res.writeHead(204).end();
        return;
      case "server error":
        res.writeHead(500, { "Content-Type": "text/plain" }).end("internal error");
        return;
      case "not a manifest":
        res.writeHead(200, { "Content-Type": "application/json" }).end('{"version":');
        return;
      case "offer":
      case "offer, forged signature": {
        const signature =
          this.manifest === "offer" ? this.key.signature(this.packageBytes) : this.key.forgedSignature(this.packageBytes);
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(
          JSON.stringify({
            version: UpdateServer.VERSION,
            notes: "Исправления",
            pub_date: "2026-12-01T00:00:00Z",
            platforms: { [PLATFORM]: { url: `${this.url}/package`, signature } },
          }),
        );
        return;
      }
    }
  }

  private answerPackage(res: ServerResponse): void {
    if (this.package === "missing") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(this.packageBytes.length) });
    if (this.package === "whole") {
      res.end(this.packageBytes);
      return;
    }
    res.write(this.packageBytes.subarray(0, FIRST_CHUNK));
    this.stalled.add(res); // the rest never comes
  }
}
