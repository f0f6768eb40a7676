// Links out of the app: inside the desktop shell the URL goes to the user's default handler
// through the shell's opener; in a browser it opens in a new context without opener or referrer.
// The web view itself never navigates away.
import { invoke } from './shell';
import { inShell } from './bridge';

/** Opens an already normalised http, https or mailto URL. */
export function openExternal(url: string): void {
  if (inShell) {
    invoke('plugin:opener|open_url', { url }).catch(() => {});
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
