// Bridge round trip inside the real host (a benchmark, not a test: it prints figures and never fails
// on timing). Needs a host built with -DKELVRA_BENCHMARK_COMMANDS=ON, which adds bench_echo and
// bench_bytes to the command table, and an X display (run through e2e/host/bench.sh).
//
// For each case: 50 warm-up calls, then N timed calls one after another from the page, timed with
// performance.now() around the whole promise (request, dispatch, answer, decoding in the page).
import { Host, type Page, waitFor } from "../lib/host.ts";

function waitForChannel(page: Page) {
  return waitFor("web channel", () => page.eval<boolean>("!!window.__KELVRA_BRIDGE__.channel()"));
}

const N = Number(process.env.KELVRA_BENCH_CALLS ?? 1000);

const host = new Host([]);
try {
  const page = await host.page();
  const calls: [string, string][] = [
    ["small JSON (bench_echo {value: 42})", `"bench_echo", { value: 42 }`],
    ["set_close_to_tray {enabled: true}", `"set_close_to_tray", { enabled: true }`],
    ["4-byte answer (bench_bytes 4)", `"bench_bytes", { size: 4 }`],
    ["8 KB byte answer (bench_bytes 7684)", `"bench_bytes", { size: 7684 }`],
    ["64 KB byte answer (bench_bytes 65536)", `"bench_bytes", { size: 65536 }`],
    ["300 KB byte answer (bench_bytes 307200)", `"bench_bytes", { size: 307200 }`],
    ["1 MB byte answer (bench_bytes 1048576)", `"bench_bytes", { size: 1048576 }`],
  ];
  const cases: [string, string][] = [];
  for (const transport of ["invokeChannel", "invokeXhr"]) {
    for (const [name, args] of calls) cases.push([`${transport === "invokeChannel" ? "channel" : "http"}: ${name}`, `${transport}(${args})`]);
  }
  // The two transports exactly as ui/core/host.ts does them.
  await waitForChannel(page);
  await page.eval(`window.invokeChannel = (command, args) => new Promise((resolve, reject) => {
    window.__KELVRA_BRIDGE__.channel().call(command, JSON.stringify(args), (reply) => {
      const body = reply.slice(1);
      if (reply[0] === "j") resolve(JSON.parse(body));
      else if (reply[0] === "b") {
        const bytes = new Uint8Array(body.length);
        for (let i = 0; i < body.length; i++) bytes[i] = body.charCodeAt(i);
        resolve(bytes.buffer);
      } else reject(body);
    });
  })`);
  await page.eval(`window.invokeXhr = (command, args) => new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", window.__KELVRA_BRIDGE__.ipc + encodeURIComponent(command), true);
    xhr.responseType = "arraybuffer";
    xhr.setRequestHeader("Kelvra-Args", encodeURIComponent(JSON.stringify(args)));
    xhr.onload = () => {
      const type = (xhr.getResponseHeader("Content-Type") || "").split(";")[0];
      if (type === "application/octet-stream") resolve(xhr.response);
      else if (type === "text/x-kelvra-error") reject(new TextDecoder().decode(xhr.response));
      else resolve(JSON.parse(new TextDecoder().decode(xhr.response)));
    };
    xhr.onerror = () => reject("transport");
    xhr.send();
  })`);
  console.log(`bridge round trip in the real host, ${N} calls per case (ms)`);
  console.log("case".padEnd(52) + "median".padStart(8) + "p95".padStart(8) + "max".padStart(8));
  for (const [name, call] of cases) {
    const r = await page.eval<{ median: number; p95: number; max: number }>(`(async () => {
      for (let i = 0; i < 50; i++) await ${call};
      const t = [];
      for (let i = 0; i < ${N}; i++) { const s = performance.now(); await ${call}; t.push(performance.now() - s); }
      t.sort((a, b) => a - b);
      return { median: t[Math.floor(t.length / 2)], p95: t[Math.floor(t.length * 0.95)], max: t[t.length - 1] };
    })()`);
    console.log(name.padEnd(52) + r.median.toFixed(3).padStart(8) + r.p95.toFixed(3).padStart(8) + r.max.toFixed(2).padStart(8));
  }

  // Under load: the same page polls a 1080p30 capture at 30 fps and a 76.8 KB byte answer at 50 Hz
  // while the small call and the 300 KB answer are timed (median, p95, p99).
  const load = (await import("node:os")).loadavg().map((l) => l.toFixed(2)).join(" ");
  const started = await page.eval<string>(`invokeXhr("start_screen", { id: 1, maxWidth: 1920, maxHeight: 1080, fps: 30 })
    .then(() => "ok", (e) => String(e))`);
  await page.eval(`(() => {
    let since = 0;
    window.__load = [
      setInterval(() => invokeXhr("screen_frame", { id: 1, since }).then((b) => {
        if (b.byteLength > 4) since = new DataView(b).getUint32(0, true);
      }, () => {}), 1000 / 30),
      setInterval(() => invokeXhr("bench_bytes", { size: 76800 }).catch(() => {}), 20),
    ];
    return true;
  })()`);
  console.log(`\nunder load (capture ${started}; 1080p30 frames polled at 30 fps, 76.8 KB at 50 Hz), load average ${load}`);
  console.log("case".padEnd(52) + "median".padStart(8) + "p95".padStart(8) + "p99".padStart(8));
  for (const [name, call] of [
    ["channel: small JSON (bench_echo {value: 42})", `invokeChannel("bench_echo", { value: 42 })`],
    ["http: 300 KB byte answer (bench_bytes 307200)", `invokeXhr("bench_bytes", { size: 307200 })`],
  ] as const) {
    const r = await page.eval<{ median: number; p95: number; p99: number }>(`(async () => {
      for (let i = 0; i < 50; i++) await ${call};
      const t = [];
      for (let i = 0; i < ${N}; i++) { const s = performance.now(); await ${call}; t.push(performance.now() - s); }
      t.sort((a, b) => a - b);
      return { median: t[Math.floor(t.length / 2)], p95: t[Math.floor(t.length * 0.95)], p99: t[Math.floor(t.length * 0.99)] };
    })()`);
    console.log(name.padEnd(52) + r.median.toFixed(3).padStart(8) + r.p95.toFixed(3).padStart(8) + r.p99.toFixed(3).padStart(8));
  }
  await page.eval(`(window.__load.forEach(clearInterval), invokeXhr("stop_screen", { id: 1 }).then(() => true, () => true))`);
  page.close();
} finally {
  await host.stop();
}
