// The two ends of the web view's video: `VideoSender` encodes a captured track and hands each
// chunk to the backend; `VideoReceiver` decodes one watched stream onto a canvas. Latency wins
// over completeness on both sides: frames are dropped, never queued, when a codec falls behind.
import {
  allowedSize,
  encodeFrameRecord,
  fitSize,
  pickEncoderConfig,
  toAnnexB,
  type EncoderConfig,
  type IncomingFrame,
  type VideoProfile,
  type VideoSource
} from './videoFrames';

export const MAX_ENCODE_QUEUE = 2;
export const MAX_DECODE_QUEUE = 4;
export const KEYFRAME_INTERVAL_MS = 5000;
export const KEYFRAME_RESEND_MS = 150;
export const REWATCH_INTERVAL_MS = 500;

/** What the pipeline needs of a frame; a `VideoFrame` in the web view. */
export interface FrameLike {
  readonly displayWidth: number;
  readonly displayHeight: number;
  readonly timestamp: number;
  clone(): FrameLike;
  close(): void;
}

interface EncoderLike {
  readonly encodeQueueSize: number;
  configure(config: VideoEncoderConfig): void;
  encode(frame: FrameLike, options?: { keyFrame?: boolean }): void;
  close(): void;
}

interface ChunkLike {
  readonly type: 'key' | 'delta';
  readonly timestamp: number;
  readonly byteLength: number;
  copyTo(destination: Uint8Array): void;
}

export interface SenderEnvironment {
  pickConfig(width: number, height: number, bitrate: number, fps: number): Promise<EncoderConfig | null>;
  createEncoder(init: { output: (chunk: ChunkLike) => void; error: (e: unknown) => void }): EncoderLike;
  now(): number;
}

let codecsPrimed: Promise<unknown> | null = null;

/**
 * Some engines (WebKitGTK 2.50) crash the web process on the first encoder call unless their
 * media framework was started first; a decoder support query starts it.
 */
export function primeCodecs(): Promise<unknown> {
  codecsPrimed ??= VideoDecoder.isConfigSupported({ codec: 'vp8' }).catch(() => null);
  return codecsPrimed;
}

const webEncoders: SenderEnvironment = {
  pickConfig: async (w, h, b, f) => {
    await primeCodecs();
    return pickEncoderConfig(w, h, b, f);
  },
  createEncoder: (init) => new VideoEncoder(init as unknown as VideoEncoderInit) as unknown as EncoderLike,
  now: () => performance.now()
};

export interface SenderCounters {
  frames: number;
  dropped: number;
  sent: number;
  bytes: number;
}

/** Encodes one source's frames and sends each chunk as a `video_frame` record. */
export class VideoSender {
  private stopped = false;
  private config: EncoderConfig | null = null;
  private choosing = false;
  private encoder: EncoderLike | null = null;
  private demandKey = false;
  private lastKeyAt = -Infinity;
  private resend: ReturnType<typeof setTimeout> | null = null;
  private last: FrameLike | null = null;
  private poll: ReturnType<typeof setInterval> | null = null;
  private stream: MediaStream | null = null;
  private reader: ReadableStreamDefaultReader<VideoFrame> | null = null;
  readonly counters: SenderCounters = { frames: 0, dropped: 0, sent: 0, bytes: 0 };

  constructor(
    readonly source: VideoSource,
    private readonly profile: () => VideoProfile,
    private readonly send: (record: Uint8Array) => void,
    private readonly onError: (message: string) => void,
    private readonly noCodecText: () => string,
    private readonly env: SenderEnvironment = webEncoders
  ) {}

  /** Reads the stream's video track until stopped: by a track processor where the web view has one, else by polling a hidden video element. */
  start(stream: MediaStream): void {
    this.stream = stream;
    const track = stream.getVideoTracks()[0];
    if (!track) return;
    const Processor = (globalThis as { MediaStreamTrackProcessor?: new (init: { track: MediaStreamTrack }) => { readable: ReadableStream<VideoFrame> } })
      .MediaStreamTrackProcessor;
    if (Processor) {
      const reader = new Processor({ track }).readable.getReader();
      this.reader = reader;
      void (async () => {
        try {
          for (;;) {
            const { value, done } = await reader.read();
            if (done || !value) break;
            this.frame(value as unknown as FrameLike);
            if (this.stopped) break;
          }
        } catch {
          /* the track ended */
        }
        reader.cancel().catch(() => {});
      })();
      return;
    }
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    void video.play().catch(() => {});
    this.video = video;
    this.startPolling();
  }

  private video: HTMLVideoElement | null = null;

  private startPolling() {
    if (this.poll) clearInterval(this.poll);
    if (!this.video || this.stopped) return;
    const video = this.video;
    this.poll = setInterval(() => {
      if (this.stopped || video.readyState < 2) return;
      try {
        this.frame(new VideoFrame(video, { timestamp: Math.round(performance.now() * 1000) }) as unknown as FrameLike);
      } catch {
        /* no picture yet */
      }
    }, 1000 / this.profile().fps);
  }

