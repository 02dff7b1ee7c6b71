// Chat benchmarks (not tests): they print figures and never fail on timing. Run them with
//   KELVRA_BENCH=1 npx playwright test tests/chat/bench.spec.ts
// from e2e/web. Figures are recorded in ui/BENCHMARKS.md.
import type { Page } from "@playwright/test";
import { test, expect, type Member } from "../../fixtures";
import type { ServerApi } from "../../fixtures/serverApi";
import { png } from "../../fixtures/pictures";

test.skip(!process.env.KELVRA_BENCH, "benchmarks run only with KELVRA_BENCH=1");
test.setTimeout(15 * 60_000);

const row = (page: Page, name: string) => page.locator(`[data-channel="${name}"] button.row`);

async function channel(api: ServerApi, token: string, name: string): Promise<string> {
  const r = await api.call<{ id: string }>("POST", "/api/channels", { name }, token);
  expect(r.status).toBe(200);
  return r.body.id;
}

async function open(openApp: (o?: { newContext?: boolean }) => Promise<Page>, signIn: (p: Page, m: Member) => Promise<void>, m: Member, newContext = false) {
  const page = await openApp({ newContext });
  await signIn(page, m);
  await expect(page.getByTestId("realtime-dot")).toHaveAttribute("title", "На связи");
  return page;
}

function pct(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

test("send → paint on the other member's screen", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = `bench-send-${Date.now() % 100000}`;
  const cid = await channel(serverApi, adminToken, name);
  const a = await open(openApp, signIn, await newUser("snd"));
  const b = await open(openApp, signIn, await newUser("rcv"), true);
  for (const p of [a, b]) await row(p, name).click();
  // The receiver stamps the end of the frame in which the message's text entered the list.
  await b.evaluate(() => {
    const w = window as unknown as { painted: Record<string, number> };
    w.painted = {};
    const list = document.querySelector("[data-testid=message-list]")!;
    new MutationObserver(() => {
      for (const el of list.querySelectorAll(".text")) {
        const t = el.textContent ?? "";
        if (t.startsWith("bench-") && !(t in w.painted)) {
          w.painted[t] = -1;
          // rAF runs just before the frame is drawn; the task queued from it runs right after.
          requestAnimationFrame(() => setTimeout(() => (w.painted[t] = performance.timeOrigin + performance.now()), 0));
        }
      }
    }).observe(list, { childList: true, subtree: true });
  });
  const samples: number[] = [];
  for (let i = 0; i < 200; i++) {
    const text = `bench-${i}`;
    const sentAt = await a.evaluate(
      async ([cid, text]) => {
        const { chatStore } = await import("/chat/chatStore.svelte.ts");
        const t0 = performance.timeOrigin + performance.now();
        void chatStore.send(cid, text);
        return t0;
      },
      [cid, text] as const,
    );
    await expect.poll(() => b.evaluate((t) => (window as unknown as { painted: Record<string, number> }).painted[t] ?? -1, text)).toBeGreaterThan(0);
    const paintedAt = await b.evaluate((t) => (window as unknown as { painted: Record<string, number> }).painted[t], text);
    samples.push(paintedAt - sentAt);
  }
  samples.sort((x, y) => x - y);
  console.log(`send→paint over ${samples.length} messages: p50 ${pct(samples, 50).toFixed(1)} ms, p99 ${pct(samples, 99).toFixed(1)} ms, max ${samples[samples.length - 1].toFixed(1)} ms`);
});

