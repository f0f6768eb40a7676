import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShellHost } from '../bridge/shell';

type Call = { command: string; args: Record<string, unknown> };

/** The voice store inside a stand-in shell whose answers the test scripts. */
async function inShell(answer: (c: Call) => unknown = () => null) {
  vi.resetModules();
  const calls: Call[] = [];
  const host: ShellHost = {
    async invoke(command, body) {
      const call = { command, args: typeof body === 'string' ? JSON.parse(body) : {} };
      calls.push(call);
      const a = await answer(call);
      return JSON.stringify(a ?? null);
    },
    listen: async () => () => {},
    channel: () => ({ id: 1, toJSON: () => ({ id: 1 }) })
  };
  window.__KORVANE__ = host;
  const voice = await import('./voice.svelte');
  const { instanceStore } = await import('../workbench/instances.svelte');
  const cues: unknown[] = [];
  let now = 0;
  const store = new voice.VoiceStore(
    () => now,
    (i, e) => cues.push([i, e])
  );
  const connected = (state: string) => {
    instanceStore.instances = [{ info: { id: 1, server_url: 'https://a.example', username: 'anna' }, connection: { state }, view: null } as never];
  };
  const status = (over = {}) => ({
    instance: 1,
    channel: 22,
    phase: 'connected' as const,
    mode: 'voice_activity' as const,
    muted: true,
    deafened: false,
    speaking: [2],
    transmitting: false,
    group_code: 'x',
    rtt_ms: 20,
    network: { loss_percent: null, jitter_ms: null, send_kbps: null, receive_kbps: null },
    ...over
  });
  return { voice, store, calls, cues, connected, status, instanceStore, advance: (ms: number) => (now += ms) };
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__KORVANE__;
});

describe('transmit settings', () => {
  it.each([
    ['{"threshold": -80}', { threshold: -70 }],
    ['{"threshold": "abc"}', { threshold: -45 }],
    ['{"autoGain": "yes", "noiseSuppression": false}', { autoGain: true, noiseSuppression: false }],
    ['{"mode": "foo", "input": 5, "output": "hw:1"}', { mode: 'voice_activity', input: null, output: 'hw:1' }],
    ['{"mode": "push_to_talk", "threshold": -12.5}', { mode: 'push_to_talk', threshold: -12.5 }],
    ['kaputt', { mode: 'voice_activity', threshold: -45, autoGain: true }],
    [null, { input: null, output: null, noiseSuppression: true }]
  ])('reads %s', async (text, expected) => {
    const { voice } = await inShell();
    expect(voice.readTransmitSettings(text)).toMatchObject(expected);
  });

  it('sends a threshold to a running test but not without a session or test, and restarts the test without a gate for push-to-talk', async () => {
    const { store, calls } = await inShell();
    store.setThreshold(-30);
    expect(calls).toEqual([]);
    await store.startTest();
    store.setThreshold(-90);
    store.setMode('push_to_talk');
    await vi.runOnlyPendingTimersAsync();
    expect(calls.map((c) => [c.command, c.args.threshold])).toEqual([
      ['voice_test_start', -30],
      ['voice_threshold', -70],
      ['voice_test_start', null]
    ]);
    expect(JSON.parse(localStorage.getItem('korvane.voice')!)).toMatchObject({ mode: 'push_to_talk', threshold: -70 });
  });
});

describe('rejoin after a lost connection', () => {
  it('waits 1, 2, 5, 10 and then 30 s between attempts that find the instance not connected, with the previous flags', async () => {
    const t = await inShell((c) => {
      if (c.command === 'voice_join') throw { error: JSON.stringify({ code: 'not_connected', detail: null }) };
    });
    t.connected('connected');
    t.store.onVoice({ instance: 1, status: t.status(), error: null });
    t.store.onVoice({ instance: 1, status: null, error: { code: 'connection_lost', detail: null } });
    expect(t.cues).toEqual([[1, 'disconnected']]);
    const at: number[] = [];
    for (const wait of [1000, 2000, 5000, 10000, 30000, 30000]) {
      await vi.advanceTimersByTimeAsync(wait - 1);
      const before = t.calls.length;
      await vi.advanceTimersByTimeAsync(1);
      at.push(t.calls.length - before);
    }
    expect(at).toEqual([1, 1, 1, 1, 1, 1]);
    expect(t.calls[0].args.args).toMatchObject({ instance: 1, channel: 22, muted: true, deafened: false, mode: 'voice_activity', threshold: -45 });
    expect(t.store.rejoin?.attempt).toBe(6);
  });

  it('plays one cue for a reconnecting instance and a lost session within 5 s, rejoins at once on reconnect, and drops the rejoin when the instance is disconnected', async () => {
    const t = await inShell();
    t.connected('reconnecting');
    t.store.onConnection(1, { state: 'connected' });
    t.store.onVoice({ instance: 1, status: t.status(), error: null });
    t.store.onConnection(1, { state: 'reconnecting', reason: null });
    t.advance(4000);
    t.store.onVoice({ instance: 1, status: null, error: { code: 'connection_lost', detail: null } });
    expect(t.cues).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.calls).toEqual([]);
    t.connected('connected');
    t.store.onConnection(1, { state: 'connected' });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.calls.map((c) => c.command)).toEqual(['voice_join']);
    t.store.onVoice({ instance: 1, status: t.status({ phase: 'connected' }), error: null });
    expect(t.store.rejoin).toBeNull();

    t.store.onVoice({ instance: 1, status: null, error: { code: 'connection_lost', detail: null } });
    t.store.onConnection(1, { state: 'disconnected', reason: null });
    expect(t.store.rejoin).toBeNull();
    t.store.onVoice({ instance: 1, status: t.status(), error: null });
    t.store.onVoice({ instance: 1, status: null, error: { code: 'connection_lost', detail: null } });
    expect(t.store.rejoin).toBeNull();
  });

  it('ignores a failing attempt after the rejoin was cancelled', async () => {
    let fail: (e: unknown) => void = () => {};
    const t = await inShell((c) => (c.command === 'voice_join' ? new Promise((_, no) => (fail = no)) : null));
    t.connected('connected');
    t.store.onVoice({ instance: 1, status: t.status(), error: null });
    t.store.onVoice({ instance: 1, status: null, error: { code: 'connection_lost', detail: null } });
    await vi.advanceTimersByTimeAsync(1000);
    t.store.cancelRejoin();
    fail({ error: JSON.stringify({ code: 'voice_failed', detail: null }) });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.error).toBeNull();
    expect(t.store.rejoin).toBeNull();
  });
});