  /** One captured frame: kept as the last one, then encoded. Takes ownership of the frame. */
  frame(frame: FrameLike): void {
    if (this.stopped) {
      frame.close();
      return;
    }
    this.counters.frames++;
    this.last?.close();
    this.last = frame.clone();
    this.encode(frame, false);
  }

  private encode(frame: FrameLike, forced: boolean): void {
    try {
      const p = this.profile();
      const target = fitSize(frame.displayWidth, frame.displayHeight, p.width, p.height);
      const c = this.config;
      if (!c || c.width !== target.width || c.height !== target.height || c.bitrate !== p.bitrate || c.framerate !== p.fps) {
        this.counters.dropped++;
        if (!this.choosing) void this.reconfigure(target.width, target.height, p.bitrate, p.fps);
        return;
      }
      if (!this.encoder || this.encoder.encodeQueueSize > MAX_ENCODE_QUEUE) {
        this.counters.dropped++;
        return;
      }
      const now = this.env.now();
      const key = forced || this.demandKey || now - this.lastKeyAt > KEYFRAME_INTERVAL_MS;
      if (key) {
        this.demandKey = false;
        this.lastKeyAt = now;
        if (this.resend) clearTimeout(this.resend);
        this.resend = null;
      }
      this.encoder.encode(frame, { keyFrame: key });
    } finally {
      frame.close();
    }
  }

  private async reconfigure(width: number, height: number, bitrate: number, fps: number) {
    this.choosing = true;
    let config: EncoderConfig | null;
    try {
      config = await this.env.pickConfig(width, height, bitrate, fps);
    } finally {
      this.choosing = false;
    }
    if (this.stopped) return;
    if (!config) {
      this.onError(this.noCodecText());
      this.stop();
      return;
    }
    try {
      this.encoder?.close();
    } catch {
      /* already closed by an error */
    }
    const encoder = this.env.createEncoder({
      output: (chunk) => this.output(chunk),
      error: (e) => {
        console.warn('Video-Encoder:', e);
        if (this.encoder === encoder) this.config = null;
      }
    });
    encoder.configure(config);
    this.encoder = encoder;
    this.config = config;
    this.demandKey = true;
  }

  private output(chunk: ChunkLike) {
    const c = this.config;
    if (this.stopped || !c) return;
    const copy = new Uint8Array(chunk.byteLength);
    chunk.copyTo(copy);
    const data = c.codec.startsWith('avc1') ? toAnnexB(copy) : copy;
    const record = encodeFrameRecord({
      source: this.source,
      key: chunk.type === 'key',
      timestamp: Math.round(chunk.timestamp * 0.09),
      width: c.width,
      height: c.height,
      codec: c.codec,
      data
    });
    this.counters.sent++;
    this.counters.bytes += record.length;
    this.send(record);
  }

  /** A peer asked for a key frame: the next frame is one, and a still picture is re-sent as one after a moment. */
  requestKeyframe(): void {
    this.demandKey = true;
    if (this.resend) return;
    this.resend = setTimeout(() => {
      this.resend = null;
      if (this.demandKey && this.last && !this.stopped) this.encode(this.last.clone(), true);
    }, KEYFRAME_RESEND_MS);
  }

  /** After a settings change: new track constraints and polling rate; the encoder follows on the next frame. */
  retune(): void {
    const p = this.profile();
    const track = this.stream?.getVideoTracks()[0];
    const constraints: MediaTrackConstraints =
      this.source === 'camera'
        ? { width: { ideal: p.width }, height: { ideal: p.height }, frameRate: { ideal: p.fps } }
        : { frameRate: { ideal: p.fps, max: p.fps } };
    track?.applyConstraints(constraints).catch(() => {});
    if (this.poll) this.startPolling();
  }

  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    if (this.resend) clearTimeout(this.resend);
    if (this.poll) clearInterval(this.poll);
    this.resend = this.poll = null;
    this.reader?.cancel().catch(() => {});
    for (const t of this.stream?.getTracks() ?? []) t.stop();
    if (this.video) this.video.srcObject = null;
    this.last?.close();
    this.last = null;
    try {
      this.encoder?.close();
    } catch {
      /* already closed */
    }
    this.encoder = null;
  }
}

// ---- receiving ----

interface DecoderLike {
  readonly decodeQueueSize: number;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: EncodedVideoChunk): void;
  close(): void;
}

export interface ReceiverEnvironment {
  createDecoder(init: { output: (frame: FrameLike) => void; error: (e: unknown) => void }): DecoderLike;
  createChunk(init: EncodedVideoChunkInit): EncodedVideoChunk;
  now(): number;
}

const webDecoders: ReceiverEnvironment = {
  createDecoder: (init) => new VideoDecoder(init as unknown as VideoDecoderInit) as unknown as DecoderLike,
  createChunk: (init) => new EncodedVideoChunk(init),
  now: () => performance.now()
};

