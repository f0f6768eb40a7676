// The main window as the page sees it: maximised and focused state, the window buttons and
// the fullscreen switch. Only inside the shell on systems other than macOS does the page draw
// its own window chrome; elsewhere the state keeps its initial values.
import { inShell, invoke, listen } from '../bridge/shell';
import { isApple } from '../components/keys';

/** True where the page draws its own window buttons and drag regions. */
export const ownChrome = inShell && !isApple;

/** Marks an element (and everything in it) as a region that moves the window. */
export const dragRegion: Record<string, string> = ownChrome ? { 'data-korvane-drag-region': 'deep' } : {};

function windowCall(operation: string, args?: Record<string, unknown>): Promise<unknown> {
  return invoke(`plugin:window|${operation}`, args);
}

export class WindowState {
  maximized = $state(false);
  focused = $state(true);

  constructor(follow = ownChrome) {
    if (!follow) return;
    const refresh = () =>
      windowCall('is_maximized').then(
        (v) => (this.maximized = v === true),
        () => {}
      );
    void refresh();
    void listen('korvane://window-resized', () => void refresh());
    void listen('korvane://window-focus', (p) => (this.focused = (p as { focused?: unknown } | null)?.focused !== false));
  }

  minimize() {
    windowCall('minimize').catch(() => {});
  }
  toggleMaximize() {
    windowCall('toggle_maximize').catch(() => {});
  }
  close() {
    windowCall('close').catch(() => {});
  }
}

export const windowState = new WindowState();

/** The shell's fullscreen switch; outside the shell it succeeds at once (the caller uses the page's own). */
export async function setFullscreen(on: boolean): Promise<void> {
  if (!inShell) return;
  await windowCall('set_fullscreen', { fullscreen: on });
}
