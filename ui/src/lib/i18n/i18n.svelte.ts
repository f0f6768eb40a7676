// UI texts in German and English. German is the page's first language; English fills any gap.
import i18next from 'i18next';
import de from './locales/de/translation.json';
import en from './locales/en/translation.json';

export const supportedLanguages = ['de', 'en'] as const;
export type Language = (typeof supportedLanguages)[number];

const resources = { de: { translation: de }, en: { translation: en } };

function languagePart(code: string): string {
  return code.split('-')[0].toLowerCase();
}

function isSupported(code: string): code is Language {
  return (supportedLanguages as readonly string[]).includes(code);
}

/** The first browser preference whose language part is supported, else "en". */
export function detectLanguage(nav: Partial<Navigator> & { userLanguage?: string } = globalThis.navigator ?? {}): Language {
  const candidates: string[] = [];
  if (Array.isArray(nav.languages)) candidates.push(...nav.languages);
  if (typeof nav.userLanguage === 'string') candidates.push(nav.userLanguage);
  if (typeof nav.language === 'string') candidates.push(nav.language);
  for (const c of candidates) {
    const part = languagePart(c);
    if (isSupported(part)) return part;
  }
  return 'en';
}

function resolve(code: string | null | undefined): Language {
  if (code == null) return detectLanguage();
  const part = languagePart(code);
  return isSupported(part) ? part : 'en';
}

const i18n = i18next.createInstance();
void i18n.init({
  resources,
  lng: detectLanguage(),
  supportedLngs: [...supportedLanguages],
  nonExplicitSupportedLngs: true,
  load: 'languageOnly',
  fallbackLng: 'en',
  initAsync: false,
  showSupportNotice: false,
  returnNull: false,
  // Values stay literal: no escaping (the renderer escapes), no nested $t() or {{…}} inside values.
  interpolation: { escapeValue: false, skipOnVariables: true }
});

function setRootLang(code: string) {
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

class LanguageState {
  current = $state<Language>(resolve(i18n.resolvedLanguage ?? i18n.language));

  apply(code: string | null | undefined) {
    const next = resolve(code);
    void i18n.changeLanguage(next);
    this.current = next;
    setRootLang(next);
  }

  /** The language's own name ("Deutsch", "English"), whatever the UI language is. */
  name(code: string): string {
    return i18n.getFixedT(resolve(code))('language.name');
  }
}

export const languageState = new LanguageState();
setRootLang(languageState.current);

const SLOT = '\u0000';

/** A placeholder value that RichText replaces by a UI part of that name. */
export class Slot {
  constructor(readonly name: string) {}
  toString() {
    return SLOT + this.name + SLOT;
  }
}

export function slotMarker(name: string): Slot {
  return new Slot(name);
}

export type TranslateValues = Record<string, unknown>;

function cleanValue(value: unknown): unknown {
  if (value instanceof Slot) return value.toString();
  // A NUL inside a name would open a slot the sender chose; names never need it.
  if (typeof value === 'string') return value.replaceAll(SLOT, '');
  if (typeof value === 'bigint') return value.toString();
  return value;
}

/** The text of a key in the current language with its placeholders filled. */
export function translate(key: string, values?: TranslateValues): string {
  const lng = languageState.current; // read for reactivity
  if (!values) return i18n.t(key, { lng });
  const clean: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(values)) clean[k] = cleanValue(v);
  return i18n.t(key, { ...clean, lng }) as string;
}

/** Pieces of a translated text: even positions are text, odd positions slot names. */
export function splitSlots(text: string): { slot: boolean; text: string }[] {
  return text
    .split(SLOT)
    .map((piece, i) => ({ slot: i % 2 === 1, text: piece }))
    .filter((p) => p.slot || p.text !== '');
}

export const translationResources = resources;
