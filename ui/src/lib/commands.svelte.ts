// Everything the user can do from the keyboard, as one registry rebuilt from the stores on every
// read: labels, keys (defaults overlaid by the user's bindings), availability with the reason, and
// the action. The key dispatcher, the palette, the bars and the keymap page all read it.
import { adminPagesAllowed } from './admin';
import { errorMessage } from './bridge';
import { startCreateChannel } from './channels';
import { translate } from './i18n.svelte';
import { instanceStore } from './instances.svelte';
import { canonicalKeys, matchesKeys } from './keys';
import { overlays } from './overlays.svelte';
import { hasPermissions, permissionBits as P } from './permissions';
import { appearanceState, preferences } from './preferences.svelte';
import { memberName, type MemberLike } from './files';
import type { PaletteEntry } from './palette';
import { hostOf, instanceColor, instanceName } from './presentation';
import { inShell, invoke, listen } from './shell';
import { confirmSignOut } from './signout';
import { uiStore } from './ui.svelte';
import { voiceStore } from './voice.svelte';

export type CommandGroup = 'general' | 'navigation' | 'manage' | 'voice';

export interface Command {
  id: string;
  label: string;
  keymapLabel?: string;
  icon: string;
  group: CommandGroup;
  keys?: string;
  altKeys?: string;
  defaultKeys?: string;
  reason?: string;
  hidden?: boolean;
  global?: { focus?: true };
  run: () => void;
  release?: () => void;
}

type Declared = Omit<Command, 'keys' | 'altKeys'>;
export type Pair = [string | null, string | null];
export type Bindings = Record<string, Pair>;

// ---- user bindings ----

function isPair(value: unknown): value is Pair {
  return Array.isArray(value) && value.length === 2 && value.every((v) => v === null || typeof v === 'string');
}

/** The valid entries of the stored `keymap.bindings`: pairs of two items, each a combination or null. */
export function readBindings(section: unknown = preferences.data.keymap): Bindings {
  const raw = (section as { bindings?: unknown } | undefined)?.bindings;
  const out: Bindings = {};
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return out;
  for (const [id, pair] of Object.entries(raw)) if (isPair(pair)) out[id] = [pair[0], pair[1]];
  return out;
}

/** The pair in use: the stored entry, else the default keys and no alternative. */
export function bindingFor(id: string, defaultKeys: string | undefined, bindings: Bindings = readBindings()): Pair {
  return Object.hasOwn(bindings, id) ? bindings[id] : [defaultKeys ?? null, null];
}

const bound = (keys: string | null) => (keys ? keys : undefined);

export interface KeySlot {
  id: string;
  slot: 0 | 1;
}

/** The first other command slot, in registry order, bound to the same combination. */
export function findKeyConflict(commands: Command[], combination: string, id: string, slot: 0 | 1): KeySlot | null {
  const want = canonicalKeys(combination);
  for (const c of commands) {
    for (const s of [0, 1] as const) {
      if (c.id === id && s === slot) continue;
      const keys = s === 0 ? c.keys : c.altKeys;
      if (keys && canonicalKeys(keys) === want) return { id: c.id, slot: s };
    }
  }
  return null;
}

export interface BindingChange extends KeySlot {
  keys: string | null;
}

/** Applies the changes to the stored bindings and writes the section once; default pairs are not stored. */
export function saveBindings(commands: Command[], changes: BindingChange[]): Promise<unknown> {
  const bindings = readBindings();
  for (const change of changes) {
    const command = commands.find((c) => c.id === change.id);
    const defaultKeys = command?.defaultKeys ? canonicalKeys(command.defaultKeys) : null;
    const pair: Pair = [...bindingFor(change.id, defaultKeys ?? undefined, bindings)];
    pair[change.slot] = change.keys ? canonicalKeys(change.keys) : null;
    if (pair[0] === defaultKeys && pair[1] === null) delete bindings[change.id];
    else bindings[change.id] = pair;
  }
  return preferences.set('keymap', { bindings });
}

export function resetBindings(id?: string): Promise<unknown> {
  const bindings = id === undefined ? {} : readBindings();
  if (id !== undefined) delete bindings[id];
  return preferences.set('keymap', { bindings });
}

