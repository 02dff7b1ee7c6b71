// The page's one attachment URL cache, backed by the server and the browser's object URLs.
import { downloadAttachment } from "./attachmentApi";
import { AttachmentCacheCore } from "./attachmentCacheCore";

export const attachmentCache = new AttachmentCacheCore({
  download: downloadAttachment,
  createUrl: (blob) => URL.createObjectURL(blob),
  revokeUrl: (url) => URL.revokeObjectURL(url),
});
