// History benchmark (not a test): prints figures and never fails on timing. Run it with
//   KELVRA_BENCH=1 npx playwright test tests/chat/historyBench.spec.ts
// from e2e/web. Figures are recorded in ui/BENCHMARKS.md. With KELVRA_PROFILE=1 the UI is built without
// minifying and the paging runs under Chromium's sampling profiler; the functions with the most time
// of their own are printed.
// It measures the production build (the development build tags every reactive proxy and costs several
// times more), so it reads only the page: the list's data-loaded count and its "load more" hint.
// Two ways of going up through a channel of 10 000 messages, each in its own test:
// - "paged to the top": every round jumps straight to the top of what is loaded and waits there for the
//   next page; "answer → page drawn" runs from the last byte of a page's answer to the end of the first
//   frame after which the list's scroll position and drawn rows stay as they are.
// - "read upwards": a reader scrolls up one view height at a time, each step as soon as the view has
//   settled; a step runs from the scroll to that frame, and includes any page that goes in meanwhile or
//   that the reader has to wait for at the top.
import type { Page } from "@playwright/test";
import { test, expect, type Member } from "../../fixtures";
import type { ServerApi } from "../../fixtures/serverApi";

test.skip(!process.env.KELVRA_BENCH, "benchmarks run only with KELVRA_BENCH=1");
test.setTimeout(15 * 60_000);
test.use({ builtUi: true });

const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);

async function channel(api: ServerApi, token: string, name: string): Promise<string> {
  const r = await api.call<{ id: string }>("POST", "/api/channels", { name }, token);
  expect(r.status).toBe(200);
  return r.body.id;
}

async function open(openApp: (o?: { newContext?: boolean }) => Promise<Page>, signIn: (p: Page, m: Member) => Promise<void>, m: Member) {
  const page = await openApp();
  await signIn(page, m);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");
  return page;
}

interface ProfileNode {
  id: number;
  callFrame: { functionName: string; url: string; lineNumber: number };
}

/** The functions with the most sampled time of their own, as text lines. */
function topSelfTime(profile: { nodes: ProfileNode[]; samples?: number[]; timeDeltas?: number[] }, n: number): string {
  const byNode = new Map(profile.nodes.map((node) => [node.id, node]));
  const self = new Map<string, number>();
  const samples = profile.samples ?? [];
  const deltas = profile.timeDeltas ?? [];
  for (let i = 0; i < samples.length; i++) {
    const f = byNode.get(samples[i])!.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop() ?? ""}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (deltas[i] ?? 0) / 1000);
  }
  const total = [...self.values()].reduce((a, b) => a + b, 0);
  return [...self.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([k, ms]) => `${ms.toFixed(0).padStart(7)} ms ${((ms / total) * 100).toFixed(1).padStart(5)} %  ${k}`)
    .join("\n");
}

function pct(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}


const TOTAL = 10_000;

