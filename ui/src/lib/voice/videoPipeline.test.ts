import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { decodeFrameRecord, encodeFrameRecord, prefixUser, type EncoderConfig, type IncomingFrame, type VideoProfile } from './videoFrames';
import { VideoReceiver, VideoSender, type FrameLike } from './videoPipeline';

function fakeFrame(width = 1280, height = 720, timestamp = 0) {
  const live = { count: 0 };
  const make = (): FrameLike & { closed: boolean } => {
    live.count++;
    const f = {
      displayWidth: width,
      displayHeight: height,
      timestamp,
      closed: false,
      clone: () => make(),
      close() {
        if (!f.closed) live.count--;
        f.closed = true;
      }
    };
    return f;
  };
  return { frame: make(), live };
}

/** A sender over a stand-in encoder whose queue the test sets; chunks come out at once. */
function sender(profile: VideoProfile = { width: 1920, height: 1080, fps: 30, bitrate: 2_500_000 }) {
  const sent: Uint8Array[] = [];
  const encoded: { keyFrame: boolean }[] = [];
  const enc = { queue: 0, configs: [] as VideoEncoderConfig[] };
  let now = 0;
  let resolvePick: ((c: EncoderConfig | null) => void) | null = null;
  const errors: string[] = [];
  const s = new VideoSender(
    'screen',
    () => profile,
    (r) => sent.push(r),
    (m) => errors.push(m),
    () => 'kein Codec',
    {
      pickConfig: (width, height, bitrate, framerate) =>
        new Promise((ok) => (resolvePick = (c) => ok(c === null ? null : { ...c, width, height, bitrate, framerate }))),
      createEncoder: ({ output }) => ({
        get encodeQueueSize() {
          return enc.queue;
        },
        configure: (c) => enc.configs.push(c),
        encode: (_f, o) => {
          encoded.push({ keyFrame: !!o?.keyFrame });
          output({ type: o?.keyFrame ? 'key' : 'delta', timestamp: 1_000_000, byteLength: 2, copyTo: (d: Uint8Array) => d.set([5, 6]) });
        },
        close() {}
      }),
      now: () => now
    }
  );
  const config = async (c: EncoderConfig | null = { codec: 'vp8' } as EncoderConfig) => {
    resolvePick!(c);
    await Promise.resolve();
    await Promise.resolve();
  };
  return { s, sent, encoded, enc, errors, config, advance: (ms: number) => (now += ms) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('VideoSender', () => {
  it('drops frames while choosing a configuration and beyond two queued, starts with a key frame, and releases every frame', async () => {
    const t = sender();
    const frames = [fakeFrame(3840, 2160), fakeFrame(3840, 2160), fakeFrame(3840, 2160), fakeFrame(3840, 2160)];
    t.s.frame(frames[0].frame);
    t.s.frame(frames[1].frame);
    await t.config();
    expect(t.enc.configs[0]).toMatchObject({ width: 1920, height: 1080, bitrate: 2_500_000, framerate: 30 });
    t.s.frame(frames[2].frame);
    t.enc.queue = 3;
    t.s.frame(frames[3].frame);
    expect(t.encoded).toEqual([{ keyFrame: true }]);
    expect(t.s.counters).toMatchObject({ frames: 4, dropped: 3, sent: 1 });
    const rec = decodeFrameRecord(prefixUser(1, t.sent[0]).buffer as ArrayBuffer);
    expect(rec).toMatchObject({ source: 'screen', key: true, timestamp: 90_000, width: 1920, height: 1080, codec: 'vp8' });
    t.s.stop();
    expect(frames.map((f) => f.live.count)).toEqual([0, 0, 0, 0]);
  });

  it('sends a key frame at least every five seconds and answers a key-frame request from the last frame of a still picture', async () => {
    const t = sender();
    t.s.frame(fakeFrame().frame);
    await t.config();
    t.s.frame(fakeFrame().frame);
    t.advance(3000);
    t.s.frame(fakeFrame().frame);
    t.advance(2001);
    t.s.frame(fakeFrame().frame);
    expect(t.encoded.map((e) => e.keyFrame)).toEqual([true, false, true]);
    t.s.requestKeyframe();
    t.s.requestKeyframe();
    vi.advanceTimersByTime(150);
    expect(t.encoded.map((e) => e.keyFrame)).toEqual([true, false, true, true]);
    t.s.stop();
  });

  it('reconfigures with a key frame when the profile changes, and stops with an error without a codec', async () => {
    const profile = { width: 1280, height: 720, fps: 30, bitrate: 1_200_000 };
    const t = sender(profile);
    t.s.frame(fakeFrame().frame);
    await t.config();
    t.s.frame(fakeFrame().frame);
    profile.bitrate = 900_000;
    t.s.frame(fakeFrame().frame);
    await t.config();
    t.s.frame(fakeFrame().frame);
    expect(t.enc.configs.map((c) => c.bitrate)).toEqual([1_200_000, 900_000]);
    expect(t.encoded.map((e) => e.keyFrame)).toEqual([true, true]);

    const none = sender();
    none.s.frame(fakeFrame().frame);
    await none.config(null);
    expect(none.errors).toEqual(['kein Codec']);
    none.s.frame(fakeFrame().frame);
    expect(none.s.counters.frames).toBe(1);
  });
});

describe('VideoReceiver', () => {
  function receiver(source: 'screen' | 'camera' = 'camera') {
    const decoded: { type: string }[] = [];
    const configs: VideoDecoderConfig[] = [];
    const dec = { queue: 0, fail: null as null | ((e: unknown) => void) };
    let now = 0;
    let broken = 0;
    const r = new VideoReceiver(source, () => broken++, {
      createDecoder: ({ error }) => {
        dec.fail = error;
        return {
          get decodeQueueSize() {
            return dec.queue;
          },
          configure: (c) => configs.push(c),
          decode: (c) => decoded.push({ type: c.type }),
          close() {}
        };
      },
      createChunk: (init) => ({ type: init.type }) as unknown as EncodedVideoChunk,
      now: () => now
    });
    const rec = (key: boolean, codec = 'vp8'): IncomingFrame =>
      decodeFrameRecord(prefixUser(3, encodeFrameRecord({ source, key, timestamp: 9, width: 640, height: 360, codec, data: new Uint8Array([1]) })).buffer as ArrayBuffer)!;
    return { r, rec, decoded, configs, dec, broken: () => broken, advance: (ms: number) => (now += ms) };
  }

  it('drops delta frames until a key frame, and waits for a key frame in a new codec', () => {
    const t = receiver();
    t.r.push(t.rec(false));
    t.r.push(t.rec(true));
    t.r.push(t.rec(false));
    t.r.push(t.rec(false, 'avc1.640033'));
    t.r.push(t.rec(true, 'avc1.640033'));
    expect(t.decoded.map((d) => d.type)).toEqual(['key', 'delta', 'key']);
    expect(t.configs.map((c) => c.codec)).toEqual(['vp8', 'avc1.640033']);
    expect(t.configs[1]).toMatchObject({ codedWidth: 640, codedHeight: 360, optimizeForLatency: true, avc: { format: 'annexb' } });
    expect(t.r.counters.dropped).toBe(2);
  });

  it('drops a backlog beyond four chunks and asks for the stream again at most every 500 ms', () => {
    const t = receiver('screen');
    t.r.push(t.rec(true));
    expect(t.configs[0].colorSpace).toEqual({ primaries: 'bt709', transfer: 'iec61966-2-1', matrix: 'bt709', fullRange: false });
    t.dec.queue = 5;
    t.r.push(t.rec(false));
    t.r.push(t.rec(true));
    t.advance(499);
    t.r.push(t.rec(true));
    expect(t.broken()).toBe(1);
    t.advance(1);
    t.r.push(t.rec(true));
    expect(t.broken()).toBe(2);
    t.dec.queue = 0;
    t.r.push(t.rec(false));
    t.r.push(t.rec(true));
    expect(t.decoded.map((d) => d.type)).toEqual(['key', 'key']);
  });

  it('recovers from a decoder error through a new key frame', () => {
    const t = receiver();
    t.r.push(t.rec(true));
    t.dec.fail!(new Error('kaputt'));
    t.r.push(t.rec(false));
    t.r.push(t.rec(true));
    expect(t.broken()).toBe(1);
    expect(t.configs.length).toBe(2);
    expect(t.decoded.map((d) => d.type)).toEqual(['key', 'key']);
  });
});
