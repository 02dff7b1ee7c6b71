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
  page.close();
} finally {
  await host.stop();
}
