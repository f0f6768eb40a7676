// The video store (`videoStore`): what the user sends from the web view (camera, screen) and the
// native screen share, which streams of others are watched, their receivers, and the device-local
// video settings. It runs only inside the desktop shell and only while a voice session runs: when
// the voice status becomes null everything stops.
import { errorMessage } from './bridge';
import { translate } from './i18n.svelte';
import { instanceStore } from './instances.svelte';
import { idFrom, sameId, type Id } from './json';
import { inShell, invoke, listen, shellHost } from './shell';
import { voiceStore } from './voice.svelte';
import {
  decodeFrameRecord,
  readVideoSettings,
  VIDEO_SETTINGS_KEY,
  videoProfile,
  watchKey,
  type VideoProfile,
  type VideoSettings,
  type VideoSource
} from './videoFrames';
import { VideoReceiver, VideoSender } from './videoPipeline';
import { SvelteMap, SvelteSet } from 'svelte/reactivity';

export type NativeMode = 'system' | 'picker' | null;

export interface ScreenSourceRecord {
  id: string;
  kind: 'monitor' | 'window';
  name: string;
  primary: boolean;
  width: number;
  height: number;
  app: string;
}

/** The web view offers a video encoder and decoder and the capture the source needs. */
export function videoSupported(kind: 'display' | 'camera'): boolean {
  if (typeof VideoEncoder === 'undefined' || typeof VideoDecoder === 'undefined') return false;
  const media = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
  return kind === 'display' ? typeof media?.getDisplayMedia === 'function' : typeof media?.getUserMedia === 'function';
}

function readStored(): VideoSettings {
  try {
    const text = localStorage.getItem(VIDEO_SETTINGS_KEY);
    return readVideoSettings(text == null ? null : JSON.parse(text));
  } catch {
    return readVideoSettings(null);
  }
}

export class VideoStore {
  local = $state<{ screen: MediaStream | null; camera: MediaStream | null }>({ screen: null, camera: null });
  readonly outgoing = new Map<VideoSource, VideoSender>();
  readonly incoming = new SvelteMap<string, VideoReceiver>();
  readonly watching = new SvelteSet<string>();
  focused = $state<string | null>(null);
  error = $state<string | null>(null);
  busy = $state(false);
  settings = $state<VideoSettings>(readVideoSettings(null));
  cameras = $state.raw<{ id: string; name: string }[]>([]);
  native = $state<NativeMode>(null);
  nativeScreen = $state.raw<{ source: string; me: Id } | null>(null);
  nativePreview = $state(false);

  readonly sharing = $derived({ screen: !!this.local.screen || !!this.nativeScreen, camera: !!this.local.camera });

  private started = false;

  /** Subscribes to the backend's video channel and events; once, inside the shell. */
  start(): () => void {
    if (this.started || !inShell) return () => {};
    this.started = true;
    this.settings = readStored();
    const host = shellHost()!;
    const channel = host.channel((message) => this.received(message));
    void invoke('video_subscribe', { channel }).catch(() => {});
    void listen('korvane://video-keyframe', (source) => this.outgoing.get(source as VideoSource)?.requestKeyframe());
    void listen('korvane://screen-ended', () => this.stop('screen'));
    void invoke<NativeMode>('screen_native')
      .then((n) => (this.native = n === 'system' || n === 'picker' ? n : null))
      .catch(() => {});
    return $effect.root(() => {
      $effect(() => {
        if (!voiceStore.status) this.reset();
      });
    });
  }

  profile(source: VideoSource, shared = source === 'screen' ? this.sharing.camera : this.sharing.screen): VideoProfile {
    return videoProfile(source, this.settings, shared);
  }

  // ---- sending ----

  shareScreen(kind: 'monitor' | 'window') {
    return this.begin('screen', () => {
      const fps = this.profile('screen', this.sharing.camera).fps;
      return navigator.mediaDevices.getDisplayMedia({
        video: { displaySurface: kind, frameRate: { ideal: fps, max: fps } },
        audio: false,
        selfBrowserSurface: 'exclude',
        surfaceSwitching: 'include',
        monitorTypeSurfaces: 'include'
      } as DisplayMediaStreamOptions);
    });
  }

