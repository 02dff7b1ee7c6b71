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