export function isCustomised(id: string): boolean {
  return Object.hasOwn(readBindings(), id);
}

// ---- the registry ----

/** Opens the instance `step` places further, wrapping; with none open, the first or the last. */
export function switchInstance(step: 1 | -1): void {
  const list = instanceStore.instances;
  const n = list.length;
  if (n === 0) return;
  const at = list.findIndex((e) => e === instanceStore.current);
  const next = at < 0 ? (step > 0 ? 0 : n - 1) : (((at + step) % n) + n) % n;
  instanceStore.open(list[next].info.id);
}

function declared(): Declared[] {
  const usable = instanceStore.usable && instanceStore.current !== null;
  const view = usable ? instanceStore.view : null;
  const openInstance = usable ? undefined : translate('reasons.openInstance');
  const needs = (bit: number, reason: string) => openInstance ?? (hasPermissions(view?.permissions, bit) ? undefined : translate(reason));
  const instances = instanceStore.instances;
  const oneInstance = instances.length > 1 ? undefined : translate('reasons.oneInstance');
  const admin = adminPagesAllowed(instanceStore);
  const current = instanceStore.current;
  const dark = appearanceState.theme === 'dark';
  const status = voiceStore.status;
  const inVoice = status ? undefined : translate('reasons.inVoice');

  return [
    { id: 'palette', label: translate('commands.palette'), icon: 'search', group: 'general', defaultKeys: 'Mod+K', global: { focus: true }, run: () => (uiStore.palette = true) },
    { id: 'browser', label: translate('common.allInstances'), icon: 'instances', group: 'navigation', defaultKeys: 'Mod+0', run: () => instanceStore.open(null) },
    { id: 'add-instance', label: translate('commands.addInstance'), icon: 'plus', group: 'manage', defaultKeys: 'Mod+Shift+N', run: () => (uiStore.addInstance = {}) },
    { id: 'next-instance', label: translate('commands.nextInstance'), icon: 'instances', group: 'navigation', defaultKeys: 'Mod+PageDown', reason: oneInstance, run: () => switchInstance(1) },
    { id: 'prev-instance', label: translate('commands.prevInstance'), icon: 'instances', group: 'navigation', defaultKeys: 'Mod+PageUp', reason: oneInstance, run: () => switchInstance(-1) },
    ...instances.slice(0, 9).map((entry, i): Declared => {
      const name = instanceName(entry);
      return {
        id: `instance-${i + 1}`,
        label: translate('commands.switchTo', { name }),
        keymapLabel: translate('commands.instanceSlot', { n: i + 1, name }),
        icon: 'instances',
        group: 'navigation',
        defaultKeys: `Mod+${i + 1}`,
        run: () => instanceStore.open(entry.info.id)
      };
    }),
    {
      id: 'inspector',
      label: translate(uiStore.inspector ? 'commands.inspectorHide' : 'commands.inspectorShow'),
      icon: 'inspector',
      group: 'general',
      defaultKeys: 'Mod+I',
      reason: openInstance,
      run: () => uiStore.toggleInspector()
    },
    { id: 'prev', label: translate('commands.prevChannel'), icon: 'up', group: 'navigation', defaultKeys: 'Alt+ArrowUp', reason: openInstance, run: () => instanceStore.selectRelative(-1) },
    { id: 'next', label: translate('commands.nextChannel'), icon: 'chevron-down', group: 'navigation', defaultKeys: 'Alt+ArrowDown', reason: openInstance, run: () => instanceStore.selectRelative(1) },
    { id: 'new-text', label: translate('commands.newText'), icon: 'text', group: 'manage', reason: needs(P.MANAGE_CHANNEL, 'reasons.manageChannels'), run: () => startCreateChannel('text') },
    { id: 'new-voice', label: translate('commands.newVoice'), icon: 'voice', group: 'manage', reason: needs(P.MANAGE_CHANNEL, 'reasons.manageChannels'), run: () => startCreateChannel('voice') },
    { id: 'settings', label: translate('commands.settings'), icon: 'settings', group: 'general', defaultKeys: 'Mod+,', run: () => (uiStore.settings = usable ? 'account' : 'appearance') },
    { id: 'profile', label: translate('commands.profile'), icon: 'user', group: 'general', reason: openInstance, run: () => (uiStore.settings = 'account') },
    {
      id: 'admin',
      label: translate('commands.admin'),
      icon: 'lock',
      group: 'manage',
      defaultKeys: 'Mod+Shift+,',
      reason: openInstance ?? (admin.length === 0 ? translate('reasons.admin') : undefined),
      run: () => (uiStore.admin = admin[0]?.id ?? null)
    },
    { id: 'roles', label: translate('commands.roles'), icon: 'roles', group: 'manage', reason: needs(P.MANAGE_ROLES, 'reasons.manageRoles'), run: () => (uiStore.admin = 'roles') },
    {
      id: 'theme',
      label: translate(dark ? 'commands.themeLight' : 'commands.themeDark'),
      keymapLabel: translate('commands.theme'),
      icon: dark ? 'sun' : 'moon',
      group: 'general',
      defaultKeys: 'Mod+Shift+L',
      run: () => void uiStore.toggleTheme().catch((e) => overlays.notify(errorMessage(e)))
    },
    { id: 'language', label: translate('commands.language'), icon: 'settings', group: 'general', run: () => (uiStore.settings = 'region') },
    {
      id: 'logout',
      label: current ? translate('commands.logoutFrom', { name: instanceName(current) }) : translate('common.logoutEllipsis'),
      icon: 'logout',
      group: 'manage',
      reason: current ? undefined : translate('reasons.openInstance'),
      run: () => current && void confirmSignOut(current.info.id)
    },
    {
      id: 'push-to-talk',
      label: translate('commands.pushToTalk'),
      icon: 'mic',
      group: 'voice',
      defaultKeys: 'V',
      reason: inVoice ?? (status?.mode === 'push_to_talk' ? undefined : translate('reasons.pushToTalk')),
      hidden: true,
      global: {},
      run: () => void (voiceStore.pttHeld || voiceStore.setPtt(true)),
      release: () => void (voiceStore.pttHeld && voiceStore.setPtt(false))
    },
    {
      id: 'voice-mute',
      label: translate(status?.muted ? 'voice.unmute' : 'voice.mute'),
      keymapLabel: translate('commands.toggleMute'),
      icon: 'mic',
      group: 'voice',
      defaultKeys: 'Mod+Shift+M',
      reason: inVoice,
      global: {},
      run: () => voiceStore.toggleMute()
    },
    {
      id: 'voice-deafen',
      label: translate(status?.deafened ? 'voice.undeafen' : 'voice.deafen'),
      keymapLabel: translate('commands.toggleDeafen'),
      icon: 'headphones',
      group: 'voice',
      defaultKeys: 'Mod+Shift+D',
      reason: inVoice,
      global: {},
      run: () => voiceStore.toggleDeafen()
    },
    { id: 'voice-leave', label: translate('voice.leave'), icon: 'hangup', group: 'voice', reason: inVoice, global: {}, run: () => voiceStore.leave() }
  ];
}

