// The page frame in Chromium: the appearance before the first paint, screens and titles, the
// work area's grid, roles and names of the main screens, and the design showcase.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { eventually, openApp, settled, sharedBrowser } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const shared = sharedBrowser();
const app = (options) => openApp(shared.chrome.browser, shared.web.url, options);

/** Stores a cache and records the root's attributes when <body> appears, before any UI script runs. */
const early = {
  script: (cache) => {
    if (cache !== null) localStorage.setItem('korvane.appearance', cache);
    new MutationObserver((_, observer) => {
      if (!document.body) return;
      observer.disconnect();
      const root = document.documentElement;
      window.__early = {
        attributes: Object.fromEntries([...root.attributes].filter((a) => a.name.startsWith('data-')).map((a) => [a.name, a.value])),
        fontScale: root.style.getPropertyValue('--font-scale')
      };
    }).observe(document, { childList: true, subtree: true });
  }
};

async function signIn(page) {
  await page.getByLabel('Benutzername').fill('ich');
  await page.getByLabel('Passwort', { exact: true }).fill('x');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-screen="work"]');
}

async function axe(page, selector) {
  await page.addScriptTag({ path: axePath });
  await settled(page);
  return page.evaluate(async (sel) => {
    const result = await globalThis.axe.run(sel, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      // An overview card is one large button named "Open „name“": its name holds the visible title,
      // not the whole card's text (host, counts, status), which this rule would ask for.
      rules: { 'label-content-name-mismatch': { enabled: false } }
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, selector);
}

describe('appearance before the first paint', () => {
  for (const [name, cache, colorScheme, want] of [
    [
      'a cached record is copied in',
      JSON.stringify({ data: { theme: 'light', density: 'compact' }, fontScale: 1.25 }),
      'dark',
      { attributes: { 'data-theme': 'light', 'data-density': 'compact' }, fontScale: '1.25' }
    ],
    ['without a cache the system colour scheme decides', null, 'light', { attributes: { 'data-theme': 'light' }, fontScale: '' }],
    ['a malformed cache is ignored', '{"data": {', 'dark', { attributes: { 'data-theme': 'dark' }, fontScale: '' }],
    [
      'only known keys with allowed values are copied',
      JSON.stringify({ data: { theme: '"><script>', density: 'spacious', contrast: 'more', onload: 'x', motion: 7 }, fontScale: 3 }),
      'light',
      { attributes: { 'data-density': 'spacious', 'data-contrast': 'more' }, fontScale: '' }
    ]
  ]) {
    it(name, async () => {
      const { context, page } = await app({ colorScheme, init: { script: early.script, arg: cache } });
      const seen = await page.evaluate(() => window.__early);
      assert.deepEqual({ attributes: seen.attributes, fontScale: seen.fontScale }, want);
      await context.close();
    });
  }
});

describe('screens, titles and the grid', () => {
  it('starts on the start screen, then the work area with three columns that narrow and float the inspector at 1000 px', async () => {
    const { context, page } = await app();
    await eventually(() => page.title(), 'Korvane');
    assert.deepEqual(await axe(page, 'body'), []);
    await signIn(page);
    const columns = () => page.evaluate(() => getComputedStyle(document.querySelector('.workbench')).gridTemplateColumns);
    const inspector = () =>
      page.evaluate(() => {
        const box = document.querySelector('aside.inspector').getBoundingClientRect();
        return { position: getComputedStyle(document.querySelector('aside.inspector')).position, width: box.width, top: box.top, bottom: innerHeight - box.bottom };
      });
    await eventually(() => columns(), /^248px \d+(\.\d+)?px 280px$/);
    assert.equal((await inspector()).position, 'static');
    await page.setViewportSize({ width: 1000, height: 700 });
    await eventually(() => columns(), /^216px \d+(\.\d+)?px$/);
    await eventually(() => inspector(), { position: 'fixed', width: 300, top: 40, bottom: 28 });
    await page.keyboard.press('Control+i');
    await eventually(() => page.locator('aside.inspector').count(), 0);
    await page.setViewportSize({ width: 1200, height: 760 });
    await eventually(() => columns(), /^248px \d+(\.\d+)?px$/);
    // No window chrome and no drag regions outside the desktop program.
    await eventually(() => page.locator('[data-korvane-drag-region], .controls').count(), 0);
    await page.keyboard.press('Control+0');
    await page.waitForSelector('[data-screen="overview"]');
    await eventually(() => page.title(), 'Instanzen · Korvane');
    assert.deepEqual(await axe(page, 'body'), []);
    await page.keyboard.press('Control+k');
    await page.getByRole('dialog', { name: 'Befehlspalette' }).waitFor();
    assert.deepEqual(await axe(page, '[role="dialog"]'), []);
    await context.close();
  });
});

describe('error page', () => {
  it('shows the status and the message of a route that does not exist', async () => {
    const { context, page } = await app({ path: '/gibt-es-nicht', ready: 'main.error' });
    assert.deepEqual([await page.locator('main.error h1').textContent(), await page.locator('main.error p').textContent()], ['404', 'Not Found']);
    await context.close();
  });
});

describe('design showcase', () => {
  it('switches the page to "Kalk" without writing the settings, and keeps it on the way back to the app', async () => {
    const { context, page } = await app({ path: '/styleguide', colorScheme: 'dark', ready: '.bar' });
    await eventually(() => page.title(), 'Styleguide · Korvane');
    await eventually(() => page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.getByRole('radio', { name: 'Kalk' }).click();
    const state = () =>
      page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        cache: JSON.parse(localStorage.getItem('korvane.appearance') ?? '{}').data?.theme,
        settings: JSON.parse(localStorage.getItem('korvane.demo.settings') ?? '{}').appearance
      }));
    await eventually(() => state(), { theme: 'light', cache: 'light', settings: undefined });
    await page.getByRole('link', { name: 'Zur App' }).click();
    await page.waitForSelector('[data-screen="start"]');
    await eventually(() => state(), { theme: 'light', cache: 'light', settings: undefined });
    await context.close();
  });

  it('the locked button explains itself on hover and focus and does nothing', async () => {
    const { context, page } = await app({ path: '/styleguide', ready: '.bar' });
    const locked = page.getByRole('button', { name: 'Gesperrt', exact: true });
    await locked.hover();
    const tip = page.locator('.korvane-tip[data-open="true"]');
    await eventually(() => tip.textContent(), 'Gesperrt: der Tooltip nennt den Grund');
    await locked.click({ force: true });
    await eventually(() => page.locator('.notice, [role="dialog"]').count(), 0);
    await page.mouse.move(0, 0);
    await page.getByRole('button', { name: 'Leiste' }).focus();
    await page.keyboard.press('Tab');
    await eventually(() => tip.textContent(), 'Gesperrt: der Tooltip nennt den Grund');
    await eventually(() => page.locator('.icons svg[role="img"]').count(), 53);
    assert.deepEqual(await axe(page, 'main'), []);
    await context.close();
  });
});
