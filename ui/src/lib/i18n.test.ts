import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { render } from '@testing-library/svelte';
import { createRawSnippet } from 'svelte';
import { describe, expect, it } from 'vitest';
import RichText from './RichText.svelte';
import { detectLanguage, languageState, slotMarker, translate, translationResources } from './i18n.svelte';

type Tree = { [k: string]: string | Tree };
function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix + k;
    if (typeof v === 'string') out.set(key, v);
    else for (const [kk, vv] of flatten(v, key + '.')) out.set(kk, vv);
  }
  return out;
}

// Group sizes of the tables, in table order.
const GROUPS: [string, number][] = [
  ['language', 3], ['common', 22], ['keys', 6], ['reasons', 7], ['errors', 49], ['status', 5], ['commands', 24],
  ['logout', 4], ['login', 20], ['addInstance', 3], ['browser', 17], ['pending', 6], ['topbar', 5], ['statusbar', 8],
  ['palette', 10], ['navigator', 49], ['overrides', 12], ['access', 12], ['dm', 16], ['memberMenu', 18], ['stage', 33],
  ['chat', 3], ['emoji', 9], ['reactions', 6], ['inspector', 19], ['settings', 171], ['admin', 287], ['permissions', 48],
  ['colors', 10], ['overlays', 1], ['a11y', 4], ['voice', 48], ['voiceNet', 21], ['video', 44], ['join', 28],
  ['updates', 22], ['sounds', 13], ['voiceDock', 1], ['window', 4]
];

describe('translation tables', () => {
  const de = flatten(translationResources.de.translation as Tree);
  const en = flatten(translationResources.en.translation as Tree);

  it('hold the same keys in both languages, in their groups, with matching placeholders', () => {
    expect([...en.keys()]).toEqual([...de.keys()]);
    const counts = new Map<string, number>();
    for (const k of de.keys()) counts.set(k.split('.')[0], (counts.get(k.split('.')[0]) ?? 0) + 1);
    expect([...counts.entries()]).toEqual(GROUPS);
    const placeholders = (s: string) => [...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const [k, v] of de) expect(placeholders(en.get(k)!), k).toEqual(placeholders(v));
    for (const [k, v] of [...de, ...en]) expect(v.trim(), k).not.toBe('');
    // Plural forms come in pairs.
    const ones = [...de.keys()].filter((k) => k.endsWith('_one')).map((k) => k.replace(/_one$/, ''));
    const others = [...de.keys()].filter((k) => k.endsWith('_other')).map((k) => k.replace(/_other$/, ''));
    expect(ones.length).toBeGreaterThan(0);
    expect(ones).toEqual(others);
  });

  it('hold every key the code asks for by name', () => {
    const sources = (readdirSync('src', { recursive: true }) as string[])
      .filter((f) => /\.(ts|svelte)$/.test(f) && !/\.test\.ts$/.test(f))
      .map((f) => readFileSync(join('src', f), 'utf8'));
    const used = new Set(sources.flatMap((text) => [...text.matchAll(/\btranslate\(\s*['"]([\w.]+)['"]/g)].map((m) => m[1])));
    expect(used.size).toBeGreaterThan(0);
    for (const key of used) {
      const plural = key + '_other';
      expect(de.has(key) || de.has(plural), key).toBe(true);
      expect(en.has(key) || en.has(plural), key).toBe(true);
    }
  });

  it('carry the quoted German texts', () => {
    expect(de.get('language.hint')).toBe('Gilt nur auf diesem Gerät. Fehlt eine Übersetzung, erscheint der englische Text.');
    expect(de.get('common.actionsFor')).toBe('Aktionen für „{{name}}“');
    expect(de.get('reactions.more_other')).toBe('{{count}} weitere Personen');
    expect(de.get('keys.space')).toBe('Leertaste');
    expect(de.get('overlays.dismiss')).toBe('Meldung schließen');
    expect(de.get('errors.noInstanceOpen')).toBe('Keine Instanz geöffnet');
    expect(de.get('admin.invites.usesUnlimited_one')).toBe('{{count}} Nutzung');
    expect(de.get('admin.invites.usesUnlimited_other')).toBe('{{count}} Nutzungen');
    expect(de.get('admin.invites.usesOf_other')).toBe('{{count}} von {{max}} genutzt');
  });

  it('name what the bot hint and the update hint promise, in both languages', () => {
    for (const texts of [de, en]) {
      expect(texts.get('admin.bots.howTo')).toMatch(/bot_token.*ApiClient::register/);
      expect(texts.get('updates.autoHint')).toContain('{{host}}');
    }
  });
});

describe('language choice', () => {
  it.each([
    [['fr-FR', 'de-CH'], 'de'],
    [['fr'], 'en'],
    [['de-AT'], 'de'],
    [['fr-FR', 'en-US', 'de'], 'en'],
    [[], 'en']
  ])('browser %j gives %s', (languages, want) => {
    expect(detectLanguage({ languages } as unknown as Navigator)).toBe(want);
  });

  it('switches all texts and the root lang, plural forms and the English fallback', () => {
    languageState.apply('de');
    expect(document.documentElement.lang).toBe('de');
    expect(translate('reactions.more', { count: 1 })).toBe('1 weitere Person');
    expect(translate('reactions.more', { count: 0 })).toBe('0 weitere Personen');
    expect(translate('reactions.more', { count: 2 })).toBe('2 weitere Personen');
    languageState.apply('en-GB');
    expect(languageState.current).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    expect(translate('common.close')).toBe('Close');
    languageState.apply('fr');
    expect(languageState.current).toBe('en');
    expect(languageState.name('de')).toBe('Deutsch');
    languageState.apply('de');
  });

  it('keeps values literal and renders them as text, never as markup or slots', () => {
    languageState.apply('de');
    const hostile = '<img src=x onerror=alert(1)>{{count}} $t(common.close) \u0000send\u0000';
    const text = translate('common.actionsFor', { name: hostile });
    expect(text).toBe('Aktionen für „<img src=x onerror=alert(1)>{{count}} $t(common.close) send“');
    const send = createRawSnippet(() => ({ render: () => '<kbd class="slot">Enter</kbd>' }));
    const { container } = render(RichText, { text, parts: { send } });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('.slot')).toBeNull();
    expect(container.textContent).toBe(text);
    const real = translate('stage.sendHint', { send: slotMarker('send'), newline: slotMarker('newline') });
    const r2 = render(RichText, { text: real, parts: { send } });
    expect(r2.container.querySelectorAll('.slot')).toHaveLength(1);
    expect(r2.container.textContent).toBe('Enter senden ·  neue Zeile');
  });

  it('renders long nested markup and script in names as plain text', () => {
    languageState.apply('de');
    const nested = '<div>'.repeat(5000) + '<script>alert(1)</script>' + '</div>'.repeat(5000);
    const text = translate('chat.mentionedBy', { name: nested, channel: '<style>*{display:none}</style>', server: '&amp;' });
    const { container } = render(RichText, { text });
    expect(container.querySelector('div div, script, style')).toBeNull();
    expect(container.textContent).toBe(`${nested} hat dich in #<style>*{display:none}</style> erwähnt (&amp;)`);
  });
});
