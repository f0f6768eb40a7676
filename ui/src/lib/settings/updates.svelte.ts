// Updates: the check, the offer, the download with progress, the installation and the restart,
// on top of the shell's signature-checked updater.
import { describeFailure, errorMessage, writeUiLog } from '../bridge/bridge';
import { translate } from '../i18n/i18n.svelte';
import { overlays } from '../components/overlays.svelte';
import { inShell, invoke, listen } from '../bridge/shell';
import { systemStore } from './system.svelte';

export type UpdatePhase = 'idle' | 'checking' | 'current' | 'available' | 'downloading' | 'ready' | 'failed';

export type UpdateEvent = { event: 'Started'; data?: { contentLength?: number | null } } | { event: 'Progress'; data?: { chunkLength?: number } } | { event: 'Finished' };

export interface UpdateHandle {
  version: string;
  downloadAndInstall(onEvent: (event: UpdateEvent) => void): Promise<void>;
  close(): Promise<void>;
}

/** What the store needs of the shell: a check, the installed version and whether this build updates. */
export interface Updater {
  check(): Promise<UpdateHandle | null>;
  version(): Promise<string | null>;
  configured(): Promise<boolean>;
}

export const shellUpdater: Updater = {
  async check() {
    const found = await invoke<{ rid: number; version: string } | null>('plugin:updater|check');
    if (!found) return null;
    const rid = found.rid;
    return {
      version: String(found.version),
      async downloadAndInstall(onEvent) {
        const stop = await listen('updater://progress', (p) => onEvent(p as UpdateEvent));
        try {
          await invoke('plugin:updater|download_and_install', { rid });
        } finally {
          stop();
        }
      },
      close: () => invoke<void>('plugin:updater|close', { rid }).then(() => {})
    };
  },
  version: () => invoke<unknown>('plugin:app|version').then((v) => (typeof v === 'string' ? v : null)),
  configured: () => invoke<unknown>('updates_configured').then((v) => v === true)
};

export class UpdateStore {
  configured = $state<boolean | null>(null);
  version = $state<string | null>(null);
  phase = $state<UpdatePhase>('idle');
  available = $state<string | null>(null);
  progress = $state<{ done: number; total: number | null } | null>(null);
  error = $state<string | null>(null);
  declined = false;
  #held: UpdateHandle | null = null;
  #loading = false;

  constructor(
    private readonly updater: Updater = shellUpdater,
    private readonly demo: boolean = !inShell,
    private readonly restart: () => unknown = () => systemStore.restart()
  ) {}

  get percent(): number | null {
    const p = this.progress;
    if (!p || p.total === null || p.total === 0) return null;
    return Math.min(100, Math.round((p.done / p.total) * 100));
  }

  async load(): Promise<void> {
    if (this.demo) {
      this.configured = false;
      return;
    }
    if (this.configured !== null) return;
    const [configured, version] = await Promise.all([this.updater.configured(), this.updater.version()]);
    this.configured = configured;
    this.version = version;
  }

  /** Once after start: an automatic check when this build updates and the setting allows it. */
  async startup(autoUpdate: boolean = systemStore.settings.autoUpdate): Promise<void> {
    try {
      await this.load();
      if (!this.configured || !autoUpdate) return;
      await this.check(false);
    } catch (e) {
      writeUiLog('warn', 'update check failed: ' + describeFailure(e));
    }
  }

  async check(manual: boolean): Promise<void> {
    if (this.phase === 'checking' || this.phase === 'downloading' || this.#loading) return;
    // A second check while the first still asks whether this build updates does nothing either.
    this.#loading = true;
    try {
      await this.load();
    } finally {
      this.#loading = false;
    }
    if (!this.configured) return;
    this.phase = 'checking';
    this.error = null;
    let found: UpdateHandle | null;
    try {
      found = await this.updater.check();
    } catch (e) {
      this.phase = 'failed';
      this.error = errorMessage(e);
      if (!manual) throw e;
      overlays.notify(translate('updates.checkFailed', { error: this.error }));
      return;
    }
    const previous = this.#held;
    this.#held = found;
    if (previous) void previous.close().catch(() => {});
    if (!found) {
      this.phase = 'current';
      this.available = null;
      if (manual) overlays.notify(translate('updates.current', { version: this.version ?? '–' }), 'success');
      return;
    }
    this.phase = 'available';
    this.available = found.version;
    if (manual || !this.declined) await this.offer();
  }

  async offer(): Promise<void> {
    const update = this.#held;
    if (!update || this.phase !== 'available') return;
    const yes = await overlays.ask({
      title: translate('updates.availableTitle', { version: update.version }),
      body: translate('updates.availableBody', { current: this.version ?? '–' }),
      confirm: translate('updates.install')
    });
    if (!yes) {
      this.declined = true;
      return;
    }
    await this.install(update);
  }

  async install(update: UpdateHandle): Promise<void> {
    this.phase = 'downloading';
    this.progress = { done: 0, total: null };
    try {
      await update.downloadAndInstall((e) => {
        if (!this.progress) return;
        if (e.event === 'Started') this.progress = { ...this.progress, total: e.data?.contentLength ?? null };
        else if (e.event === 'Progress') this.progress = { ...this.progress, done: this.progress.done + (e.data?.chunkLength ?? 0) };
      });
    } catch (e) {
      this.phase = 'failed';
      this.error = errorMessage(e);
      this.progress = null;
      writeUiLog('error', 'update install failed: ' + describeFailure(e));
      overlays.notify(translate('updates.installFailed', { error: this.error }));
      return;
    }
    this.phase = 'ready';
    this.progress = null;
    const yes = await overlays.ask({
      title: translate('updates.readyTitle', { version: update.version }),
      body: translate('updates.readyBody'),
      confirm: translate('updates.restart')
    });
    if (yes) await this.restart();
  }
}

export const updateStore = new UpdateStore();
