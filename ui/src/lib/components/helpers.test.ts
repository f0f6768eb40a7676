import { beforeAll, describe, expect, it, vi } from 'vitest';
import { buildEmojiSet, linkCustomEmoji, parseCustomEmojiKey, recentEmoji, rememberEmoji, splitCodeSpans } from '../community/emoji';
import { fileUrl, isPreviewableImage, memberName, setAliasLookup, uploadHeaders, type FilesApi } from '../bridge/files';
import { formatBytes, formatLocale, formatRelative, weekdayName } from '../i18n/format';
import { languageState } from '../i18n/i18n.svelte';
import { initialInspector, UiStore } from '../workbench/ui.svelte';
import { Overlays } from './overlays.svelte';
import { placeMenu, placeTooltip, roleInk, stoneInitial } from './design';

beforeAll(() => languageState.apply('en'));

describe('files', () => {
  it('builds upload headers', () => {
    expect(uploadHeaders(7, { name: 'Ä b.png' })).toEqual({ instance: '7', name: '%C3%84%20b.png', 'strip-metadata': '1' });
    expect(uploadHeaders(18446744073709551615n, {}, { stripMetadata: false })['strip-metadata']).toBe('0');
    expect(uploadHeaders(1, {}, { name: '' }).name).toBe('file');
  });

  it('fetches a file once, shares the promise, retries after a failure, and never types blobs as script', async () => {
    const content = vi.fn().mockRejectedValueOnce({ code: 'not_found', detail: null }).mockResolvedValue(new ArrayBuffer(3));
    const api = { content } as unknown as FilesApi;
    const blobs: Blob[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => (blobs.push(b), `blob:${blobs.length}`));
    await expect(fileUrl(1, 5, 'image/png', api)).rejects.toEqual({ code: 'not_found', detail: null });
    const [a, b] = await Promise.all([fileUrl(1, 5, 'image/png', api), fileUrl(1, 5, 'image/png', api)]);
    expect(a).toBe(b);
    expect(content).toHaveBeenCalledTimes(2);
    await fileUrl(1, 6, 'text/html', api);
    await fileUrl(1, 7, 'image/svg+xml', api);
    expect(blobs.map((x) => x.type)).toEqual(['image/png', 'application/octet-stream', 'application/octet-stream']);
    expect(isPreviewableImage('image/SVG+xml; charset=utf-8')).toBe(false);
    expect(isPreviewableImage('image/webp')).toBe(true);
  });

  it('names members by alias, display name, then username', () => {
    expect(memberName({ user: 1, username: 'mara', display_name: null })).toBe('mara');
    expect(memberName({ user: 1, username: 'mara', display_name: 'Mara' })).toBe('Mara');
    setAliasLookup(() => 'Chefin');
    expect(memberName({ user: 1, username: 'mara', display_name: 'Mara' })).toBe('Chefin');
    setAliasLookup(null);
  });
});

describe('emoji', () => {
  it.each([
    ['a `b` c', [[false, 'a '], [true, '`b`'], [false, ' c']]],
    ['``x`y``', [[true, '``x`y``']]],
    ['`open only', [[false, '`open only']]],
    ['``a` ``b``', [[true, '``a` ``'], [false, 'b``']]],
    ['', []]
  ])('splitCodeSpans(%j)', (text, want) => {
    expect(splitCodeSpans(text).map((s) => [s.code, s.text])).toEqual(want);
  });

  it('links known custom emoji outside code', () => {
    const emojis = [{ id: 7, name: 'party' }];
    expect(linkCustomEmoji(':party: `:party:` <:party:7> a:party: :nothere:', emojis)).toBe(
      '<:party:7> `:party:` <:party:7> a:party: :nothere:'
    );
    expect(linkCustomEmoji(':party:', [])).toBe(':party:');
    expect(parseCustomEmojiKey('custom:12')).toBe(12);
    expect(parseCustomEmojiKey('custom:18446744073709551615')).toBe(18446744073709551615n);
    expect(parseCustomEmojiKey('custom:x')).toBeNull();
    expect(parseCustomEmojiKey('👍')).toBeNull();
  });

  it('keeps a recent list of 24 without duplicates', () => {
    localStorage.setItem('korvane.emoji.recent', '["a",1,"b","c"]');
    expect(recentEmoji()).toEqual(['a', 'b', 'c']);
    rememberEmoji('c');
    expect(recentEmoji()).toEqual(['c', 'a', 'b']);
    for (let i = 0; i < 30; i++) rememberEmoji(`e${i}`);
    expect(recentEmoji()).toHaveLength(24);
    expect(recentEmoji()[0]).toBe('e29');
    localStorage.setItem('korvane.emoji.recent', '{broken');
    expect(recentEmoji()).toEqual([]);
  });

  it('filters components and emoji newer than 15, sorted by order', () => {
    const groups = [
      { key: 'smileys', message: 'Smileys', order: 0 },
      { key: 'component', message: 'Components', order: 2 },
      { key: 'flags', message: 'Flags', order: 9 }
    ];
    const set = buildEmojiSet(
      [
        { emoji: 'B', label: 'b', group: 0, order: 2, version: 1, tags: ['Two'] },
        { emoji: 'A', label: 'a', group: 0, order: 1, version: 15 },
        { emoji: 'N', label: 'new', group: 0, order: 0, version: 16 },
        { emoji: 'S', label: 'skin', group: 2, order: 3, version: 1 },
        { emoji: 'X', label: 'nogroup', order: 4, version: 1 }
      ],
      groups
    );
    expect(set).toEqual([{ label: 'Smileys', emojis: [{ unicode: 'A', label: 'a', search: 'a' }, { unicode: 'B', label: 'b', search: 'b two' }] }]);
  });
});

