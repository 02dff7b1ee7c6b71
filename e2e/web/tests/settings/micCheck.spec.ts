// The voice tab's own microphone check with Chromium's fake microphone playing a steady tone (the fake
// device's own sound is silence in newer Chromium builds).
import { test, expect, newAppContext } from "../../fixtures";
import { launchWithMicrophone, toneWav } from "../../fixtures/voiceStack";

test("the voice tab runs its own microphone check and stops it when the tab changes", async ({ signIn, newUser, stack }) => {
  const browser = await launchWithMicrophone(toneWav(440));
  try {
    const context = await newAppContext(browser, stack.server.url);
    // Keep every captured track so the test can see whether the check released the microphone.
    await context.addInitScript(() => {
      const tracks: MediaStreamTrack[] = [];
      (window as unknown as { __micTracks: MediaStreamTrack[] }).__micTracks = tracks;
      const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (constraints) => {
        const stream = await original(constraints);
        tracks.push(...stream.getAudioTracks());
        return stream;
      };
    });
    const member = await newUser("mic");
    const page = await context.newPage();
    await page.goto(stack.ui.url);
    await signIn(page, member);
    const live = () => page.evaluate(() => (window as unknown as { __micTracks: MediaStreamTrack[] }).__micTracks.filter((t) => t.readyState === "live").length);

    await page.getByRole("button", { name: "Настройки звука" }).click();
    const voice = page.getByTestId("voice-tab");
    await expect(voice.getByRole("heading", { name: "Проверка микрофона" })).toBeVisible();
    const meter = voice.getByTestId("level-meter");
    await expect.poll(async () => Number(await meter.getAttribute("aria-valuenow")), { timeout: 15_000 }).toBeGreaterThan(-80);
    await expect.poll(live).toBeGreaterThan(0);

    await voice.getByRole("button", { name: "Проверить микрофон" }).click();
    await expect(voice.getByRole("button", { name: "Остановить проверку" })).toBeVisible();
    const monitor = voice.getByRole("switch", { name: "Слышать себя" });
    await expect(monitor).toHaveAttribute("aria-checked", "false");
    await monitor.click();
    await expect(monitor).toHaveAttribute("aria-checked", "true");
    await voice.getByRole("button", { name: "Остановить проверку" }).click();
    await expect(voice.getByRole("button", { name: "Проверить микрофон" })).toBeVisible();

    await page.getByTestId("settings-window").getByRole("button", { name: "Видео" }).click();
    await expect.poll(live).toBe(0);
  } finally {
    await browser.close();
  }
});
