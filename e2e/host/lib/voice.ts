// The voice stack for host tests: LiveKit and the community server started together by
// server/scripts/serve.sh, the built UI served to a second participant in Debian's Chromium (fake
// microphone playing a file), the host's microphone and speakers as PulseAudio devices, and
// measurements of what a page receives and of what the host plays.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, type AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type Page as BrowserPage } from "playwright-core";
import { type Page, waitFor } from "./host.ts";

const repoRoot = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../..");
export const VOICE_ADMIN_PASSWORD = "admin-host-voice-password";

function freePort(host = "127.0.0.1"): Promise<number> {
  return new Promise((done, fail) => {
    const srv = createServer();
    srv.once("error", fail);
    srv.listen(0, host, () => {
      const port = (srv.address() as AddressInfo).port;
      srv.close(() => done(port));
    });
  });
}

export async function portsFree(base: number, count: number, host: string): Promise<boolean> {
  for (let p = base; p < base + count; p++) {
    const ok = await new Promise<boolean>((done) => {
      const srv = createServer();
      srv.once("error", () => done(false));
      srv.listen(p, host, () => srv.close(() => done(true)));
    });
    if (!ok) return false;
  }
  return true;
}

/** A child process that printed its ready line; stopped by its own id. */
export class Service {
  log = "";
  private constructor(readonly proc: ChildProcess, readonly match: RegExpMatchArray) {}

