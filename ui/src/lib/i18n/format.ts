// Locale-aware formatting. The locale is the UI language, refined by the browser's own tag for
// that language (a German UI on a de-AT browser formats as de-AT).
import { languageState } from './i18n.svelte';
import { regionFormat } from '../settings/preferences.svelte';

export function formatLocale(language: string = languageState.current, preferred: readonly string[] = globalThis.navigator?.languages ?? []): string {
  const lang = language.toLowerCase();
  for (const tag of preferred) {
    if (tag.split('-')[0].toLowerCase() === lang) return tag;
  }
  return language;
}

const cache = new Map<string, unknown>();

function cached<T>(kind: string, locale: string, options: object, make: () => T): T {
  const key = `${kind}|${locale}|${JSON.stringify(options)}`;
  let f = cache.get(key) as T | undefined;
  if (!f) {
    f = make();
    cache.set(key, f);
  }
  return f;
}

function dateFormat(options: Intl.DateTimeFormatOptions) {
  const locale = formatLocale();
  return cached('date', locale, options, () => new Intl.DateTimeFormat(locale, options));
}

type Time = number | Date;

export function formatDate(time: Time, style?: 'short' | 'medium' | 'long' | 'full'): string {
  return dateFormat({ dateStyle: style ?? regionFormat.dateStyle ?? 'medium' }).format(time);
}

function hourCycleOption(): Intl.DateTimeFormatOptions {
  return regionFormat.hourCycle ? { hourCycle: regionFormat.hourCycle } : {};
}

export function formatTime(time: Time): string {
  return dateFormat({ timeStyle: 'short', ...hourCycleOption() }).format(time);
}

export function formatDateTime(time: Time): string {
  return dateFormat({ dateStyle: regionFormat.dateStyle ?? 'medium', timeStyle: 'short', ...hourCycleOption() }).format(time);
}

/** Hour and minute with two digits each: the time of a chat message. */
export function formatClock(time: Time): string {
  return dateFormat({ hour: '2-digit', minute: '2-digit', ...hourCycleOption() }).format(time);
}

/** The full date with a short time: a chat message's tooltip. */
export function formatFullDateTime(time: Time): string {
  return dateFormat({ dateStyle: 'full', timeStyle: 'short', ...hourCycleOption() }).format(time);
}

/** Weekday, day and month without the year: the chat's day separators. */
export function formatDayHeading(time: Time): string {
  return dateFormat({ weekday: 'long', day: 'numeric', month: 'long' }).format(time);
}

export function systemHourCycle(locale: string = formatLocale()): 'h12' | 'h23' {
  const cycle = new Intl.DateTimeFormat(locale, { hour: 'numeric' }).resolvedOptions().hourCycle;
  return cycle === 'h11' || cycle === 'h12' ? 'h12' : 'h23';
}

export function systemFirstDay(locale: string = formatLocale()): number {
  try {
    const l = new Intl.Locale(locale) as Intl.Locale & {
      getWeekInfo?: () => { firstDay: number };
      weekInfo?: { firstDay: number };
    };
    const info = typeof l.getWeekInfo === 'function' ? l.getWeekInfo() : l.weekInfo;
    const day = info?.firstDay;
    return typeof day === 'number' && day >= 1 && day <= 7 ? day : 1;
  } catch {
    return 1;
  }
}

/** Day 1 (Monday) to 7 (Sunday), named from the UTC dates 1 to 7 January 2024. */
export function weekdayName(day: number, style: 'long' | 'short' | 'narrow' = 'long'): string {
  const locale = formatLocale();
  const f = cached('weekday', locale, { style }, () => new Intl.DateTimeFormat(locale, { weekday: style, timeZone: 'UTC' }));
  return f.format(Date.UTC(2024, 0, day));
}

const DAY = 86_400_000;
const UNITS: [Intl.RelativeTimeFormatUnit, number][] = [
  ['year', 365 * DAY],
  ['month', 30 * DAY],
  ['week', 7 * DAY],
  ['day', DAY],
  ['hour', 3_600_000],
  ['minute', 60_000],
  ['second', 1000]
];

export function formatRelative(time: Time, now: Time = Date.now()): string {
  const d = +time - +now;
  const [unit, length] = UNITS.find(([, len]) => len <= Math.abs(d)) ?? UNITS[UNITS.length - 1];
  // Math.round rounds halves up, towards positive infinity (-1.5 gives -1), as wanted.
  const value = Math.round(d / length) + 0;
  const locale = formatLocale();
  const f = cached('relative', locale, {}, () => new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }));
  return f.format(value, unit);
}

export function formatNumber(value: number | bigint, options: Intl.NumberFormatOptions = {}): string {
  const locale = formatLocale();
  return cached('number', locale, options, () => new Intl.NumberFormat(locale, options)).format(value);
}

const BYTE_UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];

export function formatBytes(bytes: number): string {
  let n = bytes;
  let i = 0;
  while (Math.abs(n) >= 1000 && i < BYTE_UNITS.length - 1) {
    n /= 1000;
    i++;
  }
  const digits = i === 0 || Math.abs(n) >= 100 ? 0 : 1;
  return formatNumber(n, { style: 'unit', unit: BYTE_UNITS[i], unitDisplay: 'short', maximumFractionDigits: digits });
}

export function formatList(items: string[], type: Intl.ListFormatType = 'conjunction'): string {
  const locale = formatLocale();
  return cached('list', locale, { type }, () => new Intl.ListFormat(locale, { type })).format(items);
}

const liveRegions = new Map<string, HTMLElement>();

/** A screen-reader announcement; emptied first so that the same text is read again. */
export function announce(text: string, politeness: 'polite' | 'assertive' = 'polite'): void {
  let region = liveRegions.get(politeness);
  if (!region) {
    region = document.createElement('div');
    region.className = 'visually-hidden';
    region.setAttribute('aria-live', politeness);
    region.setAttribute('aria-atomic', 'true');
    document.body.appendChild(region);
    liveRegions.set(politeness, region);
  }
  const target = region;
  target.textContent = '';
  setTimeout(() => {
    target.textContent = text;
  }, 100);
}