/** The registry with the effective keys. */
export function commandList(): Command[] {
  const bindings = readBindings();
  return declared().map((c) => {
    const [keys, altKeys] = bindingFor(c.id, c.defaultKeys, bindings);
    return { ...c, keys: bound(keys), altKeys: bound(altKeys) };
  });
}

export function commandById(id: string): Command | undefined {
  return commandList().find((c) => c.id === id);
}

/** The effective primary keys of a command, for key captions and tooltips. */
export function commandKeys(id: string): string | undefined {
  return commandById(id)?.keys;
}

// ---- the key dispatcher ----

function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || typeof el.matches !== 'function') return false;
  return el.matches('input, textarea, select') || el.isContentEditable;
}

const finalKey = (combination: string) => (combination.split('+').pop() ?? '').toLowerCase();

export interface KeyDispatcher {
  keydown(event: KeyboardEvent): void;
  keyup(event: KeyboardEvent): void;
  blur(): void;
  readonly held: Map<string, { key: string; release: () => void }>;
}

/** The workbench's window listeners: commands by key, hold commands until their key goes up. */
export function createKeyDispatcher(): KeyDispatcher {
  const held = new Map<string, { key: string; release: () => void }>();

  function keydown(event: KeyboardEvent) {
    if (!instanceStore.ready || instanceStore.instances.length === 0 || overlays.confirmation || event.defaultPrevented) return;
    const typing = inTextField(event.target);
    for (const command of commandList()) {
      if (command.reason) continue;
      const match = [command.keys, command.altKeys].find(
        (keys) => keys && matchesKeys(event, canonicalKeys(keys)) && !(typing && !keys.includes('+'))
      );
      if (!match) continue;
      event.preventDefault();
      if (command.release) {
        if (event.repeat || held.has(command.id)) return;
        held.set(command.id, { key: finalKey(match), release: command.release });
      }
      command.run();
      return;
    }
    if (event.key === 'Escape' && !uiStore.palette && uiStore.settings === null && uiStore.admin === null && !overlays.menu) {
      uiStore.member = null;
    }
  }

  function keyup(event: KeyboardEvent) {
    const bare = { key: event.key, code: event.code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false };
    for (const [id, h] of held) {
      if (matchesKeys(bare, h.key) || event.key.toLowerCase() === h.key) {
        held.delete(id);
        h.release();
      }
    }
  }

  function blur() {
    for (const [id, h] of held) {
      held.delete(id);
      h.release();
    }
  }

  return { keydown, keyup, blur, held };
}

