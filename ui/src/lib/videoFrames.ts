// Video arithmetic and byte records shared by the sender, the receiver and the video store:
// quality profiles with the shared bitrate budget, target sizes, encoder choice, the two frame
// records exchanged with the backend, and the stored video settings.

import { idFrom, type Id } from './json';

export type VideoSource = 'screen' | 'camera';
export const SOURCE_CODES: Record<VideoSource, number> = { screen: 1, camera: 2 };
const SOURCES_BY_CODE: Record<number, VideoSource> = { 1: 'screen', 2: 'camera' };

/** Largest picture another member may announce: 3840×2160 in either orientation. */
export const MAX_LONG_SIDE = 3840;
export const MAX_SHORT_SIDE = 2160;

// ---- settings ----

export interface VideoSettings {
  screenKind: 'monitor' | 'window';
  screenResolution: '720' | '1080' | '1440';
  screenFps: '15' | '30' | '60';
  cameraResolution: '360' | '720' | '1080';
  cameraFps: '15' | '30' | '60';
  camera: string | null;
}

export const VIDEO_SETTINGS_KEY = 'korvane.video';
export const SCREEN_RESOLUTIONS = ['720', '1080', '1440'] as const;
export const CAMERA_RESOLUTIONS = ['360', '720', '1080'] as const;
export const FRAME_RATES = ['15', '30', '60'] as const;

export const defaultVideoSettings: VideoSettings = {
  screenKind: 'monitor',
  screenResolution: '1080',
  screenFps: '30',
  cameraResolution: '720',
  cameraFps: '30',
  camera: null
};

const ALLOWED: Record<Exclude<keyof VideoSettings, 'camera'>, readonly string[]> = {
  screenKind: ['monitor', 'window'],
  screenResolution: SCREEN_RESOLUTIONS,
  screenFps: FRAME_RATES,
  cameraResolution: CAMERA_RESOLUTIONS,
  cameraFps: FRAME_RATES
};

/** Stored settings laid over the defaults; every value outside its allowed set falls back. */
export function readVideoSettings(stored: unknown): VideoSettings {
  const s = stored && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const out = { ...defaultVideoSettings } as Record<string, unknown>;
  for (const [key, allowed] of Object.entries(ALLOWED)) {
    if (allowed.includes(s[key] as string)) out[key] = s[key];
  }
  out.camera = typeof s.camera === 'string' ? s.camera : null;
  return out as unknown as VideoSettings;
}

// ---- profiles ----

export interface VideoProfile {
  width: number;
  height: number;
  fps: number;
  bitrate: number;
}

const BITRATES: Record<VideoSource, Record<number, number>> = {
  screen: { 360: 600_000, 720: 1_500_000, 1080: 2_500_000, 1440: 4_500_000 },
  camera: { 360: 500_000, 720: 1_200_000, 1080: 2_500_000, 1440: 4_000_000 }
};
const FPS_FACTORS: Record<number, number> = { 15: 0.6, 30: 1, 60: 1.5 };
export const SHARED_BUDGET = 7_200_000;

function heightOf(source: VideoSource, s: VideoSettings): number {
  return Number(source === 'screen' ? s.screenResolution : s.cameraResolution);
}
function fpsOf(source: VideoSource, s: VideoSettings): number {
  return Number(source === 'screen' ? s.screenFps : s.cameraFps);
}
function nominal(source: VideoSource, s: VideoSettings): number {
  return BITRATES[source][heightOf(source, s)] * FPS_FACTORS[fpsOf(source, s)];
}

/** Size, frame rate and bitrate of a source; `shared` when the other source is sent too. */
export function videoProfile(source: VideoSource, s: VideoSettings, shared: boolean): VideoProfile {
  const height = heightOf(source, s);
  let bitrate = nominal(source, s);
  if (shared) bitrate *= Math.min(1, SHARED_BUDGET / (nominal('screen', s) + nominal('camera', s)));
  return { width: Math.round((height * 16) / 9 / 2) * 2, height, fps: fpsOf(source, s), bitrate: Math.round(bitrate) };
}

/** Scales a frame into the box, never up; both sides even and at least 2. */
export function fitSize(width: number, height: number, maxWidth: number, maxHeight: number): { width: number; height: number } {
  const s = Math.min(1, maxWidth / width, maxHeight / height);
  const side = (v: number) => Math.max(2, Math.round((v * s) / 2) * 2);
  return { width: side(width), height: side(height) };
}

// ---- encoder choice ----

export const ENCODER_CODECS = ['avc1.640033', 'vp09.00.41.08', 'vp8'] as const;
export const HARDWARE_PREFERENCES = ['prefer-hardware', 'no-preference'] as const;

export type EncoderConfig = VideoEncoderConfig & { codec: string; width: number; height: number; bitrate: number; framerate: number };
type SupportCheck = (config: VideoEncoderConfig) => Promise<{ supported?: boolean }>;