  static start(name: string, command: string, args: string[], opts: { cwd: string; env?: NodeJS.ProcessEnv; ready: RegExp; timeoutMs?: number }): Promise<Service> {
    const proc = spawn(command, args, { cwd: opts.cwd, env: { ...process.env, ...opts.env }, stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    return new Promise((done, fail) => {
      const timer = setTimeout(() => {
        proc.kill("SIGTERM");
        fail(new Error(`${name} not ready in time:\n${log}`));
      }, opts.timeoutMs ?? 120_000);
      const onData = (d: Buffer) => {
        log += d.toString();
        const m = log.match(opts.ready);
        if (!m) return;
        clearTimeout(timer);
        const service = new Service(proc, m);
        service.log = log;
        proc.stdout?.on("data", (c: Buffer) => (service.log += c.toString()));
        proc.stderr?.on("data", (c: Buffer) => (service.log += c.toString()));
        proc.stdout?.off("data", onData);
        proc.stderr?.off("data", onData);
        done(service);
      };
      proc.stdout?.on("data", onData);
      proc.stderr?.on("data", onData);
      proc.once("exit", (code) => {
        clearTimeout(timer);
        fail(new Error(`${name} exited with ${code} before it was ready:\n${log}`));
      });
    });
  }

  /** SIGTERM, and SIGKILL if it is still there after `graceMs`. */
  stop(graceMs = 5000): Promise<void> {
    const proc = this.proc;
    if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
    return new Promise((done) => {
      const timer = setTimeout(() => proc.kill("SIGKILL"), graceMs);
      proc.once("exit", () => {
        clearTimeout(timer);
        done();
      });
      proc.kill("SIGTERM");
    });
  }
}

export interface VoiceStack {
  url: string;
  livekitPort: number;
  dataDir: string;
  stop(): Promise<void>;
}

/**
 * LiveKit (its port and the three after it: RTC over TCP and UDP, the TURN relay) and the community
 * server, on `host` (loopback unless told another address this process can bind).
 */
export async function startVoiceStack(env: Record<string, string> = {}, host = "127.0.0.1"): Promise<VoiceStack> {
  const dataDir = mkdtempSync(join(tmpdir(), "kelvra-host-voice-"));
  const port = await freePort(host);
  let lk = 0;
  for (let i = 0; i < 50 && !lk; i++) {
    const base = 20000 + Math.floor(Math.random() * 20000);
    if (await portsFree(base, 4, host)) lk = base;
  }
  if (!lk) throw new Error("no free port range for LiveKit");
  const service = await Service.start("voice stack", "bash", [join(repoRoot, "server/scripts/serve.sh")], {
    cwd: repoRoot,
    env: { KELVRA_HOST: host, KELVRA_PORT: String(port), LIVEKIT_PORT: String(lk), KELVRA_DATA_DIR: dataDir, KELVRA_ADMIN_PASSWORD: VOICE_ADMIN_PASSWORD, ...env },
    ready: /ready (http:\/\/\S+)/,
    timeoutMs: 600_000,
  });
  return {
    url: `http://${host}:${port}`,
    livekitPort: lk,
    dataDir,
    async stop() {
      // serve.sh stops LiveKit itself (which can take seconds with a room still open); killing the
      // script first would leave LiveKit running on its own.
      await service.stop(30_000);
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** The built UI (ui/dist, which test.sh builds) served by Vite's preview server on a free port. */
export async function serveBuiltUi(): Promise<{ url: string; stop(): Promise<void> }> {
  const port = await freePort();
  const vite = join(repoRoot, "ui/node_modules/vite/bin/vite.js");
  const service = await Service.start("UI preview", process.execPath, [vite, "preview", "--port", String(port), "--strictPort", "--host", "127.0.0.1"], {
    cwd: join(repoRoot, "ui"),
    env: { NO_COLOR: "1", FORCE_COLOR: "0" },
    ready: /(http:\/\/127\.0\.0\.1:\d+)/,
  });
  return { url: `http://127.0.0.1:${port}/`, stop: () => service.stop() };
}

// ---- server set-up -----------------------------------------------------------------------------------

async function call<T>(base: string, method: string, path: string, body?: unknown, token?: string): Promise<T> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return (text ? JSON.parse(text) : null) as T;
}

export interface Member {
  id: string;
  username: string;
  password: string;
}

/** The administrator's token, a channel and members registered with invites. */
export async function seedCommunity(base: string, channel: string, usernames: string[]): Promise<Member[]> {
  const admin = (await call<{ access_token: string }>(base, "POST", "/api/auth/login", { username: "admin", password: VOICE_ADMIN_PASSWORD })).access_token;
  await call(base, "POST", "/api/channels", { name: channel }, admin);
  const members: Member[] = [];
  for (const username of usernames) {
    const { code } = await call<{ code: string }>(base, "POST", "/api/admin/invites", { ttl_hours: 24, note: "host e2e" }, admin);
    const password = "password-123";
    const reply = await call<{ user: { id: string } }>(base, "POST", "/api/auth/register", { invite_code: code, username, password });
    members.push({ id: reply.user.id, username, password });
  }
  return members;
}

// ---- sound files and PulseAudio -----------------------------------------------------------------------

/** A mono 48 kHz WAV of a steady sine tone (sox), made once per frequency, length and gain. */
export function toneWav(frequency: number, seconds = 120, gainDb = -6): string {
  const file = join(tmpdir(), `kelvra-tone-${frequency}-${seconds}${gainDb === -6 ? "" : `-${gainDb}dB`}.wav`);
  if (!existsSync(file)) execFileSync("sox", ["-n", "-r", "48000", "-c", "1", "-b", "16", file, "synth", String(seconds), "sine", String(frequency), "gain", String(gainDb)]);
  return file;
}

function pactl(...args: string[]): string {
  return execFileSync("pactl", args, { encoding: "utf8" }).trim();
}

/**
 * The host's microphone: a null sink whose monitor is remapped into a source (the engine offers
 * remapped sources as microphones, not monitors) and made the default source; a file played into
 * the sink is what the host's page captures.
 */
export class FileMicrophone {
  private readonly modules: string[] = [];
  private player: ChildProcess | null = null;
  static readonly SINK = "kelvra_mic_feed";
  static readonly SOURCE = "kelvra_mic";

  constructor() {
    const defaultSink = pactl("get-default-sink");
    this.modules.push(pactl("load-module", "module-null-sink", `sink_name=${FileMicrophone.SINK}`, "rate=48000", "channels=1"));
    this.modules.push(pactl("load-module", "module-remap-source", `master=${FileMicrophone.SINK}.monitor`, `source_name=${FileMicrophone.SOURCE}`, "channels=1"));
    pactl("set-default-source", FileMicrophone.SOURCE);
    pactl("set-default-sink", defaultSink);
  }

  play(wav: string): void {
    this.stopPlaying();
    this.player = spawn("paplay", [`--device=${FileMicrophone.SINK}`, wav], { stdio: "ignore" });
  }

  stopPlaying(): void {
    this.player?.kill("SIGTERM");
    this.player = null;
  }

  dispose(): void {
    this.stopPlaying();
    for (const id of this.modules.reverse()) {
      try {
        pactl("unload-module", id);
      } catch {
        // the server is already gone
      }
    }
  }
}

/** Records `ms` of what the default sink plays (its monitor), mono 48 kHz. */
export function recordOutput(ms: number): Promise<Float32Array> {
  const sink = pactl("get-default-sink");
  const proc = spawn("parec", [`--device=${sink}.monitor`, "--format=s16le", "--rate=48000", "--channels=1", "--latency-msec=20"], { stdio: ["ignore", "pipe", "ignore"] });
  const chunks: Buffer[] = [];
  proc.stdout?.on("data", (d: Buffer) => chunks.push(d));
  return new Promise((done) => {
    setTimeout(() => proc.kill("SIGTERM"), ms);
    proc.once("exit", () => {
      const buf = Buffer.concat(chunks);
      const out = new Float32Array(Math.floor(buf.length / 2));
      for (let i = 0; i < out.length; i++) out[i] = buf.readInt16LE(i * 2) / 32768;
      done(out);
    });
  });
}

/** Level in dBFS of one frequency in the samples (Goertzel, as the RMS of that sine), -120 for nothing. */
export function toneLevelDb(samples: Float32Array, frequency: number, rate = 48000): number {
  if (samples.length === 0) return -120;
  const k = (2 * Math.cos((2 * Math.PI * frequency) / rate));
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - k * s1 * s2;
  const amplitude = (2 * Math.sqrt(Math.max(0, power))) / samples.length;
  const rms = amplitude / Math.SQRT2;
  return rms > 1e-9 ? 20 * Math.log10(rms) : -120;
}

// ---- joining a call --------------------------------------------------------------------------------

/** Opens the channel in the host's page and presses "Подключиться к голосу". */
export async function joinInHost(page: Page, channel: string): Promise<void> {
  await waitFor("the channel row", () => page.eval<boolean>(`!!document.querySelector('[data-channel="${channel}"] button.row')`), 30_000);
  await page.eval(`document.querySelector('[data-channel="${channel}"] button.row').click()`);
  await waitFor("the join button", () =>
    page.eval<boolean>(`(() => {
      const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === "Подключиться к голосу");
      if (b) b.click();
      return !!b;
    })()`),
  );
}

/** Joins the voice channel in the host's page (`joinInHost`) and waits until the call is connected. */
export async function joinVoiceInHost(page: Page, channel: string): Promise<void> {
  await joinInHost(page, channel);
  await waitFor("the host's call to connect", () => page.eval<boolean>(`document.querySelector('[data-testid="voice-status"]')?.textContent === "Голос подключён"`), 30_000);
}

/** Joins the voice channel in a browser participant's page and waits until the call is connected. */
export async function joinVoiceInBrowser(web: BrowserPage, channel: string): Promise<void> {
  await web.locator(`[data-channel="${channel}"] button.row`).click();
  await web.getByRole("button", { name: "Подключиться к голосу" }).click();
  await web.getByTestId("voice-status").filter({ hasText: /^Голос подключён$/ }).waitFor({ timeout: 30_000 });
}

// ---- the browser participant ---------------------------------------------------------------------------

/** Debian's Chromium whose fake microphone plays the file in a loop. */
export function launchBrowserWithMicrophone(wav: string): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.KELVRA_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--use-fake-device-for-media-stream",
      "--use-fake-ui-for-media-stream",
      "--autoplay-policy=no-user-gesture-required",
      `--use-file-for-fake-audio-capture=${wav}`,
    ],
  });
}

