// Serves the static build on loopback and drives Debian's Chromium through playwright-core.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { extname, join, normalize, resolve } from 'node:path';
import { after, afterEach, before } from 'node:test';
import { AssertionError } from 'node:assert';
import { inspect, isDeepStrictEqual } from 'node:util';
import { chromium } from 'playwright-core';

// The demo build: outside the desktop program the page runs on the in-memory demo backend.
const BUILD = resolve(import.meta.dirname, '..', 'build-demo');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2'
};

/** Exact files of build/, index.html for unknown paths without an extension (single-page routing). */
export function serveBuild() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    let file = join(BUILD, path);
    if (!file.startsWith(BUILD)) {
      res.writeHead(404).end();
      return;
    }
    let ok = false;
    try {
      ok = statSync(file).isFile();
    } catch {}
    if (!ok) {
      if (extname(path) !== '') {
        res.writeHead(404).end();
        return;
      }
      file = join(BUILD, 'index.html');
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

// playwright-core starts Chromium with a new empty profile directory of its own every time.
export async function launch(extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      ...extraArgs,
      '--no-sandbox',
      '--headless',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic'
    ]
  });
  return {
    browser,
    async close() {
      await browser.close();
    }
  };
}

/**
 * A new page of the app in its own context (own storage), waiting until `ready` (a screen) is shown.
 * `timeout` bounds each wait of the page: it only ends a test that would hang, so it is generous
 * enough for a loaded machine.
 */
export async function openApp(browser, url, { locale = 'de-DE', viewport = { width: 1200, height: 760 }, colorScheme, path = '/', init, ready = '[data-screen]', timeout = 30000 } = {}) {
  const context = await browser.newContext({ locale, viewport, colorScheme });
  if (init) await context.addInitScript(init.script, init.arg);
  const page = keepOnFailure(await context.newPage());
  page.setDefaultTimeout(timeout);
  await page.goto(url + path);
  await page.waitForSelector(ready);
  return { context, page };
}

// Pages still open when a test fails are kept as screenshots, named after the test, in
// test-results/failures/ (a failing test leaves before it closes its page).
const open = new Set();
const ARTEFACTS = resolve(import.meta.dirname, '..', 'test-results');
/** Takes a page into the screenshots of a failing test while it is open. */
export function keepOnFailure(page) {
  open.add(page);
  page.on('close', () => open.delete(page));
  return page;
}
afterEach(async (t) => {
  if (t.passed) return;
  const dir = join(ARTEFACTS, 'failures');
  mkdirSync(dir, { recursive: true });
  const name = t.name.replace(/[^\p{L}\p{N}]+/gu, '-').slice(0, 80);
  let i = 0;
  for (const page of open) {
    const path = join(dir, `${name}-${++i}.png`);
    await page.screenshot({ path, fullPage: true }).then(
      () => console.error(`screenshot of the failing page: ${path}`),
      () => {}
    );
  }
});

/** One server and one browser for the whole test file: `shared.web` and `shared.chrome`. */
export function sharedBrowser() {
  const shared = {};
  before(async () => {
    shared.web = await serveBuild();
    shared.chrome = await launch();
  });
  after(async () => {
    await shared.chrome?.close();
    shared.web?.server.close();
  });
  return shared;
}

// Waits until every animation with an end has ended: colours are then read as drawn, not halfway
// through a dialog fading in (a loaded machine draws it slowly). Endless ones (a spinner) run on.
export async function settled(page) {
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished.catch(() => {}))
    )
  );
}

/**
 * Reads `read()` again and again until its value holds: deep-equals `want`, matches it when a
 * RegExp, or passes it when a function. Each check of the page waits this way for the state it
 * checks, since the page draws what an action changed some time after the action. Fails with the
 * last value read once `timeout` has passed.
 */
export async function eventually(read, want, { timeout = 30000 } = {}) {
  const holds = want instanceof RegExp ? (v) => want.test(String(v)) : typeof want === 'function' ? want : (v) => isDeepStrictEqual(v, want);
  const deadline = Date.now() + timeout;
  for (;;) {
    let value;
    let failure;
    try {
      value = await read();
      if (holds(value)) return value;
    } catch (e) {
      failure = e;
    }
    if (Date.now() > deadline) {
      if (failure) throw failure;
      throw new AssertionError({ message: `still ${inspect(value)} after ${timeout} ms, wanted ${inspect(want)}`, actual: value, expected: want, operator: 'eventually' });
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}