  startCamera() {
    return this.begin('camera', () => {
      const p = this.profile('camera', this.sharing.screen);
      const video: MediaTrackConstraints = { width: { ideal: p.width }, height: { ideal: p.height }, frameRate: { ideal: p.fps } };
      if (this.settings.camera) video.deviceId = { ideal: this.settings.camera };
      return navigator.mediaDevices.getUserMedia({ video, audio: false });
    });
  }

  /**
   * Starts a source. The capture request is made before the first await, so that the web view
   * still sees the user's click (some engines refuse display capture otherwise).
   */
  private async begin(source: VideoSource, capture: () => Promise<MediaStream>): Promise<void> {
    if (!voiceStore.status || this.busy) return;
    this.error = null;
    this.busy = true;
    try {
      let stream: MediaStream;
      try {
        stream = await capture();
      } catch (e) {
        if ((e as { name?: string })?.name !== 'NotAllowedError') this.error = errorMessage(e);
        return;
      }
      if (!voiceStore.status) {
        for (const t of stream.getTracks()) t.stop();
        return;
      }
      this.dropSender(source);
      if (source === 'screen') {
        this.stopNative();
        const track = stream.getVideoTracks()[0];
        if (track) track.contentHint = 'detail';
      }
      const sender = new VideoSender(
        source,
        () => this.profile(source),
        (record) => void invoke('video_frame', record).catch(() => {}),
        (message) => {
          this.error = message;
          this.stop(source);
        },
        () => translate('video.noCodec')
      );
      this.outgoing.set(source, sender);
      this.local[source] = stream;
      sender.start(stream);
      stream.getVideoTracks()[0]?.addEventListener('ended', () => {
        if (this.outgoing.get(source) === sender) this.stop(source);
      });
      if (source === 'camera') this.rebalance();
      await this.announce();
    } finally {
      this.busy = false;
    }
  }

  private dropSender(source: VideoSource) {
    this.outgoing.get(source)?.stop();
    this.outgoing.delete(source);
    this.local[source] = null;
  }

  private async announce() {
    try {
      await invoke('video_set', { screen: this.sharing.screen, camera: this.sharing.camera });
    } catch (e) {
      this.error = errorMessage(e);
    }
  }

  stop(source: VideoSource, announce = true) {
    const was = source === 'screen' ? this.sharing.screen : this.sharing.camera;
    this.dropSender(source);
    if (source === 'screen') this.stopNative();
    else if (was) this.rebalance();
    if (announce && was) void this.announce();
  }

  // ---- native screen share ----

  nativeOptions(): VideoProfile {
    return this.profile('screen', this.sharing.camera);
  }

  async shareNative(source: string, me: Id) {
    if (!voiceStore.status || this.busy) return;
    this.error = null;
    this.busy = true;
    try {
      const started = await invoke<boolean>('screen_start', { source, options: this.nativeOptions(), me });
      if (!started) return;
      this.dropSender('screen');
      this.closePreview();
      this.nativeScreen = { source, me };
      await this.announce();
    } catch (e) {
      this.error = errorMessage(e);
    } finally {
      this.busy = false;
    }
  }

  private rebalance() {
    if (this.nativeScreen) void invoke('screen_update', { options: this.nativeOptions() }).catch(() => {});
  }

  previewNative(on: boolean) {
    if (!this.nativeScreen || on === this.nativePreview) return;
    if (on) {
      this.nativePreview = true;
      this.watching.add(watchKey(this.nativeScreen.me, 'screen'));
    } else this.closePreview();
    void invoke('screen_preview', { on }).catch(() => {});
  }

  private ownPreviewKey(): string | null {
    return this.nativeScreen ? watchKey(this.nativeScreen.me, 'screen') : null;
  }

  private closePreview() {
    this.nativePreview = false;
    const key = this.ownPreviewKey();
    if (key) this.unwatchLocally(key);
  }

  private stopNative() {
    if (!this.nativeScreen) return;
    this.closePreview();
    this.nativeScreen = null;
    void invoke('screen_stop').catch(() => {});
  }

  sources() {
    return invoke<ScreenSourceRecord[]>('screen_sources');
  }

  thumbnails(ids: string[]) {
    return invoke<(string | null)[]>('screen_thumbnails', { ids });
  }

  // ---- receiving ----

