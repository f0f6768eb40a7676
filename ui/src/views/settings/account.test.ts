import { beforeAll, describe, expect, it, vi } from 'vitest';
import { languageState } from '$lib/i18n/i18n.svelte';
import { changeAvatar, passwordProblem, saveProfiles } from './account';

beforeAll(() => languageState.apply('de'));

describe('account rules', () => {
  it('validates the new password before the repetition', () => {
    const table: [string, string, string | null][] = [
      ['', '', null],
      ['1234567', '', 'Mindestens 8 Zeichen.'],
      ['1234567', 'x', 'Mindestens 8 Zeichen.'],
      ['12345678', '', null],
      ['12345678', '12345679', 'Die Passwörter stimmen nicht überein.'],
      ['12345678', '12345678', null],
      ['', 'x', 'Die Passwörter stimmen nicht überein.']
    ];
    for (const [next, repeat, want] of table) expect(passwordProblem(next, repeat), `${next}/${repeat}`).toBe(want);
  });

  it('names the instances a profile was not saved on', async () => {
    const targets = [
      { id: 1, name: 'Alpha' },
      { id: 2, name: 'Beta' },
      { id: 3, name: 'Gamma' }
    ];
    const save = (id: number | bigint) => (id === 1 ? Promise.resolve() : Promise.reject({ code: 'forbidden', detail: null }));
    expect(await saveProfiles(targets, save)).toBe('Nicht gespeichert auf: Beta, Gamma');
    expect(await saveProfiles([targets[1]], save)).toBe('Dafür fehlt dir ein Recht');
    expect(await saveProfiles([targets[0]], save)).toBeNull();
  });

  it('deletes the uploaded picture when it cannot be made the avatar', async () => {
    const files = {
      upload: vi.fn(async () => 77),
      setAvatar: vi.fn(async (): Promise<void> => Promise.reject({ code: 'forbidden', detail: null })),
      remove: vi.fn(async () => {})
    };
    const file = new File([new Uint8Array(4)], 'me.png', { type: 'image/png' });
    await expect(changeAvatar(files, 5, file)).rejects.toEqual({ code: 'forbidden', detail: null });
    expect(files.upload).toHaveBeenCalledWith(5, file, { stripMetadata: true });
    expect(files.remove).toHaveBeenCalledWith(5, 77);
    files.setAvatar.mockResolvedValueOnce(undefined);
    files.remove.mockClear();
    await changeAvatar(files, 5, file);
    expect(files.remove).not.toHaveBeenCalled();
  });
});
