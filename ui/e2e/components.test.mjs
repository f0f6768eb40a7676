import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, keepOnFailure, launch, serveBuild } from './harness.mjs';

let web;
let chrome;
let page;

before(async () => {
  web = await serveBuild();
  chrome = await launch();
  const context = await chrome.browser.newContext({ locale: 'de-DE', viewport: { width: 1000, height: 700 } });
  page = keepOnFailure(await context.newPage());
  page.setDefaultTimeout(30_000);
  await page.goto(`${web.url}/fixtures`);
  await page.waitForSelector('#menu-anchor');
});

after(async () => {
  await chrome?.close();
  web?.server.close();
});

describe('shared components in Chromium', () => {
  it('renders every icon of the set, each drawn, and the German page', async () => {
    const icons = await page
      .locator('.icons svg[role="img"]')
      .evaluateAll((all) => all.map((svg) => [svg.getAttribute('aria-label'), svg.querySelectorAll('path, rect').length > 0]));
    const names = [
      'text', 'voice', 'plus', 'chevron-down', 'chevron-right', 'search', 'close', 'more', 'settings', 'logout',
      'inspector', 'user', 'roles', 'trash', 'file', 'back', 'check', 'lock', 'lock-open', 'mic', 'headphones',
      'mic-off', 'headphones-off', 'bot', 'owner', 'command', 'edit', 'hangup', 'signal', 'moon', 'sun', 'info', 'join',
      'attach', 'download', 'emoji', 'send', 'up', 'down', 'instances', 'palette', 'globe', 'access', 'sound', 'play',
      'screen', 'camera', 'camera-off', 'refresh', 'expand', 'window-minimize', 'window-maximize', 'window-restore'
    ];
    assert.deepEqual(icons, names.map((n) => [n, true]));
    await eventually(() => page.evaluate(() => document.documentElement.lang), 'de');
  });

  it('a disabled submit button does not submit but still explains itself', async () => {
    await page.click('#submit-enabled');
    await page.click('#submit-disabled', { force: true });
    await eventually(() => page.textContent('#submitted'), '1');
    await page.mouse.move(0, 0);
    await page.hover('#submit-disabled', { force: true });
    const tip = page.locator('.korvane-tip[data-open="true"]');
    await tip.waitFor();
    await eventually(() => tip.textContent(), 'Erst eine Instanz öffnen');
    await eventually(() => tip.getAttribute('role'), 'tooltip');
  });

  it('segmented choice wraps with the arrow keys and moves the focus', async () => {
    await page.click('[role="radio"]:has-text("Großzügig")');
    await page.keyboard.press('ArrowRight');
    await eventually(() => page.textContent('#density'), 'compact');
    await eventually(() => page.evaluate(() => document.activeElement?.textContent?.trim()), 'Kompakt');
    await page.keyboard.press('ArrowLeft');
    await eventually(() => page.textContent('#density'), 'spacious');
  });

  it('segmented choice without a matching value keeps a tab stop on its first option', async () => {
    await page.focus('[aria-label="Dichte"] [aria-checked="true"]');
    await page.keyboard.press('Tab');
    const focused = () => page.evaluate(() => [document.activeElement?.closest('[role="radiogroup"]')?.getAttribute('aria-label'), document.activeElement?.textContent?.trim()]);
    await eventually(() => focused(), ['Anordnung', 'Liste']);
    await eventually(() => page.textContent('#layout'), '');
    await page.keyboard.press('ArrowRight');
    await eventually(() => page.textContent('#layout'), 'grid');
    await eventually(() => focused(), ['Anordnung', 'Raster']);
    await page.keyboard.press('ArrowRight');
    await eventually(() => page.textContent('#layout'), 'list');
  });

  it('switch toggles, a disabled one shows its reason and does nothing', async () => {
    const sw = page.getByRole('switch', { name: /Töne spielen/ });
    await sw.click();
    await eventually(() => sw.getAttribute('aria-checked'), 'true');
    const off = page.getByRole('switch', { name: /Autostart/ });
    await off.click({ force: true });
    await eventually(() => off.getAttribute('aria-checked'), 'false');
    await eventually(() => off.textContent(), /Nur in der Desktop-App/);
  });

  it('stone initials use whole code points', async () => {
    const texts = await page.locator('.stones .stone').allTextContents();
    assert.deepEqual(texts.map((t) => t.trim()), ['É', '😀', '?']);
  });

  it('menu: keyboard skips disabled entries, Enter runs the action after focus returns to the anchor', async () => {
    await page.click('#menu-anchor');
    await page.locator('[role="menu"]').waitFor();
    await eventually(() => page.evaluate(() => document.activeElement?.textContent?.trim().startsWith('Umbenennen')), true);
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim() ?? '');
    await page.keyboard.press('ArrowDown');
    await eventually(() => focused(), 'Für mich stumm');
    await page.keyboard.press('ArrowDown');
    await eventually(() => focused(), 'Lautstärke');
    await page.keyboard.press('ArrowDown');
    await eventually(() => focused(), /Löschen/);
    await page.keyboard.press('ArrowDown');
    await eventually(() => focused(), /^Umbenennen/);
    await page.keyboard.press('ArrowUp');
    await eventually(() => focused(), /Löschen/);
    await page.click('[role="menuitem"]:has-text("Gesperrt")', { force: true });
    await eventually(() => page.locator('[role="menu"]').count(), 1);
    await page.keyboard.press('Escape');
    await eventually(() => page.locator('[role="menu"]').count(), 0);
    await eventually(() => page.evaluate(() => document.activeElement?.id), 'menu-anchor');
    await page.click('#menu-anchor');
    await page.locator('[role="menu"]').waitFor();
    await page.keyboard.press('Enter');
    await eventually(() => page.textContent('#result'), 'rename');
    await eventually(() => page.evaluate(() => document.activeElement?.id), 'menu-anchor');
  });

  it('menu slider rows change live and keep the menu open; check items toggle', async () => {
    await page.click('#menu-anchor');
    const slider = page.getByRole('slider', { name: 'Lautstärke' });
    await slider.waitFor();
    await eventually(() => slider.getAttribute('aria-valuetext'), '100 %');
    await slider.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await eventually(() => page.textContent('#volume'), '110');
    await eventually(() => slider.getAttribute('aria-valuetext'), '110 %');
    await eventually(() => page.locator('[role="menu"]').count(), 1);
    const check = page.getByRole('menuitemcheckbox', { name: 'Für mich stumm' });
    await eventually(() => check.getAttribute('aria-checked'), 'false');
    await check.click();
    await eventually(() => page.textContent('#muted'), 'true');
    await eventually(() => page.locator('[role="menu"]').count(), 0);
  });

  it('a press outside the menu closes it without moving the focus', async () => {
    await page.click('#menu-anchor');
    await page.locator('[role="menu"]').waitFor();
    await page.mouse.click(5, 5);
    await eventually(() => page.locator('[role="menu"]').count(), 0);
    await eventually(() => page.evaluate(() => document.activeElement?.id), (v) => v !== 'menu-anchor');
  });

  it('tooltips: keyboard focus shows at once with the key caption; moving along a toolbar needs no second wait', async () => {
    await page.mouse.move(0, 0);
    await page.focus('#open-sheet');
    await page.keyboard.press('Tab');
    const open = page.locator('.korvane-tip[data-open="true"]');
    await open.waitFor();
    await eventually(() => open.locator('kbd').allTextContents().then((k) => k.join('+')), 'Strg+Umschalt+M');
    await eventually(() => open.textContent(), /^Stumm/);
    await page.hover('button[aria-label="Stumm"]');
    await page.hover('button[aria-label="Ton aus"]');
    await eventually(() => page.locator('.korvane-tip[data-open="true"]').textContent({ timeout: 200 }), /^Ton aus/);
    await eventually(() => page.locator('button[aria-label="Ton aus"]').getAttribute('aria-pressed'), 'true');
    await page.mouse.move(0, 0);
    await eventually(() => page.locator('.korvane-tip[data-open="true"]').count(), 0);
  });

  it('a context menu at the bottom right corner is pulled 4 px inside and opens upwards', async () => {
    await page.mouse.click(995, 695, { button: 'right' });
    const menu = page.locator('[role="menu"]');
    await menu.waitFor();
    await page.waitForFunction(() => document.querySelector('[role="menu"]').getBoundingClientRect().right <= innerWidth - 4);
    const r = await menu.boundingBox();
    assert.ok(Math.abs(r.x + r.width - 996) < 1, `right edge ${r.x + r.width}`);
    assert.ok(Math.abs(r.y + r.height - 695) < 1, `bottom edge ${r.y + r.height}`);
    await page.keyboard.press('Escape');
  });

  it('confirmation: Escape answers false, the confirm button takes the focus', async () => {
    await page.click('#ask');
    const dialog = page.getByRole('dialog', { name: 'Wirklich?' });
    await dialog.waitFor();
    await eventually(() => page.evaluate(() => document.activeElement?.textContent?.trim()), 'Löschen');
    await page.keyboard.press('Escape');
    await eventually(() => page.textContent('#result'), 'false');
    await page.click('#ask');
    await page.keyboard.press('Enter');
    await eventually(() => page.textContent('#result'), 'true');
  });

  it('prompt: confirm stays disabled for blanks, then resolves trimmed', async () => {
    await page.click('#prompt');
    const input = page.locator('#overlay-prompt-input');
    await input.waitFor();
    await eventually(() => page.evaluate(() => document.activeElement?.id), 'overlay-prompt-input');
    await input.fill('   ');
    await page.keyboard.press('Enter');
    await eventually(() => page.getByRole('dialog').count(), 1);
    await eventually(() => page.locator('button[form="overlay-prompt"]').getAttribute('aria-disabled'), 'true');
    await input.fill('  Mara  ');
    await page.keyboard.press('Enter');
    await eventually(() => page.textContent('#result'), '"Mara"');
  });

  it('notices render text as text, as an alert, and can be dismissed', async () => {
    await page.click('#notify');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    await eventually(() => page.locator('.notice b').count(), 0);
    await eventually(() => alert.textContent(), /<b>Fehler<\/b> beim Speichern/);
    await page.getByRole('button', { name: 'Meldung schließen' }).click();
    await eventually(() => page.getByRole('alert').count(), 0);
  });

  it('design tokens follow the root attributes', async () => {
    const style = (prop, attrs, fontScale) =>
      page.evaluate(
        ([prop, attrs, fontScale]) => {
          const root = document.documentElement;
          for (const a of ['data-theme', 'data-density', 'data-contrast', 'data-member-colors']) root.removeAttribute(a);
          for (const [k, v] of Object.entries(attrs)) root.setAttribute(k, v);
          root.style.setProperty('--font-scale', fontScale);
          const probe = document.createElement('div');
          probe.style.height = `var(${prop})`;
          probe.style.color = `var(${prop})`;
          document.body.appendChild(probe);
          const cs = getComputedStyle(probe);
          const out = { height: cs.height, raw: getComputedStyle(root).getPropertyValue(prop).trim(), scheme: getComputedStyle(root).colorScheme };
          probe.remove();
          return out;
        },
        [prop, attrs, fontScale]
      );
    assert.equal((await style('--control-md', {}, '1.5')).height, '42px');
    assert.equal((await style('--control-md', { 'data-density': 'compact' }, '1')).height, '28px');
    assert.equal((await style('--space-4', { 'data-density': 'compact' }, '1')).height, '12px');
    const dark = await style('--surface-1', {}, '1');
    assert.equal(dark.raw, '#1b1a18');
    assert.equal(dark.scheme, 'dark');
    assert.equal((await style('--role-ink', { 'data-theme': 'light', 'data-contrast': 'more' }, '1')).raw, '48%');
    assert.equal((await style('--role-ink', { 'data-theme': 'light' }, '1')).raw, '62%');
    assert.equal((await style('--member-colors', { 'data-member-colors': 'off' }, '1')).raw, '0%');
    const inks = () =>
      page.evaluate(() => {
        // Computed colours come back in different notations; compare the painted pixels.
        const pixel = (color) => {
          const ctx = document.createElement('canvas').getContext('2d');
          ctx.fillStyle = color;
          ctx.fillRect(0, 0, 1, 1);
          return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)].join(',');
        };
        const probe = document.createElement('span');
        probe.style.color = 'var(--text-1)';
        document.body.appendChild(probe);
        const plain = pixel(getComputedStyle(probe).color);
        probe.remove();
        return { plain, ink: pixel(getComputedStyle(document.querySelector('.ink')).color) };
      });
    await style('--member-colors', { 'data-member-colors': 'off' }, '1');
    let c = await inks();
    assert.equal(c.ink, c.plain);
    await style('--member-colors', {}, '1');
    c = await inks();
    assert.notEqual(c.ink, c.plain);
    const durations = await page.evaluate(() => {
      const root = document.documentElement;
      root.setAttribute('data-motion', 'reduced');
      const knob = document.querySelector('.knob');
      const out = [getComputedStyle(root).getPropertyValue('--dur-fast').trim(), getComputedStyle(knob).transitionDuration];
      root.removeAttribute('data-motion');
      return out;
    });
    assert.deepEqual(durations, ['0ms', '1e-05s']);
    await style('--surface-1', {}, '1');
  });

  it('sheet traps the focus, closes on Escape and gives the focus back', async () => {
    await page.click('#open-sheet');
    await page.getByRole('dialog', { name: 'Beispiel' }).waitFor();
    await eventually(() => page.evaluate(() => document.activeElement?.id), 'sheet-input');
    await page.focus('#sheet-last');
    await page.keyboard.press('Tab');
    await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Schließen');
    await page.keyboard.press('Shift+Tab');
    await eventually(() => page.evaluate(() => document.activeElement?.id), 'sheet-last');
    await page.click('#sheet-menu');
    await page.locator('[role="menu"]').waitFor();
    await page.keyboard.press('Escape');
    await eventually(() => page.locator('[role="menu"]').count(), 0);
    await eventually(() => page.getByRole('dialog').count(), 1);
    await page.keyboard.press('Escape');
    await eventually(() => page.getByRole('dialog').count(), 0);
    await eventually(() => page.evaluate(() => document.activeElement?.id), 'open-sheet');
    await page.click('#open-sheet');
    await page.getByRole('dialog', { name: 'Beispiel' }).waitFor();
    await page.mouse.click(5, 650);
    await eventually(() => page.getByRole('dialog').count(), 0);
  });
});
