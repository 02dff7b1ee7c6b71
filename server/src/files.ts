// Attachment files inside the data folder, under names this server makes up (never the client's).
import crypto from "node:crypto";
import fs from "node:fs/promises";
import path from "node:path";

export class FileStore {
  private readonly root: string;

  constructor(dataDir: string) {
    this.root = path.join(dataDir, "attachments");
  }

  /** Writes the bytes and returns their path relative to the store. */
  async write(bytes: Buffer): Promise<string> {
    const name = crypto.randomBytes(16).toString("hex");
    const rel = path.join(name.slice(0, 2), name);
    const full = path.join(this.root, rel);
    await fs.mkdir(path.dirname(full), { recursive: true });
    const tmp = `${full}.part`;
    await fs.writeFile(tmp, bytes, { mode: 0o600 });
    await fs.rename(tmp, full);
    return rel;
  }

  read(rel: string): Promise<Buffer> {
    return fs.readFile(this.resolve(rel));
  }

  async remove(rel: string): Promise<void> {
    await fs.rm(this.resolve(rel), { force: true });
  }

  private resolve(rel: string): string {
    const full = path.resolve(this.root, rel);
    if (!full.startsWith(this.root + path.sep)) throw new Error(`attachment path outside the store: ${rel}`);
    return full;
  }
}
