// The demo build's handle for browser tests and benchmarks: the demo (with its peers), the
// stores, the message parser and the emoji data, reachable from the page as `window.korvaneDemo`.
import { loadEmojiSet } from '../emoji';
import { instanceStore } from '../instances.svelte';
import { parseBlocks } from '../markup';
import { uiStore } from '../ui.svelte';
import { demo } from './backend';

declare global {
  interface Window {
    korvaneDemo?: unknown;
  }
}

export function installDemoHandle(): void {
  window.korvaneDemo = { ...demo(), instances: instanceStore, ui: uiStore, parseBlocks, emojiSet: loadEmojiSet };
}
