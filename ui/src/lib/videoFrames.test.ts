import { describe, expect, it } from 'vitest';
import {
  decodeFrameRecord,
  encodeFrameRecord,
  fitSize,
  pickEncoderConfig,
  prefixUser,
  readVideoSettings,
  toAnnexB,
  videoProfile,
  defaultVideoSettings,
  type FrameRecord
} from './videoFrames';

const frame: FrameRecord = { source: 'camera', key: true, timestamp: 2 ** 32 + 5, width: 1280, height: 720, codec: 'vp8', data: new Uint8Array([9, 8, 7]) };

/** An incoming message built byte by byte, so the reader is checked against the layout itself. */
function message({ user = 7n, source = 2, n = 3, codec = [0x76, 0x70, 0x38], width = 640, height = 360, tail = [1, 2] } = {}) {
  const bytes = new Uint8Array(19 + codec.length + tail.length);
  const v = new DataView(bytes.buffer);
  v.setBigUint64(0, user);
  v.setUint8(8, source);
  v.setUint8(9, 1);
  v.setUint32(10, 900);
  v.setUint16(14, width);
  v.setUint16(16, height);
  v.setUint8(18, n);
  bytes.set(codec, 19);
  bytes.set(tail, 19 + codec.length);
  return bytes.buffer;
}

describe('frame records', () => {
  it('writes the outgoing record and reads it back behind a user id', () => {
    const body = encodeFrameRecord(frame);
    expect([...body.subarray(0, 14)]).toEqual([2, 1, 0, 0, 0, 5, 0x05, 0x00, 0x02, 0xd0, 3, 0x76, 0x70, 0x38]);
    const back = decodeFrameRecord(prefixUser(42, body).buffer as ArrayBuffer);
    expect(back).toMatchObject({ user: 42, source: 'camera', key: true, timestamp: 5, width: 1280, height: 720, codec: 'vp8' });
    expect([...back!.data]).toEqual([9, 8, 7]);
    // Ids above 2^53 come through whole.
    expect(decodeFrameRecord(prefixUser(2n ** 63n + 5n, body).buffer as ArrayBuffer)?.user).toBe(2n ** 63n + 5n);
    expect(decodeFrameRecord(prefixUser(2 ** 53 - 1, body).buffer as ArrayBuffer)?.user).toBe(2 ** 53 - 1);
  });

  it.each([
    ['shorter than 19 bytes', new ArrayBuffer(18)],
    ['an unknown source', message({ source: 3 })],
    ['a codec text past the end', message({ n: 9, tail: [] })],
    ['a codec text that is not UTF-8', message({ codec: [0xff, 0xfe, 0x38] })],
    ['a codec outside the allow-list', message({ codec: [0x78, 0x79, 0x7a] })],
    ['a zero size', message({ width: 0 })],
    ['65535×65535', message({ width: 65535, height: 65535 })],
    ['3840×2161', message({ width: 3840, height: 2161 })]
  ])('ignores a record with %s', (_, m) => {
    expect(decodeFrameRecord(m)).toBeNull();
  });

  it('accepts the largest pictures in both orientations', () => {
    expect(decodeFrameRecord(message({ width: 3840, height: 2160 }))).not.toBeNull();
    expect(decodeFrameRecord(message({ width: 2160, height: 3840 }))).not.toBeNull();
  });

  it('rewrites length-prefixed H.264 into start codes and leaves Annex B and other bytes alone', () => {
    const prefixed = new Uint8Array([0, 0, 0, 2, 9, 0x10, 0, 0, 0, 3, 0x67, 1, 2]);
    expect([...toAnnexB(prefixed)]).toEqual([0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 0x67, 1, 2]);
    const annexB = new Uint8Array([0, 0, 0, 1, 0x65, 5]);
    expect(toAnnexB(annexB)).toBe(annexB);
    const odd = new Uint8Array([0, 0, 0, 9, 1]);
    expect(toAnnexB(odd)).toBe(odd);
  });
});

describe('sizes and profiles', () => {
  it.each([
    [3840, 2160, 1920, 1080, 1920, 1080],
    [1280, 720, 1920, 1080, 1280, 720],
    [1, 1, 1920, 1080, 2, 2],
    [1080, 1920, 1920, 1080, 608, 1080]
  ])('fits %i×%i into %i×%i as %i×%i', (w, h, mw, mh, ew, eh) => {
    expect(fitSize(w, h, mw, mh)).toEqual({ width: ew, height: eh });
  });

  it('shares the bitrate budget only when both sources are sent', () => {
    const s = readVideoSettings({ screenResolution: '1440', screenFps: '60', cameraResolution: '1080', cameraFps: '60' });
    expect(videoProfile('screen', s, false)).toEqual({ width: 2560, height: 1440, fps: 60, bitrate: 6_750_000 });
    expect(videoProfile('screen', s, true).bitrate).toBe(4_628_571);
    expect(videoProfile('camera', s, true).bitrate).toBe(2_571_429);
    const plain = readVideoSettings(null);
    expect([videoProfile('screen', plain, true).bitrate, videoProfile('camera', plain, true)]).toEqual([
      2_500_000,
      { width: 1280, height: 720, fps: 30, bitrate: 1_200_000 }
    ]);
    expect(videoProfile('camera', readVideoSettings({ cameraResolution: '360', cameraFps: '15' }), false)).toEqual({ width: 640, height: 360, fps: 15, bitrate: 300_000 });
  });

  it('reads stored settings value by value', () => {
    expect(readVideoSettings({ screenResolution: '4k', screenFps: '30', cameraFps: 60, camera: 'cam-2', screenKind: 'window' })).toEqual({
      ...defaultVideoSettings,
      screenKind: 'window',
      camera: 'cam-2'
    });
    expect(readVideoSettings('kaputt')).toEqual(defaultVideoSettings);
    expect(readVideoSettings({ camera: 5 }).camera).toBeNull();
  });

  it('tries hardware first, then H.264, VP9 and VP8, and counts a failing check as unsupported', async () => {
    const asked: string[] = [];
    const config = await pickEncoderConfig(1280, 720, 1_200_000, 30, async (c) => {
      asked.push(`${c.hardwareAcceleration} ${c.codec}`);
      if (c.codec === 'vp09.00.41.08') throw new Error('kaputt');
      return { supported: c.codec === 'vp8' && c.hardwareAcceleration === 'no-preference' };
    });
    expect(asked).toEqual([
      'prefer-hardware avc1.640033',
      'prefer-hardware vp09.00.41.08',
      'prefer-hardware vp8',
      'no-preference avc1.640033',
      'no-preference vp09.00.41.08',
      'no-preference vp8'
    ]);
    expect(config).toMatchObject({ codec: 'vp8', width: 1280, height: 720, bitrate: 1_200_000, framerate: 30, latencyMode: 'realtime' });
    const avc = await pickEncoderConfig(640, 360, 1, 15, async () => ({ supported: true }));
    expect(avc?.avc).toEqual({ format: 'annexb' });
    expect(await pickEncoderConfig(640, 360, 1, 15, async () => ({ supported: false }))).toBeNull();
  });
});
