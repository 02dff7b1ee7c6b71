// Attachment files inside the data folder, under names this server makes up (never the client's).
// Folders and files are the owner's alone. An upload is written to "<name>.part" and renamed when
// complete; parts left by a crash are removed at start.
import crypto from "node:crypto";
import fsSync from "node:fs";
import fs from "node:fs/promises";
import path from "node:path";

export interface StoredFile {
  path: string;
  size: number;
}

export class FileStore {
  private readonly root: string;

  constructor(dataDir: string) {
    this.root = path.join(dataDir, "attachments");
    fsSync.mkdirSync(this.root, { recursive: true, mode: 0o700 });
    this.sweep(this.root);
  }

  /** Writes the bytes and returns their path relative to the store. */
  async write(bytes: Buffer): Promise<string> {
    const name = crypto.randomBytes(16).toString("hex");
    const rel = path.join(name.slice(0, 2), name);
    const full = path.join(this.root, rel);
    await fs.mkdir(path.dirname(full), { recursive: true, mode: 0o700 });
    const tmp = `${full}.part`;
    await fs.writeFile(tmp, bytes, { mode: 0o600 });
    await fs.rename(tmp, full);
    return rel;
  }

  /** The file's absolute path and size, for streaming it out; null when it is gone. */
  async stat(rel: string): Promise<StoredFile | null> {
    const full = this.resolve(rel);
    try {
      const st = await fs.stat(full);
      return st.isFile() ? { path: full, size: st.size } : null;
    } catch {
      return null;
    }
  }

  async remove(rel: string): Promise<void> {
    await fs.rm(this.resolve(rel), { force: true });
  }

  private resolve(rel: string): string {
    const full = path.resolve(this.root, rel);
    if (!full.startsWith(this.root + path.sep)) throw new Error(`attachment path outside the store: ${rel}`);
    return full;
  }

  /** At start: owner-only modes throughout (older servers made 0755 / 0644), and no half-written parts. */
  private sweep(dir: string): void {
    fsSync.chmodSync(dir, 0o700);
    for (const entry of fsSync.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) this.sweep(full);
      else if (entry.name.endsWith(".part")) fsSync.rmSync(full, { force: true });
      else if (entry.isFile()) fsSync.chmodSync(full, 0o600);
    }
  }
}
