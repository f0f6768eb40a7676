import { describe, expect, it } from 'vitest';
import type { FilesApi } from '$lib/bridge/files';
import { uploadAndUse } from './upload';

/** A files API that records uploads and deletions; `failing` names the steps that fail. */
function fakeFiles(failing: ('upload' | 'remove')[] = []) {
  const log: string[] = [];
  const api = {
    async upload(_instance: number, file: File) {
      log.push(`upload ${file.name}`);
      if (failing.includes('upload')) throw { code: 'file_too_large', detail: null };
      return 7;
    },
    async remove(_instance: number, id: number) {
      log.push(`remove ${id}`);
      if (failing.includes('remove')) throw { code: 'internal', detail: null };
    }
  } as unknown as FilesApi;
  return { api, log };
}

const file = new File(['x'], 'a.png', { type: 'image/png' });

describe('an upload the next command uses', () => {
  it('hands the id on and keeps the file when the command succeeds', async () => {
    const { api, log } = fakeFiles();
    expect(await uploadAndUse(1, file, async (id) => `used ${id}`, {}, api)).toBe('used 7');
    expect(log).toEqual(['upload a.png']);
  });

  it.each([
    ['deletes the file and passes the failure on', [] as ('upload' | 'remove')[], ['upload a.png', 'remove 7']],
    ['ignores a failed deletion', ['remove'] as ('upload' | 'remove')[], ['upload a.png', 'remove 7']]
  ])('when the command fails, %s', async (_, failing, expected) => {
    const { api, log } = fakeFiles(failing);
    await expect(uploadAndUse(1, file, async () => Promise.reject({ code: 'conflict', detail: null }), {}, api)).rejects.toEqual({ code: 'conflict', detail: null });
    expect(log).toEqual(expected);
  });

  it('runs no command after a failed upload', async () => {
    const { api, log } = fakeFiles(['upload']);
    let used = false;
    await expect(uploadAndUse(1, file, async () => (used = true), {}, api)).rejects.toMatchObject({ code: 'file_too_large' });
    expect([used, log]).toEqual([false, ['upload a.png']]);
  });
});
