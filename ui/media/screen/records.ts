// The host's byte records as the UI reads them. Both arrive as an ArrayBuffer or as an array of byte
// values; all integers are little-endian.
//
//   frame record  (screen_frame):       seq u32 | width u32 | height u32 | JPEG to the end
//   chunk record  (screen_audio_chunk): seq u32 | rate u32 | channels u16 | flags u16 | f32 samples

export type ByteAnswer = ArrayBuffer | ArrayBufferView | readonly number[];

export function asBytes(answer: ByteAnswer): Uint8Array {
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  return Uint8Array.from(answer);
}

const u32 = (b: Uint8Array, at: number): number => new DataView(b.buffer, b.byteOffset + at, 4).getUint32(0, true);
const u16 = (b: Uint8Array, at: number): number => new DataView(b.buffer, b.byteOffset + at, 2).getUint16(0, true);

export interface FrameRecord {
  seq: number;
  /** Absent when nothing is new. */
  frame?: { width: number; height: number; jpeg: Uint8Array };
}

/** Frame record: under 4 bytes nothing at all; up to 4 bytes only the sequence; else the frame. */
export function parseFrameRecord(answer: ByteAnswer): FrameRecord | null {
  const b = asBytes(answer);
  if (b.length < 4) return null;
  const seq = u32(b, 0);
  if (b.length <= 4) return { seq };
  if (b.length < 12) return { seq };
  return { seq, frame: { width: u32(b, 4), height: u32(b, 8), jpeg: b.subarray(12) } };
}

/** The picker's `grabFrame`: nothing under 4 bytes, the sequence alone up to 12 bytes, else the JPEG. */
export function parseGrab(answer: ByteAnswer): { seq: number; jpeg?: Uint8Array } | null {
  const b = asBytes(answer);
  if (b.length < 4) return null;
  const seq = u32(b, 0);
  return b.length <= 12 ? { seq } : { seq, jpeg: b.subarray(12) };
}

export interface ChunkRecord {
  seq: number;
  ended: boolean;
  /** Interleaved stereo, in a fresh aligned buffer; absent when the chunk carries none. */
  samples?: Float32Array;
}

export const CHUNK_HEADER = 12;
const ENDED = 1;

export function parseChunkRecord(answer: ByteAnswer): ChunkRecord | null {
  const b = asBytes(answer);
  if (b.length < 4) return null;
  const seq = u32(b, 0);
  if (b.length < CHUNK_HEADER) return { seq, ended: false };
  const channels = u16(b, 8);
  const ended = (u16(b, 10) & ENDED) !== 0;
  const payload = b.length - CHUNK_HEADER;
  if (payload < 4 || channels === 0) return { seq, ended };
  const usable = payload - (payload % 4);
  const copy = new Uint8Array(usable);
  copy.set(b.subarray(CHUNK_HEADER, CHUNK_HEADER + usable));
  return { seq, ended, samples: new Float32Array(copy.buffer) };
}
