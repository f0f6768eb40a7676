// The demo build's handle for browser tests and benchmarks: the demo (with its peers), the
// stores, the message parser and the emoji data, reachable from the page as `window.korvaneDemo`.
import { loadEmojiSet } from '../community/emoji';
import { instanceStore } from '../workbench/instances.svelte';
import { parseBlocks } from '../community/markup';
import { uiStore } from '../workbench/ui.svelte';
import { demo } from './backend';
import { demoShell } from './shell';
import { videoStore } from '../voice/video.svelte';
import { voiceStore } from '../voice/voice.svelte';
import { decodeFrameRecord, pickEncoderConfig, prefixUser } from '../voice/videoFrames';
import { VideoReceiver, VideoSender } from '../voice/videoPipeline';

declare global {
  interface Window {
    korvaneDemo?: unknown;
  }
}

export function installDemoHandle(): void {
  window.korvaneDemo = { ...demo(), instances: instanceStore, ui: uiStore, parseBlocks, emojiSet: loadEmojiSet, voice: demoShell()?.voice, voiceStore, videoStore, video: { VideoSender, VideoReceiver, decodeFrameRecord, prefixUser, pickEncoderConfig } };
}