/** A channel of TOTAL messages opened by a new member, and the page's performance counters. */
async function openLongChannel(fx: { serverApi: ServerApi; adminToken: string; newUser: (p?: string) => Promise<Member>; openApp: (o?: { newContext?: boolean }) => Promise<Page>; signIn: (p: Page, m: Member) => Promise<void> }) {
  const { serverApi, adminToken } = fx;
  const name = `bench-10k-${Date.now() % 100000}`;
  const cid = await channel(serverApi, adminToken, name);
  const seedStart = Date.now();
  for (let i = 0; i < TOTAL; i += 50) {
    await Promise.all(
      Array.from({ length: 50 }, (_, k) =>
        serverApi.call("POST", `/api/channels/${cid}/messages`, { body: `сообщение ${i + k} — немного текста, чтобы строка была похожа на настоящую` }, adminToken),
      ),
    );
  }
  console.log(`seeded ${TOTAL} messages in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`);
  const page = await open(fx.openApp, fx.signIn, await fx.newUser("pager"));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map((m: { name: string; value: number }) => [m.name, m.value])) as Record<string, number>;
  };
  await cdp.send("HeapProfiler.collectGarbage");
  const m0 = await metrics();
  const t0 = Date.now();
  await row(page, name).click();
  await expect(page.getByText(`сообщение ${TOTAL - 1} —`)).toBeVisible();
  const openMs = Date.now() - t0;
  const profiling = !!process.env.KELVRA_PROFILE;
  if (profiling) {
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
    await cdp.send("Profiler.start");
  }
  /** Stops the profiler, checks everything is loaded and prints the counters of the whole run. */
  const finish = async (pages: number): Promise<string> => {
    if (profiling) {
      const { profile } = await cdp.send("Profiler.stop");
      console.log(topSelfTime(profile, 25));
    }
    const loaded = Number(await page.getByTestId("message-list").getAttribute("data-loaded"));
    expect(loaded).toBe(TOTAL);
    // The last page may have come while the view was still on its way up.
    await page.getByTestId("message-list").evaluate((el) => (el.scrollTop = 0));
    await expect(page.getByText("сообщение 0 —")).toBeVisible();
    const drawnRows = await page.locator("[data-message-id]").count();
    const m1 = await metrics();
    await cdp.send("HeapProfiler.collectGarbage");
    const m2 = await metrics();
    return (
      `layouts ${((m1.LayoutCount - m0.LayoutCount) / pages).toFixed(1)} and style recalcs ${((m1.RecalcStyleCount - m0.RecalcStyleCount) / pages).toFixed(1)} a page; ` +
      `script ${(m1.ScriptDuration - m0.ScriptDuration).toFixed(2)} s, layout ${(m1.LayoutDuration - m0.LayoutDuration).toFixed(2)} s, ` +
      `style ${(m1.RecalcStyleDuration - m0.RecalcStyleDuration).toFixed(2)} s; ` +
      `JS heap ${(m0.JSHeapUsedSize / 1048576).toFixed(1)} → ${(m2.JSHeapUsedSize / 1048576).toFixed(1)} MiB after GC; DOM nodes ${m2.Nodes}; message rows drawn ${drawnRows}`
    );
  };
  return { page, openMs, finish };
}

const figures = (sorted: number[]) =>
  sorted.length ? `p50 ${pct(sorted, 50).toFixed(0)}, p95 ${pct(sorted, 95).toFixed(0)}, p99 ${pct(sorted, 99).toFixed(0)}, max ${sorted[sorted.length - 1].toFixed(0)} ms` : "none";
const sorted = (xs: number[]) => [...xs].sort((x, y) => x - y);

