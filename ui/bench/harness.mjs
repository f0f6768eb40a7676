// What the Chromium benchmarks share: the demo build on loopback, a signed-in demo page, and the
// table of figures next to their baselines.
import { launch, openApp, serveBuild } from '../e2e/harness.mjs';

/**
 * Runs `measure(page, report)` on a demo page signed in as "ich" (after `ready` shows), then
 * prints every reported figure (ms) next to its baseline under `title`.
 */
export async function benchInChromium(title, ready, measure) {
  const web = await serveBuild();
  const chrome = await launch();
  const rows = [];
  const report = (name, ms, baseline) => rows.push([name, ms, baseline]);
  try {
    const { context, page } = await openApp(chrome.browser, web.url, { locale: 'de-DE', viewport: { width: 1400, height: 900 } });
    page.setDefaultTimeout(120_000);
    await page.getByLabel('Benutzername').fill('ich');
    await page.getByLabel('Passwort', { exact: true }).fill('x');
    await page.keyboard.press('Enter');
    await page.waitForSelector(ready);
    await page.waitForFunction(() => window.korvaneDemo);
    await measure(page, report);
    await context.close();
  } finally {
    await chrome.close();
    web.server.close();
  }
  const width = Math.max(...rows.map(([name]) => name.length)) + 1;
  console.log(`\n${title}`);
  for (const [name, ms, base] of rows) console.log(`${name.padEnd(width)} ${ms.toFixed(1).padEnd(9)} baseline ${base.toFixed(1)}`);
}