/** Settings that keep a test tone intact through the microphone pipeline. */
export const TONE_SETTINGS = { noiseMode: "off", echoCancellation: false, autoGain: false };

/** A signed-in browser participant. */
export async function browserParticipant(browser: Browser, uiUrl: string, serverUrl: string, member: Member): Promise<BrowserPage> {
  const context = await browser.newContext({ locale: "ru-RU", viewport: { width: 1280, height: 800 } });
  await context.addInitScript(
    ([url, settings]) => {
      localStorage.setItem("kelvra.apiUrl", url as string);
      if (!localStorage.getItem("kelvra.settings.v1")) localStorage.setItem("kelvra.settings.v1", settings as string);
    },
    [serverUrl, JSON.stringify(TONE_SETTINGS)] as const,
  );
  const page = await context.newPage();
  await page.goto(uiUrl);
  const card = page.getByTestId("sign-in");
  await card.getByLabel("Имя пользователя").fill(member.username);
  await card.getByLabel("Пароль", { exact: true }).fill(member.password);
  await card.getByRole("button", { name: "Войти" }).click();
  await page.getByTestId("main-layout").waitFor({ timeout: 30_000 });
  return page;
}

export interface Heard {
  /** RMS level in dBFS of what arrives from that participant (-120 for silence or nothing). */
  levelDb: number;
  /** Frequency of the strongest FFT bin, Hz. */
  peakHz: number;
}

/**
 * An expression that measures, for `ms`, what the page receives from one participant (the hidden
 * element the call attaches that participant's audio to). Runs in the host's page and in Chromium.
 */
export function hearExpression(identity: string, ms = 500): string {
  return hearElementExpression(`[data-remote-audio="${identity}"]`, ms);
}

/** The same measurement of the first hidden audio element matching a CSS selector. */
export function hearElementExpression(selector: string, ms = 500): string {
  return `(async () => {
    const el = document.querySelector(${JSON.stringify(selector)});
    const stream = el && el.srcObject;
    if (!(stream instanceof MediaStream)) return { levelDb: -120, peakHz: 0 };
    const ctx = (window.__kelvraProbe = window.__kelvraProbe || new AudioContext());
    await ctx.resume();
    const src = ctx.createMediaStreamSource(stream);
    const an = ctx.createAnalyser();
    an.fftSize = 8192;
    src.connect(an);
    const buf = new Float32Array(an.fftSize);
    const spec = new Float32Array(an.frequencyBinCount);
    const sum = new Float32Array(an.frequencyBinCount);
    let sq = 0, n = 0;
    const end = performance.now() + ${ms};
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 50));
      an.getFloatTimeDomainData(buf);
      for (const v of buf) sq += v * v;
      n += buf.length;
      an.getFloatFrequencyData(spec);
      for (let i = 0; i < spec.length; i++) sum[i] += Math.pow(10, spec[i] / 20);
    }
    src.disconnect();
    let best = 0;
    for (let i = 1; i < sum.length; i++) if (sum[i] > sum[best]) best = i;
    const rms = Math.sqrt(sq / Math.max(1, n));
    return { levelDb: rms > 1e-9 ? 20 * Math.log10(rms) : -120, peakHz: (best * ctx.sampleRate) / an.fftSize };
  })()`;
}
