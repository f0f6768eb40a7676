// The frame of the UI benchmarks: the demo build on loopback, Chromium signed in to a demo
// instance, timing helpers in the page (`window.timing`), and the table of figures, each next to
// its baseline from the same run.
import { launch, openApp, serveBuild } from '../e2e/harness.mjs';

export async function benchInDemo(title, ready, body) {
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
    await page.evaluate(() => {
      const task = () => new Promise((r) => {
        const c = new MessageChannel();
        c.port1.onmessage = () => r();
        c.port2.postMessage(0);
      });
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
      window.timing = { d: window.korvaneDemo, task, frame, median };
    });
    await body(page, report);
    await context.close();
  } finally {
    await chrome.close();
    web.server.close();
  }
  const width = Math.max(...rows.map(([name]) => name.length)) + 1;
  console.log(`\n${title}`);
  for (const [name, ms, base] of rows) console.log(`${name.padEnd(width)} ${ms.toFixed(1).padEnd(9)} baseline ${base.toFixed(1)}`);
}
