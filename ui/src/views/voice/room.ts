// The voice room of the running session, as the dock and the connection panel name it.
import { allChannels, instanceStore } from '$lib/workbench/instances.svelte';
import { sameId } from '$lib/bridge/json';
import type { VoiceStatus } from '$lib/voice/voice.svelte';

export function voiceRoomName(status: VoiceStatus): string | null {
  const view = instanceStore.instance(status.instance)?.view;
  const channel = allChannels(view).find((c) => sameId(c.id, status.channel));
  return (channel?.name as string | undefined) ?? null;
}

export function openVoiceRoom(status: VoiceStatus): void {
  instanceStore.open(status.instance);
  void instanceStore.select(status.channel);
}
