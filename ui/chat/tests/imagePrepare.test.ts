import { describe, expect, test } from "vitest";
import { preparePicture, reencodeSteps, type DecodedPicture, type PrepareDeps } from "../imagePrepare";

const MiB = 1024 * 1024;
const PNG_HEAD = [0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10];

/** A file of `size` bytes that starts with the given bytes (sparse: one small part repeated). */
function file(size: number, type: string, name = "photo.png", headBytes = PNG_HEAD): File {
  const head = new Uint8Array(headBytes);
  const rest = new Uint8Array(Math.max(0, size - head.length));
  return new File([head, rest], name, { type });
}

/** A decoder whose JPEG size is proportional to pixels × quality, so the loop's steps matter. */
function fakeCodec(width: number, height: number, bytesPerPixelAtQ1: number, log: string[] = []): PrepareDeps & { released: () => boolean } {
  let released = false;
  return {
    released: () => released,
    decode: async (): Promise<DecodedPicture> => ({
      width,
      height,
      encodeJpeg: async (w, h, q) => {
        log.push(`${w}x${h}@${q.toFixed(2)}`);
        // Never allocate more than just over the limit: only "fits or not" matters.
        const size = Math.min(Math.round(w * h * q * bytesPerPixelAtQ1), 8 * MiB + 1);
        return new Blob([new Uint8Array(size)], { type: "image/jpeg" });
      },
      release: () => {
        released = true;
      },
    }),
  };
}

describe("preparing a picture", () => {
  test("a pasted screenshot without a name is Снимок.png and goes unchanged", async () => {
    const f = file(1000, "image/png", "");
    const out = await preparePicture(f, fakeCodec(1, 1, 1));
    expect(out).toMatchObject({ name: "Снимок.png", type: "image/png" });
    expect(out.file).toBe(f);
  });

  test("a file that starts like a PNG but does not decode is refused and released", async () => {
    await expect(preparePicture(file(1000, "image/png"), { decode: () => Promise.reject(new Error("x")) })).rejects.toThrow(
      "Не удалось прочитать изображение",
    );
    const codec = fakeCodec(0, 0, 1);
    await expect(preparePicture(file(1000, "image/png"), codec)).rejects.toThrow("Не удалось прочитать изображение");
    expect(codec.released()).toBe(true);
  });

  test("a JPEG named and labelled as PNG is sent as the JPEG it is", async () => {
    const out = await preparePicture(file(1000, "image/png", "shot.png", [0xff, 0xd8, 0xff, 0xe0]), fakeCodec(1, 1, 1));
    expect(out).toMatchObject({ name: "shot.jpg", type: "image/jpeg" });
    expect(out.file.type).toBe("image/jpeg");
  });

  test("a PNG labelled octet-stream is recognised and re-labelled", async () => {
    const out = await preparePicture(file(1000, "application/octet-stream", "x.bin"), fakeCodec(1, 1, 1));
    expect(out.name).toBe("x.png");
    expect(out.file.type).toBe("image/png");
  });

  test.each([
    { name: "empty file", f: () => file(0, "image/png", "a.png", []), error: "Пустой файл" },
    { name: "a PDF", f: () => file(100, "application/pdf", "a.pdf", [0x25, 0x50, 0x44, 0x46]), error: "Поддерживаются PNG, JPEG, WebP и GIF" },
    { name: "a 50 MB picture", f: () => file(50 * 1000 * 1000, "image/png"), error: "Изображение слишком большое, и сжать его не удалось" },
    { name: "a text file named .png", f: () => file(100, "image/png", "notes.png", [0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x20, 0x77, 0x6f]), error: "Поддерживаются PNG, JPEG, WebP и GIF" },
  ])("$name is refused", async ({ f, error }) => {
    await expect(preparePicture(f(), fakeCodec(1, 1, 1))).rejects.toThrow(error);
  });

  test("a 12 MB PNG photo becomes a JPEG of at most 8 MiB and 2560 px named .jpg", async () => {
    const log: string[] = [];
    const codec = fakeCodec(6000, 4000, 2.5, log);
    const out = await preparePicture(file(12 * 1000 * 1000, "image/png", "отпуск.png"), codec);
    expect(out.name).toBe("отпуск.jpg");
    expect(out.type).toBe("image/jpeg");
    expect(out.file.size).toBeLessThanOrEqual(8 * MiB);
    expect(log[0]).toBe("2560x1707@0.86");
    expect(log.length).toBeGreaterThan(1);
    expect(codec.released()).toBe(true);
  });

  test("seven failed attempts give up and release the picture", async () => {
    const log: string[] = [];
    const codec = fakeCodec(6000, 4000, 10_000, log);
    await expect(preparePicture(file(9 * MiB, "image/jpeg", "a.jpg", [0xff, 0xd8, 0xff]), codec)).rejects.toThrow(
      "Изображение больше 8 МБ, и сжать его не удалось",
    );
    expect(log).toHaveLength(7);
    expect(codec.released()).toBe(true);
  });

  test("an undecodable picture above 8 MiB", async () => {
    await expect(preparePicture(file(9 * MiB, "image/png"), { decode: () => Promise.reject(new Error("x")) })).rejects.toThrow(
      "Не удалось прочитать изображение",
    );
  });
});

test("re-encoding steps shrink scale by 0.72 and quality by 0.08 down to 0.55", () => {
  expect(reencodeSteps(1000, 500).map((s) => `${s.w}x${s.h}@${s.q.toFixed(2)}`)).toEqual([
    "1000x500@0.86",
    "720x360@0.78",
    "518x259@0.70",
    "373x187@0.62",
    "269x134@0.55",
    "193x97@0.55",
    "139x70@0.55",
  ]);
});