  received(message: ArrayBuffer) {
    const rec = decodeFrameRecord(message);
    if (!rec) return;
    const key = watchKey(rec.user, rec.source);
    if (!this.watching.has(key)) return;
    this.receiver(rec.user, rec.source).push(rec);
  }

  private receiver(user: Id, source: VideoSource): VideoReceiver {
    const key = watchKey(user, source);
    let r = this.incoming.get(key);
    if (!r) {
      r = new VideoReceiver(source, () => this.rewatch(user, source));
      this.incoming.set(key, r);
    }
    return r;
  }

  private rewatch(user: Id, source: VideoSource) {
    if (watchKey(user, source) === this.ownPreviewKey()) return;
    void invoke('video_watch', { user, source, watching: false })
      .then(() => invoke('video_watch', { user, source, watching: true }))
      .catch(() => {});
  }

  private unwatchLocally(key: string) {
    this.watching.delete(key);
    this.incoming.get(key)?.close();
    this.incoming.delete(key);
    if (this.focused === key) this.focused = null;
  }

  watch(user: Id, source: VideoSource, on: boolean) {
    const key = watchKey(user, source);
    if (on === this.watching.has(key)) return;
    if (on) this.watching.add(key);
    else this.unwatchLocally(key);
    if (inShell) void invoke('video_watch', { user, source, watching: on }).catch(() => {});
  }

  isWatching(user: Id, source: VideoSource): boolean {
    return this.watching.has(watchKey(user, source));
  }

  /** Cameras of the room's other members are watched automatically; sources that went off are unwatched. */
  sync(cameraUsers: Id[], streamingUsers: Id[]) {
    const own = this.ownPreviewKey();
    const on = { camera: cameraUsers.map(String), screen: streamingUsers.map(String) };
    for (const key of [...this.watching]) {
      if (key === own) continue;
      const [user, source] = key.split(':') as [string, VideoSource];
      if (!on[source].includes(user)) this.watch(idFrom(user), source, false);
    }
    for (const user of cameraUsers) this.watch(user, 'camera', true);
  }

  attach(user: Id, source: VideoSource, canvas: HTMLCanvasElement | null) {
    const key = watchKey(user, source);
    if (canvas) this.receiver(user, source).canvas = canvas;
    else {
      const r = this.incoming.get(key);
      if (r) r.canvas = null;
    }
  }

  // ---- settings and devices ----

  setSettings(patch: Partial<VideoSettings>) {
    const before = this.settings;
    this.settings = readVideoSettings({ ...before, ...patch });
    try {
      localStorage.setItem(VIDEO_SETTINGS_KEY, JSON.stringify(this.settings));
    } catch {
      /* storage unavailable */
    }
    const cameraOn = this.sharing.camera;
    if ('camera' in patch && patch.camera !== before.camera && cameraOn) void this.startCamera();
    for (const s of this.outgoing.values()) s.retune();
    const touches = (k: keyof VideoSettings) => k in patch && patch[k] !== before[k];
    if (touches('screenResolution') || touches('screenFps') || (cameraOn && (touches('cameraResolution') || touches('cameraFps')))) this.rebalance();
  }

  async loadCameras() {
    try {
      const devices = await navigator.mediaDevices.enumerateDevices();
      this.cameras = devices
        .filter((d) => d.kind === 'videoinput' && d.deviceId)
        .map((d, i) => ({ id: d.deviceId, name: d.label || translate('video.cameraN', { n: i + 1 }) }));
    } catch {
      this.cameras = [];
    }
  }

  reset() {
    this.stopNative();
    for (const source of [...this.outgoing.keys()]) this.dropSender(source);
    this.local.screen = this.local.camera = null;
    for (const r of this.incoming.values()) r.close();
    this.incoming.clear();
    this.watching.clear();
    this.focused = null;
  }

  /** The own user id in the open instance's view, for the share dialog and tiles. */
  me(): Id | null {
    const s = voiceStore.status;
    const view = s ? instanceStore.instance(s.instance)?.view : instanceStore.view;
    return (view?.me as Id | undefined) ?? null;
  }

  isOwn(user: Id): boolean {
    const me = this.me();
    return me !== null && sameId(me, user);
  }
}

export const videoStore = new VideoStore();
