// The UI's picture of the user's voice connection, as far as the workbench reads it: whether a
// voice session runs (its status), push-to-talk and the pending rejoin. Joining and the session's
// status events belong to the voice views; outside the shell no voice command is ever called.
import { errorMessage } from './bridge';
import { inShell, invoke } from './shell';
import { sameId, type Id } from './json';

export interface VoiceStatus {
  instance: Id;
  channel: Id;
  phase: 'connecting' | 'connected';
  mode: 'voice_activity' | 'push_to_talk';
  muted: boolean;
  deafened: boolean;
  [key: string]: unknown;
}

export interface Rejoin {
  instance: Id;
  channel: Id;
  muted: boolean;
  deafened: boolean;
  attempt: number;
}

export class VoiceStore {
  readonly demo = !inShell;
  status = $state.raw<VoiceStatus | null>(null);
  error = $state<string | null>(null);
  pttHeld = $state(false);
  rejoin = $state.raw<Rejoin | null>(null);
  rejoinTimer: ReturnType<typeof setTimeout> | null = null;

  private inSession(command: string, args: Record<string, unknown>) {
    if (!this.status) return;
    invoke(command, args).catch((e) => (this.error = errorMessage(e)));
  }

  setPtt(pressed: boolean) {
    this.pttHeld = pressed;
    this.inSession('voice_ptt', { pressed });
  }
  toggleMute() {
    if (this.status) this.inSession('voice_mute', { muted: !this.status.muted });
  }
  toggleDeafen() {
    if (this.status) this.inSession('voice_deafen', { deafened: !this.status.deafened });
  }
  leave() {
    this.cancelRejoin();
    if (!inShell) return;
    invoke('voice_leave').catch(() => (this.status = null));
  }
  cancelRejoin() {
    if (this.rejoinTimer) clearTimeout(this.rejoinTimer);
    this.rejoinTimer = null;
    this.rejoin = null;
  }

  // ---- what the navigator asks: in a room, busy, joining ----

  joining = $state(false);

  get busy() {
    return this.joining;
  }
  inRoom(instance: Id | null, channel: Id): boolean {
    return !!this.status && sameId(this.status.instance, instance) && sameId(this.status.channel, channel);
  }
  join(instance: Id, channel: Id) {
    this.cancelRejoin();
    if (!inShell || this.joining) return;
    this.joining = true;
    this.error = null;
    invoke('voice_join', { instance, channel })
      .catch((e) => (this.error = errorMessage(e)))
      .finally(() => (this.joining = false));
  }
}

export const voiceStore = new VoiceStore();
