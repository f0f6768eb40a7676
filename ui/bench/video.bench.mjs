// Speed of the web view's video pipeline in Chromium (software codecs, no GPU), each figure next
// to a bare encoder or decoder doing the same work on the same frames in the same run:
// - sending: a 1280×720 picture at 30 frames a second through the sender for 6 s: frames dropped
//   by its rules, `video_frame` records a second and bytes a second;
// - watching: four 1920×1080 streams at 30 frames a second through four receivers that draw onto
//   canvases: frames dropped, re-watch requests, pictures skipped for a newer one, and the delay
//   from a frame's arrival to its drawing.
import { launch, openApp, serveBuild } from '../e2e/harness.mjs';

const web = await serveBuild();
const chrome = await launch();
const rows = [];

try {
  const { context, page } = await openApp(chrome.browser, web.url, { init: { script: () => (window.korvaneDemoShell = true) } });
  page.setDefaultTimeout(120_000);
  await page.waitForFunction(() => window.korvaneDemo?.video);

  const send = await page.evaluate(async () => {
    const { VideoSender, pickEncoderConfig } = window.korvaneDemo.video;
    const profile = { width: 1280, height: 720, fps: 30, bitrate: 1_200_000 };
    const canvas = Object.assign(document.createElement('canvas'), { width: 1280, height: 720 });
    const g = canvas.getContext('2d');
    let t = 0;
    const draw = setInterval(() => {
      g.fillStyle = `hsl(${t++ % 360} 60% 40%)`;
      g.fillRect(0, 0, 1280, 720);
      g.fillStyle = '#fff';
      g.font = '120px sans-serif';
      g.fillText(String(t), 100 + (t % 800), 400);
    }, 1000 / 30);
    const seconds = 6;
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));

    let records = 0;
    let bytes = 0;
    const sender = new VideoSender('camera', () => profile, (r) => ((records += 1), (bytes += r.length)), () => {}, () => 'kein Codec');
    sender.start(canvas.captureStream(30));
    await wait(seconds * 1000);
    sender.stop();
    const s = { ...sender.counters };

    // The bare encoder: every frame of the same stream, no drop rule, no records.
    const config = await pickEncoderConfig(1280, 720, profile.bitrate, 30);
    let out = 0;
    let frames = 0;
    let maxQueue = 0;
    const enc = new VideoEncoder({ output: () => out++, error: () => {} });
    enc.configure(config);
    const track = canvas.captureStream(30).getVideoTracks()[0];
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    const until = performance.now() + seconds * 1000;
    while (performance.now() < until) {
      const { value } = await reader.read();
      if (!value) break;
      maxQueue = Math.max(maxQueue, enc.encodeQueueSize);
      enc.encode(value, { keyFrame: frames++ % 150 === 0 });
      value.close();
    }
    await enc.flush();
    enc.close();
    track.stop();
    clearInterval(draw);
    return { codec: config.codec, seconds, s, records, bytes, bare: { frames, out, maxQueue } };
  });
  rows.push([`send 720p30 (${send.codec}): frames dropped`, `${((100 * send.s.dropped) / Math.max(1, send.s.frames)).toFixed(1)} %`, `bare encoder: most frames queued ${send.bare.maxQueue}`]);
  rows.push(['send 720p30: video_frame records per second', (send.records / send.seconds).toFixed(1), `bare encoder: ${(send.bare.out / send.seconds).toFixed(1)} chunks/s`]);
  rows.push(['send 720p30: kbit per second', ((send.bytes * 8) / send.seconds / 1000).toFixed(0), 'target 1200']);

  const watch = await page.evaluate(async () => {
    const { VideoReceiver, decodeFrameRecord, prefixUser, pickEncoderConfig } = window.korvaneDemo.video;
    // 90 frames of a moving 1080p picture, encoded once, as the backend would deliver them.
    const config = await pickEncoderConfig(1920, 1080, 2_500_000, 30);
    const canvas = Object.assign(document.createElement('canvas'), { width: 1920, height: 1080 });
    const g = canvas.getContext('2d');
    const chunks = [];
    const enc = new VideoEncoder({
      output: (c) => {
        const data = new Uint8Array(c.byteLength);
        c.copyTo(data);
        chunks.push({ key: c.type === 'key', data });
      },
      error: () => {}
    });
    enc.configure(config);
    for (let i = 0; i < 90; i++) {
      g.fillStyle = `hsl(${i * 4} 60% 40%)`;
      g.fillRect(0, 0, 1920, 1080);
      g.fillStyle = '#fff';
      g.fillRect(100 + i * 15, 300, 200, 200);
      const f = new VideoFrame(canvas, { timestamp: i * 33_333 });
      enc.encode(f, { keyFrame: i % 45 === 0 });
      f.close();
      await enc.flush();
    }
    enc.close();
    const codecText = new TextEncoder().encode(config.codec);
    const record = (user, i) => {
      const c = chunks[i % chunks.length];
      const body = new Uint8Array(11 + codecText.length + c.data.length);
      const v = new DataView(body.buffer);
      v.setUint8(0, 2);
      v.setUint8(1, c.key ? 1 : 0);
      v.setUint32(2, i * 3000);
      v.setUint16(6, 1920);
      v.setUint16(8, 1080);
      v.setUint8(10, codecText.length);
      body.set(codecText, 11);
      body.set(c.data, 11 + codecText.length);
      return decodeFrameRecord(prefixUser(user, body).buffer);
    };

    const streams = 4;
    const total = 180;
    const receivers = [];
    for (let u = 0; u < streams; u++) {
      const r = new VideoReceiver('camera', () => {});
      r.canvas = document.body.appendChild(Object.assign(document.createElement('canvas'), { width: 1, height: 1 }));
      r.canvas.style.cssText = 'position:fixed;width:320px;height:180px;left:' + u * 330 + 'px;top:0';
      r.captureTimes = new Map();
      r.latencies = [];
      receivers.push(r);
    }
    for (let i = 0; i < total; i++) {
      const at = performance.now();
      for (let u = 0; u < streams; u++) {
        const rec = record(10 + u, i);
        receivers[u].captureTimes.set(rec.timestamp, at);
        receivers[u].push(rec);
      }
      await new Promise((r) => setTimeout(r, 1000 / 30));
    }
    await new Promise((r) => setTimeout(r, 500));
    const sum = (k) => receivers.reduce((n, r) => n + r.counters[k], 0);
    const out = { codec: config.codec, received: sum('received'), decoded: sum('decoded'), dropped: sum('dropped'), rewatches: sum('rewatches'), skipped: sum('skipped') };
    const all = receivers.flatMap((r) => r.latencies).sort((a, b) => a - b);
    out.latency = all[Math.floor(all.length / 2)] ?? NaN;
    out.latency90 = all[Math.floor(all.length * 0.9)] ?? NaN;
    for (const r of receivers) r.close();

    // The bare decoder: the same stream once, as fast as it goes, no drawing.
    let decoded = 0;
    const dec = new VideoDecoder({ output: (f) => (decoded++, f.close()), error: () => {} });
    const dconfig = { codec: config.codec, codedWidth: 1920, codedHeight: 1080, optimizeForLatency: true };
    if (config.codec.startsWith('avc1')) dconfig.avc = { format: 'annexb' };
    dec.configure(dconfig);
    const t0 = performance.now();
    for (let i = 0; i < total; i++) dec.decode(new EncodedVideoChunk({ type: chunks[i % chunks.length].key ? 'key' : 'delta', timestamp: i * 33_333, data: chunks[i % chunks.length].data }));
    await dec.flush();
    out.bareFps = (decoded * 1000) / (performance.now() - t0);
    dec.close();
    return out;
  });
  rows.push([`watch 4 × 1080p30 (${watch.codec}): frames dropped`, `${((100 * watch.dropped) / Math.max(1, watch.received)).toFixed(1)} %`, `bare decoder: ${watch.bareFps.toFixed(0)} frames/s for one stream`]);
  rows.push(['watch 4 × 1080p30: re-watch requests', String(watch.rewatches), 'none wanted']);
  rows.push(['watch 4 × 1080p30: decoded but not drawn (newer one came)', `${((100 * watch.skipped) / Math.max(1, watch.decoded)).toFixed(1)} %`, 'none wanted']);
  rows.push(['watch 4 × 1080p30: arrival to drawing, median ms', watch.latency.toFixed(1), `one frame time ${(1000 / 30).toFixed(1)}`]);
  rows.push(['watch 4 × 1080p30: arrival to drawing, 90th percentile ms', watch.latency90.toFixed(1), `one frame time ${(1000 / 30).toFixed(1)}`]);
  await context.close();
} finally {
  await chrome.close();
  web.server.close();
}

const pad = (s, n) => String(s).padEnd(n);
console.log('\nVideo in Chromium (software codecs; baseline: a bare encoder or decoder on the same frames in the same run)');
for (const [name, value, base] of rows) console.log(`${pad(name, 52)} ${pad(value, 9)} baseline ${base}`);
