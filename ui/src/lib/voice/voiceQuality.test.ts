import { describe, expect, it } from 'vitest';
import { voiceQuality } from './voiceQuality';
import type { VoiceStatus } from './voice.svelte';

const status = (rtt: number | null, loss: number | null, jitter: number | null, phase: 'connected' | 'connecting' = 'connected') =>
  ({ phase, rtt_ms: rtt, network: { loss_percent: loss, jitter_ms: jitter, send_kbps: null, receive_kbps: null } }) as VoiceStatus;

describe('connection verdict', () => {
  it.each([
    [status(130, null, null), 'fair'],
    [status(100, 5, 10), 'poor'],
    [status(119, 1.4, 19), 'good'],
    [status(120, null, null), 'fair'],
    [status(250, null, null), 'poor'],
    [status(10, 1.5, null), 'fair'],
    [status(10, null, 40), 'poor'],
    [status(null, null, null), 'unknown'],
    [status(10, 0, 0, 'connecting'), 'unknown'],
    [null, 'unknown']
  ])('%o is %s', (s, verdict) => {
    expect(voiceQuality(s)).toBe(verdict);
  });
});