test("a channel of 10 000 messages opened and paged to the top", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page, openMs, finish } = await openLongChannel({ serverApi, adminToken, newUser, openApp, signIn });
  // Page to the top inside the page: scroll to the top, wait for the page to land and settle.
  //
  // "A history page goes in" is timed from the page's arrival (the last byte of the server's answer,
  // from resource timing) to the end of the first frame after which neither the list's scroll position
  // nor its drawn rows change any more: the rows are in, laid out and measured, and the view is back on
  // the message it showed. A frame ends when a task queued from its animation-frame callback runs (after
  // that frame's style, layout, size observers and paint).
  const t1 = Date.now();
  const { times: perPage, client: clientMs, server: serverMs, frames, chained, longTasks } = await page.evaluate(async () => {
    performance.setResourceTimingBufferSize(5000);
    const list = document.querySelector("[data-testid=message-list]") as HTMLElement;
    const loaded = () => Number(list.dataset.loaded);
    const hasMore = () => list.querySelector("[data-more]") !== null;
    const frameEnd = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
    const state = () => {
      const rows = list.querySelectorAll("[data-message-id]");
      return `${list.scrollTop}|${rows.length}|${rows[0]?.getAttribute("data-message-id")}|${list.scrollHeight}`;
    };
    const long: PerformanceEntry[] = [];
    const lt = new PerformanceObserver((l) => long.push(...l.getEntries()));
    lt.observe({ type: "longtask" });
    const times: number[] = [];
    const drawnAt: number[] = [];
    const landedAt: number[] = [];
    const frames: number[] = [];
    let chained = 0;
    while (hasMore()) {
      const n = loaded();
      const t0 = performance.now();
      const landed = new Promise<number>((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no page came after ${n} messages`)), 30_000);
        const mo = new MutationObserver(() => {
          if (loaded() === n && hasMore()) return;
          mo.disconnect();
          clearTimeout(timer);
          resolve(performance.now());
        });
        mo.observe(list, { attributes: true, attributeFilter: ["data-loaded"], childList: true, subtree: true });
      });
      // Already at the top, setting it sends no scroll event: the list is told as if the user scrolled.
      if (list.scrollTop === 0) list.dispatchEvent(new Event("scroll"));
      else list.scrollTop = 0;
      landedAt.push(await landed);
      const got = loaded();
      // Frames until one leaves everything as it was: the page's work ended with the frame before it.
      // (The state is read only after a frame has been drawn, where reading it forces no layout.)
      let end = await frameEnd();
      let before = state();
      let count = 1;
      for (; count < 20; count++) {
        const next = await frameEnd();
        const now = state();
        if (now === before) break;
        before = now;
        end = next;
      }
      // The list may have asked for the next page itself while settling (it ended near the top).
      if (loaded() !== got) chained++;
      frames.push(count);
      times.push(end - t0);
      drawnAt.push(end);
    }
    lt.disconnect();
    const answers = performance
      .getEntriesByType("resource")
      .filter((e) => e.name.includes("/messages?limit=50&before="))
      .map((e) => e as PerformanceResourceTiming);
    // Each page's answer: the last one that had ended when the page went in.
    const answerOf = (t: number) => answers.filter((a) => a.responseEnd <= t).at(-1)!;
    const client = landedAt.map((t, i) => drawnAt[i] - answerOf(t).responseEnd);
    const server = landedAt.map((t) => answerOf(t).responseEnd - answerOf(t).startTime);
    return { times, client, server, frames, chained, longTasks: long.map((e) => e.duration) };
  });
  const pagingMs = Date.now() - t1;
  const pages = perPage.length;
  const totals = await finish(pages);
  const sortedFrames = sorted(frames);
  const sortedPages = sorted(perPage);
  console.log(
    `10 000 messages paged to the top: open ${openMs} ms; ${pages} rounds to the top in ${(pagingMs / 1000).toFixed(1)} s ` +
      `(a round: p50 ${pct(sortedPages, 50).toFixed(0)} ms, p99 ${pct(sortedPages, 99).toFixed(0)} ms, first ${perPage[0].toFixed(0)} ms, last ${perPage[pages - 1].toFixed(0)} ms; ` +
      `of which the server's answer p50 ${pct(sorted(serverMs), 50).toFixed(0)} ms, p99 ${pct(sorted(serverMs), 99).toFixed(0)} ms, ` +
      `and answer → page drawn ${figures(sorted(clientMs))}; ` +
      `frames until settled p50 ${pct(sortedFrames, 50)}, max ${sortedFrames[sortedFrames.length - 1]}; pages the list asked for while settling ${chained}); ` +
      `long tasks ${longTasks.length} (longest ${Math.max(0, ...longTasks).toFixed(0)} ms); ${totals}`,
  );
});

test("a channel of 10 000 messages read upwards a view at a time", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const { page, openMs, finish } = await openLongChannel({ serverApi, adminToken, newUser, openApp, signIn });
  // A reader going up as fast as the list lets them: scroll up by one view height, wait for the frame
  // after which the view stays as it is, scroll again. A step that reaches the top while older history
  // exists waits there for the page, as the reader would. Each step is timed from the scroll to the end
  // of that frame; a page that goes in during a step is part of it.
  const t1 = Date.now();
  const r = await page.evaluate(async () => {
    performance.setResourceTimingBufferSize(5000);
    const list = document.querySelector("[data-testid=message-list]") as HTMLElement;
    const loaded = () => Number(list.dataset.loaded);
    const hasMore = () => list.querySelector("[data-more]") !== null;
    const frameEnd = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
    const state = () => {
      const rows = list.querySelectorAll("[data-message-id]");
      return `${list.scrollTop}|${rows.length}|${rows[0]?.getAttribute("data-message-id")}|${list.scrollHeight}`;
    };
    const long: PerformanceEntry[] = [];
    const lt = new PerformanceObserver((l) => long.push(...l.getEntries()));
    lt.observe({ type: "longtask" });
    const steps: { ms: number; start: number; end: number; paged: boolean; waited: boolean; frames: number }[] = [];
    const step = list.clientHeight;
    while (hasMore() || list.scrollTop > 0) {
      if (steps.length > 5000) throw new Error("the reader never reached the top");
      const n = loaded();
      let markLanded: () => void = () => {};
      const landed = new Promise<void>((resolve) => (markLanded = resolve));
      const mo = new MutationObserver(() => {
        if (loaded() !== n || !hasMore()) markLanded();
      });
      mo.observe(list, { attributes: true, attributeFilter: ["data-loaded"], childList: true, subtree: true });
      const t0 = performance.now();
      const target = Math.max(0, list.scrollTop - step);
      // Already at the top, setting it sends no scroll event: the list is told as if the user scrolled.
      if (list.scrollTop === 0) list.dispatchEvent(new Event("scroll"));
      else list.scrollTop = target;
      // At the top with older history still to come, the reader waits for it.
      const waited = target === 0 && hasMore() && loaded() === n;
      if (waited) {
        const timer = setTimeout(() => markLanded(), 30_000);
        await landed;
        clearTimeout(timer);
        if (loaded() === n && hasMore()) throw new Error(`no page came after ${n} messages`);
      }
      let end = await frameEnd();
      let before = state();
      let frames = 1;
      for (; frames < 20; frames++) {
        const next = await frameEnd();
        const now = state();
        if (now === before) break;
        before = now;
        end = next;
      }
      mo.disconnect();
      steps.push({ ms: end - t0, start: t0, end, paged: loaded() !== n, waited, frames });
    }
    lt.disconnect();
    const answers = performance
      .getEntriesByType("resource")
      .filter((e) => e.name.includes("/messages?limit=50&before="))
      .map((e) => e as PerformanceResourceTiming);
    // Each answer went in during the first step that ended after it: to that step's settled frame.
    const client = answers.map((a) => steps.find((s) => s.end >= a.responseEnd)!.end - a.responseEnd);
    const server = answers.map((a) => a.responseEnd - a.startTime);
    return { steps, step, client, server, longTasks: long.map((e) => e.duration) };
  });
  const readingMs = Date.now() - t1;
  const all = r.steps.map((s) => s.ms);
  const paged = r.steps.filter((s) => s.paged && !s.waited).map((s) => s.ms);
  const waited = r.steps.filter((s) => s.waited).map((s) => s.ms);
  const frames = sorted(r.steps.map((s) => s.frames));
  const totals = await finish(r.client.length);
  console.log(
    `10 000 messages read upwards: open ${openMs} ms; ${all.length} steps of ${r.step} px in ${(readingMs / 1000).toFixed(1)} s, ${r.client.length} pages; ` +
      `a step: ${figures(sorted(all))}; steps with a page going in: ${paged.length}, ${figures(sorted(paged))}; ` +
      `steps that reached the top and waited for a page: ${waited.length}, ${figures(sorted(waited))}; ` +
      `frames until settled p50 ${pct(frames, 50)}, p95 ${pct(frames, 95)}, max ${frames[frames.length - 1]}; ` +
      `server's answer p50 ${pct(sorted(r.server), 50).toFixed(0)} ms, p99 ${pct(sorted(r.server), 99).toFixed(0)} ms; answer → view settled ${figures(sorted(r.client))}; ` +
      `long tasks ${r.longTasks.length} (longest ${Math.max(0, ...r.longTasks).toFixed(0)} ms); ${totals}`,
  );
});
