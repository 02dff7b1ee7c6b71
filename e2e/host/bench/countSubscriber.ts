// The share benchmark's viewer that does not decode: count-subscriber (Go, LiveKit's server SDK) joins
// the call with a member's own voice token from the community server and counts the screen share's
// frames from RTP alone. Built on first use into count-subscriber/bin (ignored by git); the modules
// come from the Go module cache after one `go mod download` through the proxy.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { createInterface, type Interface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = join(dirname(fileURLToPath(import.meta.url)), "count-subscriber");

/** What the subscriber has received so far (count-subscriber's snapshot). */
export interface CountSnapshot {
  at: number;
  frames: number;
  markers: number;
  keyFrames: number;
  packets: number;
  bytes: number;
  lost: number;
  duplicates: number;
  codec: string;
  streams: number;
}

function goTool(): string {
  if (process.env.KELVRA_GO) return process.env.KELVRA_GO;
  for (const dir of (process.env.PATH ?? "").split(":")) if (dir && existsSync(join(dir, "go"))) return join(dir, "go");
  return "/usr/local/go/bin/go";
}

/** Builds the subscriber (Go's build cache makes a rebuild of unchanged sources instant); its path. */
export function buildCountSubscriber(): string {
  const out = join(here, "bin/count-subscriber");
  execFileSync(goTool(), ["build", "-o", out, "."], { cwd: here, stdio: ["ignore", "inherit", "inherit"], env: { ...process.env, GOFLAGS: "-mod=mod" } });
  return out;
}

async function api<T>(base: string, method: string, path: string, token?: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return JSON.parse(text) as T;
}

/** A member's LiveKit address and token for a channel's call, asked of the community server as the client does. */
async function voiceToken(server: string, username: string, password: string, channel: string): Promise<{ url: string; token: string }> {
  const { access_token } = await api<{ access_token: string }>(server, "POST", "/api/auth/login", undefined, { username, password });
  const channels = await api<{ id: string; name: string }[]>(server, "GET", "/api/channels", access_token);
  const id = channels.find((c) => c.name === channel)?.id;
  if (!id) throw new Error(`no channel ${channel}`);
  return api(server, "POST", `/api/channels/${encodeURIComponent(id)}/voice-token`, access_token);
}

export class CountSubscriber {
  private readonly answers: Interface;
  private readonly waiting: { resolve: (s: CountSnapshot) => void; reject: (e: Error) => void }[] = [];
  private readonly exited: Promise<void>;

  private constructor(private readonly proc: ChildProcess) {
    this.answers = createInterface({ input: proc.stdout! });
    this.answers.on("line", (line) => this.waiting.shift()?.resolve(JSON.parse(line) as CountSnapshot));
    this.exited = new Promise((done) =>
      proc.once("exit", (code, signal) => {
        for (const w of this.waiting.splice(0)) w.reject(new Error(`count-subscriber exited (${signal ?? code})`));
        done();
      }),
    );
  }

  /** Joins `channel`'s call as member `username` (the token goes in the environment, not the command line). */
  static async start(server: string, username: string, password: string, channel: string): Promise<CountSubscriber> {
    const bin = buildCountSubscriber();
    const { url, token } = await voiceToken(server, username, password, channel);
    const proc = spawn(bin, ["-url", url, "-interval", "0"], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, KELVRA_LIVEKIT_TOKEN: token } });
    return new CountSubscriber(proc);
  }

  private get gone(): boolean {
    return this.proc.exitCode !== null || this.proc.signalCode !== null;
  }

  /** The counts so far (answered once the subscriber has joined). */
  ask(): Promise<CountSnapshot> {
    if (this.gone) return Promise.reject(new Error("count-subscriber has exited"));
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.proc.stdin!.write("?\n", (e) => e && reject(e));
    });
  }

  /** Leaves the call: standard input closed, SIGTERM if it has not left within 10 s. */
  async stop(): Promise<void> {
    if (this.gone) return;
    this.proc.stdin!.end();
    const timer = setTimeout(() => this.proc.kill("SIGTERM"), 10_000);
    await this.exited;
    clearTimeout(timer);
    this.answers.close();
  }
}