describe('formatting', () => {
  it.each([
    [-90_000, '1 minute ago'],
    [90_000, 'in 2 minutes'],
    [36 * 3_600_000, 'in 2 days'],
    [-500, 'now'],
    [-1.5 * 86_400_000, 'yesterday']
  ])('formatRelative %d ms', (d, want) => {
    expect(formatRelative(1_700_000_000_000 + d, 1_700_000_000_000)).toBe(want);
  });

  it.each([
    [999, '999 byte'],
    [1500, '1.5 kB'],
    [150000, '150 kB'],
    [2_500_000_000, '2.5 GB']
  ])('formatBytes(%d)', (n, want) => expect(formatBytes(n)).toBe(want));

  it('names weekdays from Monday and picks the browser tag for the UI language', () => {
    expect(weekdayName(1)).toBe('Monday');
    expect(weekdayName(7)).toBe('Sunday');
    expect(formatLocale('de', ['fr-FR', 'de-AT'])).toBe('de-AT');
    expect(formatLocale('de', ['fr-FR'])).toBe('de');
  });
});

describe('ui store', () => {
  const storage = (value: string | null, throws = false) => ({
    getItem: () => {
      if (throws) throw new Error('blocked');
      return value;
    },
    setItem: () => {
      if (throws) throw new Error('blocked');
    }
  });
  it.each([
    ['true', 899, false],
    ['true', 900, true],
    ['false', 2000, false],
    [null, undefined, true]
  ])('stored %s at width %s gives inspector %s', (stored, width, want) => {
    expect(initialInspector(storage(stored), width)).toBe(want);
  });
  it('survives storage that throws and shows the member in the inspector', () => {
    const ui = new UiStore(storage(null, true), 1200);
    expect(ui.inspector).toBe(true);
    ui.inspector = false;
    ui.showMember(2);
    expect([ui.member, ui.inspector]).toEqual([2, true]);
  });
});

describe('overlays', () => {
  it('answers a replaced confirmation false and a replaced prompt null, each once', async () => {
    const o = new Overlays();
    const first = o.ask({ title: 't', body: 'b', confirm: 'ok' });
    const second = o.ask({ title: 't2', body: 'b', confirm: 'ok' });
    o.answer(true);
    o.answer(false);
    expect([await first, await second]).toEqual([false, true]);
    const p1 = o.prompt({ title: 't', label: 'l', confirm: 'ok' });
    const p2 = o.prompt({ title: 't', label: 'l', confirm: 'ok' });
    o.submit('  Spitzname  ');
    expect([await p1, await p2]).toEqual([null, 'Spitzname']);
  });

  it('dismisses notices after 4 s, or 7 s for danger or with an action', () => {
    vi.useFakeTimers();
    const o = new Overlays();
    const ok = o.notify('gespeichert', 'success');
    const bad = o.notify('kaputt');
    const act = o.notify('mit Aktion', 'success', { label: 'x', run: () => {} });
    const gone = o.notify('weg');
    expect([ok, bad, act, gone]).toEqual([1, 2, 3, 4]);
    // Dismissed by hand, once; dismissing again changes nothing.
    o.dismiss(4);
    o.dismiss(4);
    expect(o.notices.map((n) => n.id)).toEqual([1, 2, 3]);
    vi.advanceTimersByTime(3999);
    expect(o.notices.map((n) => n.id)).toEqual([1, 2, 3]);
    vi.advanceTimersByTime(1);
    expect(o.notices.map((n) => n.id)).toEqual([2, 3]);
    vi.advanceTimersByTime(2999);
    expect(o.notices.map((n) => n.id)).toEqual([2, 3]);
    vi.advanceTimersByTime(1);
    expect(o.notices).toEqual([]);
    vi.useRealTimers();
  });
});