// ---- system-wide shortcuts ----

/** A system-wide shortcut from the backend: runs (or releases) an available global command. */
export function runGlobalShortcut(id: unknown, pressed: unknown): void {
  const command = commandList().find((c) => c.id === id && c.global);
  if (!command || command.reason) return;
  if (pressed) {
    if (command.global?.focus) invoke('system_show').catch(() => {});
    command.run();
  } else {
    command.release?.();
  }
}

/** Inside the shell: listens for the backend's system-wide shortcut presses. */
export function installGlobalShortcuts(): void {
  if (!inShell) return;
  void listen('korvane://global_shortcut', (payload) => {
    const p = (payload ?? {}) as { id?: unknown; pressed?: unknown };
    runGlobalShortcut(p.id, p.pressed === true);
  });
}

// ---- the palette's entries ----

/** Channels and members of the open usable instance, every instance, then the listable commands. */
export function paletteEntries(): PaletteEntry[] {
  const entries: PaletteEntry[] = [];
  const usable = instanceStore.usable && instanceStore.current !== null;
  const commands = commandList();
  if (usable) {
    for (const c of instanceStore.channels) {
      const voice = c.kind === 'voice';
      entries.push({
        key: `c${c.id}`,
        group: 'channels',
        label: c.name ?? '',
        hint: translate(voice ? 'common.voiceRoom' : 'common.textChannel'),
        icon: voice ? 'voice' : 'text',
        run: () => void instanceStore.select(c.id).catch(() => {})
      });
    }
  }
  instanceStore.instances.forEach((entry, i) => {
    const unread = instanceStore.totalUnread(entry);
    const host = hostOf(entry.info.server_url);
    const name = instanceName(entry);
    entries.push({
      key: `i${entry.info.id}`,
      group: 'instances',
      label: name,
      hint: unread > 0 ? `${translate('common.newCount', { count: unread })} · ${host}` : host,
      stone: { name, color: instanceColor(entry.info) },
      keys: i < 9 ? commands.find((c) => c.id === `instance-${i + 1}`)?.keys : undefined,
      run: () => instanceStore.open(entry.info.id)
    });
  });
  if (usable) {
    for (const m of (instanceStore.view?.members as (MemberLike & { color?: string | null })[] | undefined) ?? []) {
      entries.push({
        key: `m${m.user}`,
        group: 'members',
        label: memberName(m),
        hint: `@${m.username}`,
        stone: { name: memberName(m), color: m.color ?? null },
        run: () => uiStore.showMember(m.user)
      });
    }
  }
  const noInstance = instanceStore.current === null;
  for (const c of commands) {
    if (c.id === 'palette' || c.hidden || c.id.startsWith('instance-')) continue;
    if (noInstance && c.reason) continue;
    entries.push({ key: `x${c.id}`, group: 'commands', label: c.label, reason: c.reason, icon: c.icon, keys: c.keys, run: c.run });
  }
  return entries;
}