describe('status, presence and people', () => {
  it('releases push-to-talk when the window loses focus', async () => {
    const t = await inShell();
    t.store.onVoice({ instance: 1, status: t.status({ mode: 'push_to_talk' }), error: null });
    t.store.setPtt(true);
    window.dispatchEvent(new Event('blur'));
    await vi.advanceTimersByTimeAsync(0);
    expect(t.calls.map((c) => [c.command, c.args.pressed])).toEqual([
      ['voice_ptt', true],
      ['voice_ptt', false]
    ]);
  });

  it('shows deafened alone, counts server mutes, and lets the own session win over the server copy', async () => {
    const t = await inShell();
    t.store.onVoice({ instance: 1, status: t.status({ muted: false, transmitting: true }), error: null });
    const view = {
      me: 1,
      voice_states: { '1': { muted: true }, '2': { muted: true, streaming: true }, '3': {} },
      members: [{ user: 2, server_deafened: true }, { user: 3, server_muted: true }]
    };
    expect(t.store.presence(view, 1, 22, 1)).toEqual({ muted: false, deafened: false, streaming: false, video: false, speaking: true });
    expect(t.store.presence(view, 1, 22, 2)).toEqual({ muted: true, deafened: true, streaming: true, video: false, speaking: true });
    expect(t.store.presence(view, 1, 22, 3)).toMatchObject({ muted: true, deafened: false, speaking: false });
    expect(t.store.presence(view, 1, 23, 2).speaking).toBe(false);
  });

  it('keeps only what differs from the defaults', async () => {
    const { voice } = await inShell();
    expect(voice.reducePerson({ volume: 1, muted: false, alias: '  ' })).toBeNull();
    expect(voice.reducePerson({ volume: 0.5, muted: true, alias: 'x'.repeat(40) })).toEqual({ volume: 0.5, muted: true, alias: 'x'.repeat(32) });
    expect(voice.readPerson({ volume: 7, muted: 'yes', alias: ' Bea ' })).toEqual({ volume: 2, muted: false, alias: 'Bea' });
    expect(voice.readPerson('kaputt')).toEqual({ volume: 1, muted: false, alias: null });
  });

  it('gives gains other than 1 for the members of the session instance', async () => {
    const t = await inShell();
    const { preferences } = await import('../settings/preferences.svelte');
    t.instanceStore.instances = [
      { info: { id: 1, server_url: 'https://a.example', username: 'anna' }, connection: { state: 'connected' }, view: { members: [{ user: 2 }, { user: 3 }, { user: 4 }] } } as never
    ];
    preferences.data = { people: { 'https://a.example#2': { volume: 1.5 }, 'https://a.example#3': { muted: true, volume: 0.2 } } };
    expect(t.voice.peopleStore.gains(1)).toEqual([
      [2, 1.5],
      [3, 0]
    ]);
  });

  it('sends the gains once per session and again when a volume changes, not with every status', async () => {
    const t = await inShell();
    t.instanceStore.instances = [
      { info: { id: 1, server_url: 'https://a.example', username: 'anna' }, connection: { state: 'connected' }, view: { members: [{ user: 2 }] } } as never
    ];
    const stop = t.voice.peopleStore.install();
    t.voice.voiceStore.onVoice({ instance: 1, status: t.status(), error: null });
    await vi.advanceTimersByTimeAsync(0);
    t.voice.voiceStore.onVoice({ instance: 1, status: t.status({ rtt_ms: 31 }), error: null });
    await vi.advanceTimersByTimeAsync(0);
    await t.voice.peopleStore.set(1, 2, { volume: 0.5 });
    await vi.advanceTimersByTimeAsync(0);
    stop();
    expect(t.calls.filter((c) => c.command === 'voice_volumes').map((c) => c.args.volumes)).toEqual([[], [[2, 0.5]]]);
  });

  it('fills the meter from -70 to -10 dBFS and leaves it empty without a level', async () => {
    const { voice } = await inShell();
    expect([null, -80, -70, -40, -10, 0].map(voice.meterFraction)).toEqual([0, 0, 0, 0.5, 1, 1]);
  });
});
