// Signing in inside the host's page: the page pointed at a community server (and given local
// settings), then the sign-in card filled in with trusted input events.
import { type Page, waitFor } from "./host.ts";

/** Reloads the main page with the server address override and, when given, the local settings. */
export async function pointAtServer(host: { page(): Promise<Page> }, url: string, settings?: Record<string, unknown>): Promise<Page> {
  const page = await host.page();
  const settingsText = settings ? JSON.stringify(JSON.stringify(settings)) : "null";
  await page.eval(`(() => {
    localStorage.setItem("kelvra.apiUrl", ${JSON.stringify(url)});
    const s = ${settingsText};
    if (s) localStorage.setItem("kelvra.settings.v1", s);
    window.__kelvraStale = true;
    location.reload();
  })()`);
  page.close();
  // Until the reload replaces the document, the old one answers too.
  const fresh = await host.page();
  await waitFor("the reloaded page", () => fresh.eval<boolean>("!window.__kelvraStale && !!window.__KELVRA_BRIDGE__"));
  return fresh;
}

async function typeInto(page: Page, selector: string, text: string): Promise<void> {
  await page.eval(`(() => { const el = document.querySelector(${JSON.stringify(selector)}); el.focus(); el.select(); })()`);
  await page.send("Input.insertText", { text });
}

export async function signInHost(page: Page, username: string, password: string): Promise<void> {
  await waitFor("the sign-in card", () => page.eval<boolean>(`!!document.querySelector('[data-testid="sign-in"] input[name="username"]')`), 30_000);
  await typeInto(page, '[data-testid="sign-in"] input[name="username"]', username);
  await typeInto(page, '[data-testid="sign-in"] input[name="password"]', password);
  await page.eval(`document.querySelector('[data-testid="sign-in"] button[type="submit"]').click()`);
  await waitFor("the main layout", () => page.eval<boolean>(`!!document.querySelector('[data-testid="main-layout"]')`), 30_000);
}
