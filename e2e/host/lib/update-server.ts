// A local update server for the host's updater (a test build reads its address from
// KELVRA_UPDATE_ENDPOINT): the manifest offers a newer version whose package download starts and
// then stalls until the server stops, so a test can act while a download is in flight.
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

const PLATFORM = process.arch === "arm64" ? "linux-aarch64" : "linux-x86_64";
const PACKAGE_LENGTH = 64 * 1024 * 1024;
const FIRST_CHUNK = 1024 * 1024;

export class StallingUpdateServer {
  static readonly VERSION = "99.0.0";
  private readonly downloads = new Set<ServerResponse>();
  private readonly server = createServer((req, res) => {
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
  });
  url = "";

  get endpoint(): string {
    return `${this.url}/manifest`;
  }

  async start(): Promise<void> {
    await new Promise<void>((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.url = `http://127.0.0.1:${(this.server.address() as AddressInfo).port}`;
  }

  async stop(): Promise<void> {
    for (const res of this.downloads) res.destroy();
    this.downloads.clear();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }
}
