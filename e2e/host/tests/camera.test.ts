// The camera button of the real host on a machine without a camera: the engine is started without
// its fake capture devices, so it finds no video input (the host still has a microphone). Switching
// the camera on must fail at once with the camera's error, leave the call as it was, and leave the
// button ready for the next try.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { Host, type Page, waitFor } from "../lib/host.ts";
import { publishedTrackNames, toastTexts } from "../lib/share.ts";
import { pointAtServer, signInHost } from "../lib/signIn.ts";
import {
  FileMicrophone,
  joinVoiceInHost,
  seedCommunity,
  startVoiceStack,
  TONE_SETTINGS,
  toneWav,
  type Member,
  type VoiceStack,
} from "../lib/voice.ts";

const CHANNEL = "камера";
const CAMERA_FAILED = "Не удалось включить камеру";
const CAMERA_ON_BUTTON = 'button[aria-label="Включить камеру"]';

let stack: VoiceStack;
let mic: FileMicrophone;
let host: Host | undefined;
let page: Page;
let member: Member;

before(async () => {
  mic = new FileMicrophone();
  mic.play(toneWav(440));
  stack = await startVoiceStack();
  [member] = (await seedCommunity(stack.url, CHANNEL, ["hostuser"])) as [Member];
  // No fake devices, whatever the surrounding environment asks of the engine.
  host = new Host([], { env: { QTWEBENGINE_CHROMIUM_FLAGS: "" } });
  page = await pointAtServer(host, stack.url, TONE_SETTINGS);
  await signInHost(page, member.username, member.password);
  await joinVoiceInHost(page, CHANNEL);
});

after(async () => {
  await host?.stop();
  mic?.dispose();
  await stack?.stop();
});

/** Presses the button with real mouse input at its centre. */
async function press(selector: string): Promise<void> {
  const at = await page.eval<{ x: number; y: number }>(`(() => {
    const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  })()`);
  for (const type of ["mousePressed", "mouseReleased"]) {
    await page.send("Input.dispatchMouseEvent", { type, x: at.x, y: at.y, button: "left", clickCount: 1 });
  }
}

const cameraErrorsShown = async () => (await toastTexts(page)).filter((t) => t === CAMERA_FAILED).length;

test("without a camera, switching it on fails at once with the camera error; the call goes on and the button works again", async () => {
  const kinds = await page.eval<string[]>(`navigator.mediaDevices.enumerateDevices().then((d) => d.map((x) => x.kind))`);
  assert.ok(!kinds.includes("videoinput"), `this machine has a camera: ${kinds.join(", ")}`);
  assert.ok(kinds.includes("audioinput"), `the host sees no microphone: ${kinds.join(", ")}`);

  await press(CAMERA_ON_BUTTON);
  // Error toasts stay 7 s: the wait ends well before the first one could go away unseen.
  await waitFor("the camera error", async () => (await cameraErrorsShown()) === 1, 5_000).catch(async (e: unknown) => {
    throw new Error(`${String(e)}; toasts: ${(await toastTexts(page)).join(" | ")}`);
  });

  // Still off, still in the call, nothing published but the microphone, no local camera tile.
  const state = await page.eval<{ ready: boolean; tile: boolean; status: string }>(`(() => {
    const b = document.querySelector(${JSON.stringify(CAMERA_ON_BUTTON)});
    return {
      ready: !!b && !b.disabled,
      tile: !!document.querySelector('[data-stream-tile$=":camera"]'),
      status: document.querySelector('[data-testid="voice-status"]')?.textContent ?? "",
    };
  })()`);
  assert.deepEqual(state, { ready: true, tile: false, status: "Голос подключён" });
  assert.deepEqual(await publishedTrackNames(stack, member.id), ["microphone"]);

  // The button answers again: a second press fails the same way (the first toast is still showing).
  await press(CAMERA_ON_BUTTON);
  await waitFor("the camera error of the second press", async () => (await cameraErrorsShown()) === 2, 5_000).catch(async (e: unknown) => {
    throw new Error(`${String(e)}; toasts: ${(await toastTexts(page)).join(" | ")}`);
  });
  assert.ok(await page.eval<boolean>(`!!document.querySelector(${JSON.stringify(CAMERA_ON_BUTTON)})`));
});