describe('component rules', () => {
  it.each([
    ['  éclair', 'É'],
    ['😀 lacht', '😀'],
    ['   ', '?'],
    ['', '?']
  ])('stone initial of %j', (name, want) => expect(stoneInitial(name)).toBe(want));

  it('places tooltips and menus inside the window', () => {
    const box = (left: number, top: number, w: number, h: number) => ({ left, top, right: left + w, bottom: top + h, width: w, height: h });
    expect(placeTooltip(box(100, 100, 20, 20), { width: 60, height: 20 }, 800, 600)).toEqual({ x: 80, y: 126, side: 'bottom' });
    expect(placeTooltip(box(100, 570, 20, 20), { width: 60, height: 20 }, 800, 600)).toEqual({ x: 80, y: 544, side: 'top' });
    expect(placeTooltip(box(780, 100, 20, 20), { width: 100, height: 20 }, 800, 600).x).toBe(696);
    expect(placeTooltip(box(100, 100, 20, 20), { width: 60, height: 20 }, 800, 600, 'right')).toEqual({ x: 126, y: 100, side: 'right' });
    expect(placeMenu(790, 590, 200, 100, 800, 600)).toEqual({ x: 596, y: 490 });
    expect(placeMenu(10, 10, 200, 100, 800, 600)).toEqual({ x: 10, y: 10 });
  });

  it('mixes role ink with the member-colour share unless full', () => {
    expect(roleInk('')).toBeUndefined();
    expect(roleInk('#e07b4f', true)).toBe('color-mix(in oklab, #e07b4f var(--role-ink), black)');
    expect(roleInk('#e07b4f')).toBe('color-mix(in oklab, color-mix(in oklab, #e07b4f var(--role-ink), black) var(--member-colors), var(--text-1))');
  });
});

describe('emoji set from the data package', () => {
  it('loads German labels without components or emoji newer than 15, cached, and retried after a failure', async () => {
    const { loadEmojiSet } = await import('../community/emoji');
    const failing = vi.fn().mockRejectedValueOnce(new Error('chunk missing'));
    await expect(loadEmojiSet('fr-FR', failing)).rejects.toThrow('chunk missing');
    expect(failing).toHaveBeenCalledWith('en');
    const de = await loadEmojiSet('de-AT');
    expect(await loadEmojiSet('de')).toBe(de);
    const all = de.flatMap((g) => g.emojis);
    expect(all.length).toBeGreaterThan(1800);
    expect(de.map((g) => g.label)).not.toContain('Komponenten');
    expect(all.some((e) => e.unicode === '\u{1F3FB}')).toBe(false); // skin tone modifier
    expect(all.some((e) => e.unicode === '\u{1FAE8}')).toBe(true); // shaking face, emoji 15.0
    expect(all.some((e) => e.unicode === '\u{1FAE9}')).toBe(false); // face with bags under eyes, emoji 16.0
    const thumbs = all.find((e) => e.unicode.startsWith('\u{1F44D}'));
    expect(thumbs?.search).toMatch(/daumen/);
  });
});

describe('time formatting with the region settings', () => {
  it('uses the chosen hour cycle', async () => {
    const { regionFormat } = await import('../settings/preferences.svelte');
    const { formatTime } = await import('../i18n/format');
    const t = Date.UTC(2024, 0, 1, 15, 5);
    regionFormat.hourCycle = 'h12';
    expect(formatTime(t)).toMatch(/PM|pm/);
    regionFormat.hourCycle = 'h23';
    expect(formatTime(t)).not.toMatch(/PM|pm/);
    regionFormat.hourCycle = null;
  });
});

describe('announce', () => {
  it('empties the live region, then sets the text 100 ms later, one region per politeness', async () => {
    vi.useFakeTimers();
    const { announce } = await import('../i18n/format');
    announce('Mara ist dem Sprachraum beigetreten.');
    const region = document.querySelector('[aria-live="polite"].visually-hidden')!;
    expect(region.getAttribute('aria-atomic')).toBe('true');
    vi.advanceTimersByTime(100);
    expect(region.textContent).toBe('Mara ist dem Sprachraum beigetreten.');
    announce('Mara ist dem Sprachraum beigetreten.');
    expect(region.textContent).toBe('');
    vi.advanceTimersByTime(100);
    expect(region.textContent).toBe('Mara ist dem Sprachraum beigetreten.');
    announce('Achtung', 'assertive');
    expect(document.querySelectorAll('[aria-live].visually-hidden')).toHaveLength(2);
    vi.useRealTimers();
  });
});
