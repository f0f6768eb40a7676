import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { keepOnFailure, launch, serveBuild } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
let web;
let chrome;
let page;

before(async () => {
  web = await serveBuild();
  chrome = await launch();
  page = keepOnFailure(await (await chrome.browser.newContext({ locale: 'de-DE', viewport: { width: 1000, height: 700 } })).newPage());
  page.setDefaultTimeout(30_000);
  await page.goto(`${web.url}/fixtures`);
  await page.waitForSelector('#menu-anchor');
  await page.addScriptTag({ path: axePath });
});

after(async () => {
  await chrome?.close();
  web?.server.close();
});

async function violations(selector) {
  return page.evaluate(async (sel) => {
    const result = await globalThis.axe.run(sel, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
      // Contrast of the showcase's sample colours is a design question, not a role or name one.
      rules: { 'color-contrast': { enabled: false } }
    });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, selector);
}

describe('roles and names (axe-core)', () => {
  it('the showcase controls', async () => {
    assert.deepEqual(await violations('main'), []);
  });

  // A range input has no allowed place among a menu's children in ARIA; slider rows are checked
  // for name and value text by the component tests instead.
  it('an open menu with check, separator, swatch and disabled entries', async () => {
    await page.click('#menu-plain');
    await page.locator('[role="menu"]').waitFor();
    assert.deepEqual(await violations('[role="menu"]'), []);
    await page.keyboard.press('Escape');
  });

  it('a confirmation dialog and notices', async () => {
    await page.click('#notify');
    await page.click('#ask');
    await page.getByRole('dialog').waitFor();
    assert.deepEqual(await violations('body'), []);
    await page.keyboard.press('Escape');
  });
});
