// Local update servers for the host's updater (a test build reads its address from
// KELVRA_UPDATE_ENDPOINT and its key from KELVRA_UPDATE_PUBKEY), and the release channel a community
// runs: a per-user installation, packages of the build under test, release.sh publishing them.
import { execFileSync } from "node:child_process";
import { generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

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
  /** How often the package was asked for. */
  packageRequests = 0;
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
    this.packageRequests++;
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

// ---- the per-user installation and the release channel as a community runs it --------------------

const REPO_ROOT = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../..");

/** A throw-away release key made with minisign (no password), as scripts/release.sh takes it. */
export class ReleaseKey {
  readonly dir = mkdtempSync(join(tmpdir(), "kelvra-release-key-"));
  readonly secretFile = join(this.dir, "release.key");

  constructor() {
    execFileSync("minisign", ["-G", "-W", "-p", join(this.dir, "release.pub"), "-s", this.secretFile], { stdio: "ignore" });
  }

  /** The key line of the public-key file, as KELVRA_UPDATE_PUBKEY takes it. */
  get publicKey(): string {
    return readFileSync(join(this.dir, "release.pub"), "utf8").split("\n")[1]!;
  }

  dispose(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

/**
 * The program installed the per-user way under a home folder of the test's own:
 * ~/.local/share/kelvra-zav/versions/<V>/kelvra-zav (a copy of the build under test), `current`
 * naming it, and the launcher ~/.local/bin/kelvra-zav.
 */
export class PerUserInstall {
  readonly home = mkdtempSync(join(tmpdir(), "kelvra-home-"));
  readonly root = join(this.home, ".local/share/kelvra-zav");
  readonly launcher = join(this.home, ".local/bin/kelvra-zav");

  constructor(readonly version: string, program: string) {
    const folder = join(this.root, "versions", version);
    mkdirSync(folder, { recursive: true });
    copyFileSync(program, join(folder, "kelvra-zav"));
    chmodSync(join(folder, "kelvra-zav"), 0o755);
    symlinkSync(`versions/${version}`, join(this.root, "current"));
    mkdirSync(dirname(this.launcher), { recursive: true });
    writeFileSync(this.launcher, `#!/bin/sh\nexec '${this.root}/current/kelvra-zav' "$@"\n`, { mode: 0o755 });
  }

  get program(): string {
    return join(this.root, "current/kelvra-zav");
  }

  /** The folder `current` names. */
  current(): string {
    return readlinkSync(join(this.root, "current"));
  }

  versions(): string[] {
    return readdirSync(join(this.root, "versions")).sort();
  }

  dispose(): void {
    rmSync(this.home, { recursive: true, force: true });
  }
}

/**
 * Version `version` of the per-user package made from the build under test: the same program under
 * another version's folder name (a test build takes its version from that name), packed as
 * scripts/package.sh packs it: kelvra-zav-<V>-linux-x86_64.tar.gz with the one top folder kelvra-zav-<V>/.
 */
export function packageOf(version: string, program: string, into: string): string {
  const staging = mkdtempSync(join(tmpdir(), "kelvra-package-"));
  try {
    const top = join(staging, `kelvra-zav-${version}`);
    mkdirSync(top);
    copyFileSync(program, join(top, "kelvra-zav"));
    chmodSync(join(top, "kelvra-zav"), 0o755);
    const file = join(into, `kelvra-zav-${version}-linux-x86_64.tar.gz`);
    // Fast compression: the test pays for it on every run.
    execFileSync("tar", ["--create", "--use-compress-program=gzip -1", "--file", file, "--directory", staging, `kelvra-zav-${version}`]);
    return file;
  } finally {
    rmSync(staging, { recursive: true, force: true });
  }
}

/** Publishes `packageFile` into `releasesDir` with scripts/release.sh, signed by `key`. */
export function publish(opts: { version: string; packageFile: string; key: ReleaseKey; releasesDir: string; updateUrl: string }): void {
  execFileSync(
    "bash",
    [join(REPO_ROOT, "scripts/release.sh"), "--version", opts.version, "--package", opts.packageFile, "--key", opts.key.secretFile,
      "--out", opts.releasesDir, "--update-url", opts.updateUrl, "--insecure-http", "--notes", "Исправления"],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
}