/** The first encoder configuration the web view supports, hardware first, then H.264, VP9, VP8. */
export async function pickEncoderConfig(
  width: number,
  height: number,
  bitrate: number,
  fps: number,
  isSupported: SupportCheck = (c) => VideoEncoder.isConfigSupported(c)
): Promise<EncoderConfig | null> {
  for (const hardwareAcceleration of HARDWARE_PREFERENCES) {
    for (const codec of ENCODER_CODECS) {
      const config: EncoderConfig = { codec, width, height, bitrate, framerate: fps, latencyMode: 'realtime', hardwareAcceleration };
      if (codec.startsWith('avc1')) config.avc = { format: 'annexb' };
      try {
        if ((await isSupported(config)).supported) return config;
      } catch {
        /* counts as unsupported */
      }
    }
  }
  return null;
}

/** Codecs another member may announce; anything else never reaches a decoder. */
export function allowedCodec(codec: string): boolean {
  return /^(avc1\.[0-9a-fA-F]{6}|vp8|vp09\.[0-9.]{1,20})$/.test(codec);
}

export function allowedSize(width: number, height: number): boolean {
  if (width <= 0 || height <= 0) return false;
  return Math.max(width, height) <= MAX_LONG_SIDE && Math.min(width, height) <= MAX_SHORT_SIDE;
}

/**
 * H.264 in Annex B form: some engines hand out length-prefixed units even when asked for Annex B;
 * their 4-byte big-endian lengths become start codes when they tile the chunk exactly.
 */
export function toAnnexB(data: Uint8Array): Uint8Array {
  if (data.length >= 3 && data[0] === 0 && data[1] === 0 && (data[2] === 1 || (data[2] === 0 && data[3] === 1))) return data;
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const starts: number[] = [];
  let at = 0;
  while (at + 4 <= data.length) {
    const length = view.getUint32(at);
    if (length === 0 || at + 4 + length > data.length) return data;
    starts.push(at);
    at += 4 + length;
  }
  if (at !== data.length || starts.length === 0) return data;
  const out = data.slice();
  for (const s of starts) out.set([0, 0, 0, 1], s);
  return out;
}

// ---- frame records ----

export interface FrameRecord {
  source: VideoSource;
  key: boolean;
  /** 90 kHz units, modulo 2^32. */
  timestamp: number;
  width: number;
  height: number;
  codec: string;
  data: Uint8Array;
}

export interface IncomingFrame extends FrameRecord {
  user: Id;
}

const encoder = new TextEncoder();
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

/** The body of `video_frame`. */
export function encodeFrameRecord(f: FrameRecord): Uint8Array {
  const codec = encoder.encode(f.codec).subarray(0, 255);
  const out = new Uint8Array(11 + codec.length + f.data.length);
  const view = new DataView(out.buffer);
  view.setUint8(0, SOURCE_CODES[f.source]);
  view.setUint8(1, f.key ? 1 : 0);
  view.setUint32(2, ((f.timestamp % 2 ** 32) + 2 ** 32) % 2 ** 32);
  view.setUint16(6, f.width);
  view.setUint16(8, f.height);
  view.setUint8(10, codec.length);
  out.set(codec, 11);
  out.set(f.data, 11 + codec.length);
  return out;
}

/**
 * One message of the video channel, or null when it is malformed or unsafe: too short, unknown
 * source, codec text past the end or not UTF-8, a codec outside the allow-list or a picture size
 * beyond the limits. The user id is exact, BigInt above 2^53. The frame bytes are a view, not a copy.
 */
export function decodeFrameRecord(message: ArrayBuffer): IncomingFrame | null {
  if (message.byteLength < 19) return null;
  const view = new DataView(message);
  const source = SOURCES_BY_CODE[view.getUint8(8)];
  const n = view.getUint8(18);
  if (!source || message.byteLength < 19 + n) return null;
  const user = idFrom(view.getBigUint64(0));
  let codec: string;
  try {
    codec = strictUtf8.decode(new Uint8Array(message, 19, n));
  } catch {
    return null;
  }
  const width = view.getUint16(14);
  const height = view.getUint16(16);
  if (!allowedCodec(codec) || !allowedSize(width, height)) return null;
  return {
    user,
    source,
    key: view.getUint8(9) !== 0,
    timestamp: view.getUint32(10),
    width,
    height,
    codec,
    data: new Uint8Array(message, 19 + n)
  };
}

/** A video-channel message as the backend writes it: the outgoing record behind the sender's id. */
export function prefixUser(user: number | bigint, body: Uint8Array): Uint8Array {
  const out = new Uint8Array(8 + body.length);
  new DataView(out.buffer).setBigUint64(0, BigInt(user));
  out.set(body, 8);
  return out;
}

export function watchKey(user: number | bigint | string, source: VideoSource): string {
  return `${String(user)}:${source}`;
}
