// The page's one upload queue and its one queue of text messages, sending through chatStore.
import { chatStore } from "./chatStore.svelte";
import { newUuid } from "./ids";
import { ui } from "../community/uiServices";
import { TextOutbox } from "./textOutbox.svelte";
import { UploadQueue } from "./uploads.svelte";

export const uploads = new UploadQueue({
  upload: (it) =>
    chatStore.sendAttachment(it.channelId, it.kind, it.file, {
      caption: it.caption,
      durationMs: it.durationMs,
      attachmentId: it.attachmentId,
      bars: it.bars,
    }),
  error: (text) => ui.error(text),
  info: (text) => ui.info(text),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  newId: newUuid,
  createUrl: (blob) => URL.createObjectURL(blob),
  revokeUrl: (url) => URL.revokeObjectURL(url),
});

export const outbox = new TextOutbox({
  post: (channelId, text, key) => chatStore.send(channelId, text, key),
  wait: (ms, resumed) => new Promise<void>((resolve) => {
    const timer = setTimeout(resolve, ms);
    void resumed.then(() => {
      clearTimeout(timer);
      resolve();
    });
  }),
  newId: newUuid,
  error: (text) => ui.error(text),
});
