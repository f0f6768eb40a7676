// How every view presents an instance: name, host, colour and connection label.
import { bridge, errorMessage } from '../bridge/bridge';
import { colorPalette } from '../components/design';
import { translate } from '../i18n/i18n.svelte';
import type { InstanceEntry } from './instances.svelte';

type Presentable = Pick<InstanceEntry, 'info' | 'view'>;

/** Host and, when it is not the scheme's default, port of an address; the text itself when it does not parse. */
export function hostOf(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

export function instanceName(entry: Presentable): string {
  const fromView = entry.view?.name;
  if (typeof fromView === 'string' && fromView !== '') return fromView;
  if (entry.info.name) return entry.info.name;
  return hostOf(entry.info.server_url);
}

/** One of the first nine palette colours, from address and user name: stable across restarts. */
export function instanceColor(info: { server_url: string; username: string }): string {
  let h = 0;
  for (const ch of `${info.server_url}|${info.username}`) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return colorPalette[h % 9].value;
}

export type Tone = 'success' | 'muted' | 'warning' | 'danger';

export function connectionLabel(state: string): { text: string; tone: Tone } {
  switch (state) {
    case 'connected':
      return { text: translate(bridge.demo ? 'status.demo' : 'status.connected'), tone: 'success' };
    case 'reconnecting':
      return { text: translate('status.reconnecting'), tone: 'warning' };
    case 'disconnected':
      return { text: translate('status.disconnected'), tone: 'danger' };
    default:
      return { text: translate('status.connecting'), tone: 'muted' };
  }
}

/** The display text of a connection's reason, or null without one. */
export function reasonText(connection: { reason?: unknown }): string | null {
  return connection.reason == null ? null : errorMessage(connection.reason);
}

export function isKicked(connection: { reason?: unknown }): boolean {
  const r = connection.reason as { code?: unknown } | null | undefined;
  return r?.code === 'kicked';
}
