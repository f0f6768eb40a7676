// The desktop shell's script interface, as it appears on the page. The shell injects the host
// object before any module runs; JSON travels as text so that 64-bit ids survive (see json.ts).
import { parseJson, stringifyJson } from './json';
import type { ShellHost } from './types';

export type { ShellHost } from './types';

declare global {
  interface Window {
    __KORVANE__?: ShellHost;
  }
}

// The one place that decides that the page runs without the desktop shell: only the demo build
// does, where no shell injected its host object. Only then is the demo loaded, before any module
// that imports this one runs: its in-memory backend and, when a browser test asked for it, the
// stand-in shell. The build the program embeds carries neither.
const demoModule = __KORVANE_DEMO__ && !(typeof window !== 'undefined' && window.__KORVANE__) ? await import('../demo') : null;

export function shellHost(): ShellHost | undefined {
  if (typeof window === 'undefined') return undefined;
  // The demo build's stand-in shell, only when a browser test asked for it.
  if (demoModule && !window.__KORVANE__) window.__KORVANE__ = demoModule.demoShell();
  return window.__KORVANE__;
}

/** True inside the desktop shell; decided once when the module loads. */
export const inShell: boolean = shellHost() !== undefined;

/** The in-memory demo the bridge and the files API use outside any shell (demo build only), else null. */
export const pageDemo = demoModule && !inShell ? demoModule.demo() : null;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

function rejection(value: unknown): unknown {
  if (value && typeof value === 'object') {
    const v = value as { error?: unknown; refusal?: unknown };
    if (typeof v.error === 'string') {
      try {
        return parseJson(v.error);
      } catch {
        return v.error;
      }
    }
    if (typeof v.refusal === 'string') return v.refusal;
  }
  return value;
}

/** Calls a backend command through the shell; raw-body commands pass a byte array as args. */
export async function invoke<T = unknown>(command: string, args?: Record<string, unknown> | Uint8Array, options: InvokeOptions = {}): Promise<T> {
  const host = shellHost();
  if (!host) throw new Error(`${command}: keine Desktop-Shell`);
  const body = args instanceof Uint8Array ? args : stringifyJson(args ?? {});
  let result: string | ArrayBuffer;
  try {
    result = await host.invoke(command, body, options.headers);
  } catch (e) {
    throw rejection(e);
  }
  return (typeof result === 'string' ? parseJson(result) : result) as T;
}

export async function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return listenText(event, (text) => handler(text == null ? null : parseJson(text)));
}

/** An event's payload as the JSON text it came as. */
export async function listenText(event: string, handler: (text: string | null) => void): Promise<() => void> {
  const host = shellHost();
  if (!host) return () => {};
  return host.listen(event, handler);
}
