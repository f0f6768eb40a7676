import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { keepOnFailure, launch, serveBuild } from './harness.mjs';

let web;
let chrome;

before(async () => {
  web = await serveBuild();
  chrome = await launch();
});

after(async () => {
  await chrome?.close();
  web?.server.close();
});

async function start(settings, options = {}) {
  const context = await chrome.browser.newContext({ locale: 'de-DE', viewport: { width: 1000, height: 700 }, ...options });
  if (settings) {
    await context.addInitScript((s) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('korvane.demo.settings', s);
        sessionStorage.setItem('seeded', '1');
      }
    }, JSON.stringify(settings));
  }
  const page = keepOnFailure(await context.newPage());
  page.setDefaultTimeout(30_000);
  await page.goto(web.url + '/');
  await page.waitForSelector('main[data-ready="true"]');
  return { context, page };
}

const root = (page) =>
  page.evaluate(() => {
    const r = document.documentElement;
    return {
      lang: r.lang,
      theme: r.dataset.theme,
      density: r.dataset.density,
      motion: r.dataset.motion,
      contrast: r.dataset.contrast,
      fontScale: r.style.getPropertyValue('--font-scale'),
      cache: localStorage.getItem('korvane.appearance')
    };
  });

describe('preferences and appearance in Chromium', () => {
  it('follows the system colour scheme and reduced motion live, without writing settings', async () => {
    const { context, page } = await start(null, { colorScheme: 'light', reducedMotion: 'reduce' });
    let r = await root(page);
    assert.equal(r.theme, 'light');
    assert.equal(r.motion, 'reduced');
    assert.equal(r.lang, 'de');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    r = await root(page);
    assert.deepEqual(JSON.parse(r.cache).data.theme, 'dark');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('korvane.demo.settings') ?? '{"version":1}'));
    assert.equal(stored.appearance, undefined);
    await context.close();
  });

  it('applies stored language, text size, density and contrast, and shows a saved change after a reload', async () => {
    const { context, page } = await start({
      version: 1,
      region: { language: 'en' },
      appearance: { theme: 'light', fontScale: 1.5, density: 'spacious' },
      accessibility: { highContrast: true }
    });
    const r = await root(page);
    assert.deepEqual(
      { lang: r.lang, theme: r.theme, density: r.density, contrast: r.contrast, fontScale: r.fontScale },
      { lang: 'en', theme: 'light', density: 'spacious', contrast: 'more', fontScale: '1.5' }
    );
    const ink = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--role-ink').trim());
    assert.equal(ink, '48%');
    const control = await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.style.height = 'var(--control-md)';
      document.body.appendChild(probe);
      return getComputedStyle(probe).height;
    });
    assert.equal(control, '52.5px'); // 28 × max(1, 1.25) × max(1, 1.5)
    // A text size saved meanwhile is what the next load shows, not the one cached for the
    // first paint.
    await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem('korvane.demo.settings'));
      s.appearance.fontScale = 1.25;
      localStorage.setItem('korvane.demo.settings', JSON.stringify(s));
    });
    assert.equal(JSON.parse((await root(page)).cache).fontScale, 1.5);
    await page.reload();
    await page.waitForSelector('main[data-ready="true"]');
    const after = await root(page);
    assert.equal(after.fontScale, '1.25');
    assert.equal(JSON.parse(after.cache).fontScale, 1.25);
    assert.equal(after.theme, 'light');
    await context.close();
  });

  it('ignores a stored font scale that is not one of the allowed steps', async () => {
    const { context, page } = await start({ version: 1, appearance: { fontScale: 1.2 } });
    assert.equal((await root(page)).fontScale, '1');
    await context.close();
  });
});