export interface ReceiverCounters {
  received: number;
  decoded: number;
  dropped: number;
  rewatches: number;
  /** Decoded pictures replaced by a newer one before they were drawn. */
  skipped: number;
}

/** Decodes one watched stream and draws it on the attached canvas. */
export class VideoReceiver {
  canvas: HTMLCanvasElement | null = null;
  private decoder: DecoderLike | null = null;
  private codec: string | null = null;
  private waitingForKey = true;
  private lastBroken = -Infinity;
  private closed = false;
  readonly counters: ReceiverCounters = { received: 0, decoded: 0, dropped: 0, rewatches: 0, skipped: 0 };
  private pending: FrameLike | null = null;
  private drawScheduled = false;
  /** For the benchmark: arrival times by 90 kHz timestamp, and the arrival-to-draw delays in ms. */
  captureTimes: Map<number, number> | null = null;
  latencies: number[] | null = null;

  constructor(
    readonly source: VideoSource,
    private readonly onBroken: () => void,
    private readonly env: ReceiverEnvironment = webDecoders
  ) {}

  push(rec: IncomingFrame): void {
    if (this.closed) return;
    this.counters.received++;
    if (!this.decoder || rec.codec !== this.codec) {
      if (!rec.key) {
        this.counters.dropped++;
        return;
      }
      this.open(rec);
      if (!this.decoder) return;
    }
    if (this.waitingForKey && !rec.key) {
      this.counters.dropped++;
      return;
    }
    const decoder = this.decoder!;
    if (decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      this.counters.dropped++;
      this.waitingForKey = true;
      this.broken();
      return;
    }
    this.waitingForKey = false;
    try {
      decoder.decode(this.env.createChunk({ type: rec.key ? 'key' : 'delta', timestamp: Math.round(rec.timestamp / 0.09), data: rec.data }));
    } catch (e) {
      this.failed(e);
    }
  }

  private open(rec: IncomingFrame) {
    this.closeDecoder();
    const decoder = this.env.createDecoder({
      output: (frame) => this.draw(frame),
      error: (e) => {
        if (this.decoder === decoder) this.failed(e);
      }
    });
    const config: VideoDecoderConfig = { codec: rec.codec, codedWidth: rec.width, codedHeight: rec.height, optimizeForLatency: true };
    if (rec.codec.startsWith('avc1')) (config as VideoDecoderConfig & { avc?: { format: string } }).avc = { format: 'annexb' };
    if (this.source === 'screen') config.colorSpace = { primaries: 'bt709', transfer: 'iec61966-2-1', matrix: 'bt709', fullRange: false };
    this.decoder = decoder;
    this.codec = rec.codec;
    this.waitingForKey = true;
    try {
      decoder.configure(config);
    } catch (e) {
      this.failed(e);
    }
  }

  private failed(e: unknown) {
    console.warn('Video-Decoder:', e);
    this.closeDecoder();
    this.waitingForKey = true;
    this.broken();
  }

  private broken() {
    const now = this.env.now();
    if (now - this.lastBroken < REWATCH_INTERVAL_MS) return;
    this.lastBroken = now;
    this.counters.rewatches++;
    this.onBroken();
  }

  /**
   * Decoded frames are drawn on the next animation frame, the newest only: when drawing falls
   * behind decoding (several large streams on a software-only machine), older pictures are
   * skipped instead of piling up behind the page's one script thread.
   */
  private draw(frame: FrameLike) {
    this.counters.decoded++;
    if (this.pending) {
      this.pending.close();
      this.counters.skipped++;
    }
    this.pending = frame;
    if (this.drawScheduled) return;
    this.drawScheduled = true;
    requestAnimationFrame(() => {
      this.drawScheduled = false;
      const next = this.pending;
      this.pending = null;
      if (next) this.paint(next);
    });
  }

  private paint(frame: FrameLike) {
    try {
      if (this.captureTimes) {
        const ts = Math.round(frame.timestamp * 0.09) >>> 0;
        const at = this.captureTimes.get(ts);
        if (at !== undefined) this.latencies?.push(this.env.now() - at);
      }
      const canvas = this.canvas;
      if (!canvas || this.closed) return;
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      // A bitstream may claim a larger picture than its record did: not drawn, and the stream restarts.
      if (!allowedSize(w, h)) {
        this.failed(new Error(`Bildgröße ${w}×${h} außerhalb der Grenzen`));
        return;
      }
      if (canvas.width !== w || canvas.height !== h) {
        canvas.width = w;
        canvas.height = h;
      }
      canvas.getContext('2d')?.drawImage(frame as unknown as CanvasImageSource, 0, 0);
    } finally {
      frame.close();
    }
  }

  private closeDecoder() {
    const d = this.decoder;
    this.decoder = null;
    this.codec = null;
    try {
      if (d) d.close();
    } catch {
      /* already closed */
    }
  }

  close(): void {
    this.closed = true;
    this.closeDecoder();
    this.pending?.close();
    this.pending = null;
    this.canvas = null;
  }
}
