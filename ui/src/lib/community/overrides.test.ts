import { describe, expect, it } from 'vitest';
import { bitValue, overridesToSave, sameOverrides, withBit } from './overrides';
import { permissionBits as P, type Override } from './permissions';

const everyone = (allow: number, deny: number): Override => ({ target: { type: 'everyone' }, allow, deny });
const role = (id: number, allow: number, deny = 0): Override => ({ target: { type: 'role', id }, allow, deny });
const member = (id: number, allow: number, deny = 0): Override => ({ target: { type: 'member', id }, allow, deny });

describe('overrides editor', () => {
  it('sets a bit to allow, deny and back to default; an emptied entry is neither sent nor a change', () => {
    const start = [role(5, P.SPEAK)];
    let working = withBit(start, { type: 'everyone' }, P.SEND_MESSAGES, 'allow');
    expect(bitValue(working, 'everyone', P.SEND_MESSAGES)).toBe('allow');
    working = withBit(working, { type: 'everyone' }, P.SEND_MESSAGES, 'deny');
    expect(working.find((o) => o.target.type === 'everyone')).toEqual(everyone(0, P.SEND_MESSAGES));
    working = withBit(working, { type: 'everyone' }, P.SEND_MESSAGES, 'inherit');
    expect(bitValue(working, 'everyone', P.SEND_MESSAGES)).toBe('inherit');
    const sent = overridesToSave(start, start, working);
    expect(sent).toEqual([role(5, P.SPEAK)]);
    expect(sameOverrides(sent, start)).toBe(true);
    expect(start).toEqual([role(5, P.SPEAK)]);
  });

  it('sends member entries back as they are', () => {
    const start = [member(7, 0, P.SEND_MESSAGES), everyone(0, P.VIEW_CHANNEL)];
    const working = withBit(start, { type: 'role', id: 5 }, P.JOIN_VOICE, 'allow');
    expect(overridesToSave(start, start, working)).toEqual([member(7, 0, P.SEND_MESSAGES), everyone(0, P.VIEW_CHANNEL), role(5, P.JOIN_VOICE)]);
  });

  it('keeps what another administrator changed meanwhile and replaces only the edited targets', () => {
    const start = [everyone(0, P.VIEW_CHANNEL), role(5, P.SPEAK)];
    // Here: role 5 also gets JOIN_VOICE. Meanwhile elsewhere: role 6 is denied speaking, member 9
    // is let in, and the everyone entry also denies reactions.
    const working = withBit(start, { type: 'role', id: 5 }, P.JOIN_VOICE, 'allow');
    const latest = [everyone(0, P.VIEW_CHANNEL | P.ADD_REACTIONS), role(5, P.SPEAK), role(6, 0, P.SPEAK), member(9, P.VIEW_CHANNEL)];
    expect(overridesToSave(latest, start, working)).toEqual([
      everyone(0, P.VIEW_CHANNEL | P.ADD_REACTIONS),
      role(5, P.SPEAK | P.JOIN_VOICE),
      role(6, 0, P.SPEAK),
      member(9, P.VIEW_CHANNEL)
    ]);
    // A target the other administrator removed and this editor cleared stays removed.
    const cleared = withBit(start, { type: 'role', id: 5 }, P.SPEAK, 'inherit');
    expect(overridesToSave([everyone(0, P.VIEW_CHANNEL)], start, cleared)).toEqual([everyone(0, P.VIEW_CHANNEL)]);
  });
});