test("a channel of 10 000 messages opened and paged to the top", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = `bench-10k-${Date.now() % 100000}`;
  const cid = await channel(serverApi, adminToken, name);
  const seedStart = Date.now();
  const total = 10_000;
  for (let i = 0; i < total; i += 50) {
    await Promise.all(
      Array.from({ length: 50 }, (_, k) =>
        serverApi.call("POST", `/api/channels/${cid}/messages`, { body: `сообщение ${i + k} — немного текста, чтобы строка была похожа на настоящую` }, adminToken),
      ),
    );
  }
  console.log(`seeded ${total} messages in ${((Date.now() - seedStart) / 1000).toFixed(1)} s`);
  const page = await open(openApp, signIn, await newUser("pager"));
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
  await expect(page.getByText(`сообщение ${total - 1} —`)).toBeVisible();
  const openMs = Date.now() - t0;
  // Page to the top inside the page: scroll to the top, wait for the page to land and be drawn.
  const t1 = Date.now();
  const perPage = await page.evaluate(async () => {
    const { chatStore } = await import("/chat/chatStore.svelte.ts");
    const list = document.querySelector("[data-testid=message-list]") as HTMLElement;
    const id = chatStore.currentId!;
    const times: number[] = [];
    while (chatStore.hasMore[id]) {
      const n = chatStore.messages[id].length;
      const t0 = performance.now();
      list.scrollTop = 0;
      while (chatStore.messages[id].length === n && chatStore.hasMore[id]) await new Promise((r) => setTimeout(r, 2));
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      times.push(performance.now() - t0);
    }
    return times;
  });
  const pagingMs = Date.now() - t1;
  const pages = perPage.length;
  const sortedPages = [...perPage].sort((x, y) => x - y);
  const loaded = await page.evaluate(async () => {
    const { chatStore } = await import("/chat/chatStore.svelte.ts");
    return chatStore.messages[chatStore.currentId!].length;
  });
  expect(loaded).toBe(total);
  await expect(page.getByText("сообщение 0 —")).toBeVisible();
  const drawnRows = await page.locator("[data-message-id]").count();
  const m1 = await metrics();
  await cdp.send("HeapProfiler.collectGarbage");
  const m2 = await metrics();
  console.log(
    `10 000 messages: open ${openMs} ms; ${pages} pages to the top in ${(pagingMs / 1000).toFixed(1)} s ` +
      `(a page: p50 ${pct(sortedPages, 50).toFixed(0)} ms, p99 ${pct(sortedPages, 99).toFixed(0)} ms, first ${perPage[0].toFixed(0)} ms, last ${perPage[pages - 1].toFixed(0)} ms); script ${(m1.ScriptDuration - m0.ScriptDuration).toFixed(2)} s, ` +
      `layout ${(m1.LayoutDuration - m0.LayoutDuration).toFixed(2)} s, style ${(m1.RecalcStyleDuration - m0.RecalcStyleDuration).toFixed(2)} s; ` +
      `JS heap ${(m0.JSHeapUsedSize / 1048576).toFixed(1)} → ${(m2.JSHeapUsedSize / 1048576).toFixed(1)} MiB after GC; DOM nodes ${m2.Nodes}; message rows drawn ${drawnRows}`,
  );
});


test("object URLs held while scrolling an image-heavy channel", async ({ serverApi, adminToken, newUser, openApp, signIn }) => {
  const name = `bench-img-${Date.now() % 100000}`;
  const cid = await channel(serverApi, adminToken, name);
  const pictures = 150;
  for (let i = 0; i < pictures; i++) {
    const res = await fetch(`${serverApi.base}/api/channels/${cid}/attachments?kind=image`, {
      method: "POST",
      headers: { Authorization: `Bearer ${adminToken}`, "Content-Type": "image/png" },
      body: png(400, 300, (i * 37) % 256),
    });
    if (res.status === 429) {
      await new Promise((r) => setTimeout(r, Number(res.headers.get("retry-after") ?? 1) * 1000));
      i--;
      continue;
    }
    expect(res.status).toBe(200);
  }
  const page = await openApp();
  // Count object URLs alive at any moment across the whole page.
  await page.addInitScript(() => {
    const w = window as unknown as { liveUrls: Set<string>; maxUrls: number };
    w.liveUrls = new Set();
    w.maxUrls = 0;
    const create = URL.createObjectURL.bind(URL);
    const revoke = URL.revokeObjectURL.bind(URL);
    URL.createObjectURL = (o: Blob | MediaSource) => {
      const u = create(o);
      w.liveUrls.add(u);
      w.maxUrls = Math.max(w.maxUrls, w.liveUrls.size);
      return u;
    };
    URL.revokeObjectURL = (u: string) => {
      w.liveUrls.delete(u);
      revoke(u);
    };
  });
  await page.reload();
  await signIn(page, await newUser("scroller"));
  await row(page, name).click();
  const list = page.getByTestId("message-list");
  // Page everything in, then scroll from top to bottom a screen at a time.
  for (;;) {
    if (!(await page.getByText("Прокрутите вверх, чтобы загрузить ещё").count())) break;
    await list.evaluate((el) => (el.scrollTop = 0));
    await page.waitForTimeout(300);
  }
  await expect(page.locator("[data-attachment]")).toHaveCount(pictures);
  const stats: { live: number; cached: number; pinned: number }[] = [];
  const height = await list.evaluate((el) => el.scrollHeight);
  for (let y = 0; y <= height; y += 400) {
    await list.evaluate((el, top) => (el.scrollTop = top), y);
    await page.waitForTimeout(150);
    stats.push(
      await page.evaluate(async () => {
        const { attachmentCache } = await import("/chat/attachmentCache.ts");
        const w = window as unknown as { liveUrls: Set<string> };
        const pinned = document.querySelectorAll("[data-attachment] img").length;
        return { live: w.liveUrls.size, cached: attachmentCache.size, pinned };
      }),
    );
  }
  const maxUrls = await page.evaluate(() => (window as unknown as { maxUrls: number }).maxUrls);
  const maxCached = Math.max(...stats.map((s) => s.cached));
  const maxOnScreen = Math.max(...stats.map((s) => s.pinned));
  console.log(
    `${pictures} pictures scrolled in ${stats.length} steps: cache held at most ${maxCached} URLs ` +
      `(tiles near the view at most ${maxOnScreen}); page-wide live object URLs at most ${maxUrls}`,
  );
});
