// The chat on the demo backend in Chromium: reading, paging, sending, reactions, mentions,
// attachments and the inspector, in German and in English; other members are played through the
// demo build's handle.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { eventually, openApp, sharedBrowser } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const shared = sharedBrowser();

const TEXTS = {
  de: {
    locale: 'de-DE',
    user: 'Benutzername',
    password: 'Passwort',
    log: (name) => `Nachrichten in #${name}`,
    messageTo: (name) => `Nachricht an #${name}`,
    send: 'Senden',
    addReaction: 'Reaktion hinzufügen',
    picker: 'Emojis',
    search: 'Emoji suchen',
    thumbs: 'daumen hoch',
    reactedBy: 'du mit 👍️',
    suggestions: 'Vorschläge für Erwähnungen',
    attach: 'Datei anhängen',
    failed: 'fehlgeschlagen',
    typeRefused: 'Dieser Dateityp ist hier nicht erlaubt.',
    remove: (name) => `„${name}“ entfernen`,
    open: (name) => `„${name}“ öffnen`,
    older: 'Ältere Nachrichten laden',
    today: 'Heute'
  },
  en: {
    locale: 'en-US',
    user: 'Username',
    password: 'Password',
    log: (name) => `Messages in #${name}`,
    messageTo: (name) => `Message to #${name}`,
    send: 'Send',
    addReaction: 'Add reaction',
    picker: 'Emoji',
    search: 'Search emoji',
    thumbs: 'thumbs up',
    reactedBy: 'you with 👍️',
    suggestions: 'Mention suggestions',
    attach: 'Attach file',
    failed: 'failed',
    typeRefused: 'This file type is not allowed here.',
    remove: (name) => `Remove “${name}”`,
    open: (name) => `Open “${name}”`,
    older: 'Load older messages',
    today: 'Today'
  }
};

// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

async function signedIn(t, options = {}) {
  const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { locale: t.locale, ...options });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.getByLabel(t.user).fill('ich');
  await page.getByLabel(t.password, { exact: true }).fill('x');
  await page.keyboard.press('Enter');
  await page.getByRole('log', { name: t.log('allgemein') }).locator('article').first().waitFor();
  await page.waitForFunction(() => window.korvaneDemo);
  return { context, page, errors };
}

const demo = (page, fn, arg) => page.evaluate(fn, arg);
const lines = (page) => page.getByRole('log').locator('article.line');

for (const [lang, t] of Object.entries(TEXTS)) {
  describe(`chat on the demo (${lang})`, () => {
    it('reads, sends, reacts and takes the reaction back, mentions with suggestions, attaches files and keeps the draft when an upload fails', async () => {
      const { context, page, errors } = await signedIn(t);
      const log = page.getByRole('log', { name: t.log('allgemein') });
      const composer = page.getByRole('textbox', { name: t.messageTo('allgemein') });

      // The seeded history: markup drawn as elements, the mention of oneself marked.
      await eventually(() => lines(page).count(), 3);
      await eventually(() => log.getByRole('separator').first().getAttribute('aria-label'), t.today);
      const greeting = lines(page).nth(2);
      await eventually(() => greeting.getAttribute('class'), /mentioned/);
      await eventually(() => greeting.locator('strong').textContent(), 'Fett');
      await eventually(() => greeting.locator('blockquote').textContent(), 'Zitate beginnen mit einem Winkel.');
      await eventually(() => greeting.getByRole('link').getAttribute('href'), 'https://example.org/hilfe');
      await eventually(() => greeting.locator('button.mention.me').textContent(), '@ich');
      await eventually(() => page.evaluate(() => document.activeElement?.tagName), 'TEXTAREA');

      // Sending: Enter sends the text as typed; the line arrives through the message event.
      await composer.fill('  Hallo **Welt**  ');
      await composer.press('Enter');
      await lines(page).nth(3).locator('strong').filter({ hasText: 'Welt' }).waitFor();
      await eventually(() => composer.inputValue(), '');
      await eventually(() => lines(page).nth(3).getAttribute('class'), (v) => !/mentioned/.test(v));
      const sent = await demo(page, () => window.korvaneDemo.backend.fetchMessages(1, 20));
      assert.equal(sent.at(-1).body.data, '  Hallo **Welt**  ');

      // A reaction through the picker's search, then taken back on its chip.
      const mine = lines(page).nth(3);
      await mine.hover();
      await mine.getByRole('button', { name: t.addReaction }).click();
      const picker = page.getByRole('dialog', { name: t.picker });
      await picker.getByRole('searchbox', { name: t.search }).fill(`:${t.thumbs}:`);
      await picker.getByRole('button', { name: t.thumbs, exact: false }).first().waitFor();
      await page.keyboard.press('Enter');
      await picker.waitFor({ state: 'detached' });
      const chip = mine.getByRole('button', { name: t.reactedBy });
      await chip.waitFor();
      await eventually(() => chip.getAttribute('aria-pressed'), 'true');
      await eventually(() => chip.textContent(), /^\s*👍️\s*1\s*$/);
      await chip.click();
      await chip.waitFor({ state: 'detached' });
      await eventually(() => mine.locator('.reaction').count(), 0);

      // Mentions: "@ma" offers Mara; Enter takes the suggestion instead of sending.
      await composer.fill('');
      await composer.pressSequentially('@ma');
      const list = page.getByRole('listbox', { name: t.suggestions });
      await list.waitFor();
      await eventually(() => list.getByRole('option').first().getAttribute('aria-selected'), 'true');
      await eventually(() => list.getByRole('option').first().textContent(), /Mara Lindqvist/);
      await eventually(() => composer.getAttribute('aria-activedescendant'), await list.getByRole('option').first().getAttribute('id'));
      await composer.press('Enter');
      await list.waitFor({ state: 'detached' });
      await eventually(() => composer.inputValue(), '@mara ');
      await composer.pressSequentially('schau mal');
      await composer.press('Enter');
      await lines(page).nth(4).locator('button.mention').filter({ hasText: '@Mara Lindqvist' }).waitFor();
      const mention = await demo(page, () => window.korvaneDemo.backend.fetchMessages(1, 20));
      assert.deepEqual([mention.at(-1).body.data, mention.at(-1).mentions], ['<@2> schau mal', [2]]);

      // An attachment from the file chooser, sent without text, shown inline and in the viewer.
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: t.attach }).click();
      await (await chooser).setFiles({ name: 'punkt.png', mimeType: 'image/png', buffer: PNG });
      await page.locator('.tray .chip').filter({ hasText: 'punkt.png' }).waitFor();
      await page.waitForFunction(() => !document.querySelector('.tray .state'));
      await composer.press('Enter');
      const figure = lines(page).nth(5).locator('figure');
      await figure.locator('img').waitFor();
      await eventually(() => page.locator('.tray').count(), 0);
      await figure.getByRole('button', { name: t.open('punkt.png') }).click();
      const viewer = page.getByRole('dialog', { name: 'punkt.png' });
      await viewer.waitFor();
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });

      // Only images allowed: a text file fails, sending is refused and the draft stays.
      await demo(page, () => window.korvaneDemo.backend.updateServer(1, { upload: { max_file_size: 25_000_000, allowed_types: ['image/*'] } }));
      await composer.fill('Entwurf mit Anhang');
      await composer.focus();
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(['notiz'], 'notiz.txt', { type: 'text/plain' }));
        document.querySelector('textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      });
      const failed = page.locator('.tray .chip.failed');
      await failed.waitFor();
      await eventually(() => failed.getAttribute('title'), t.typeRefused);
      await eventually(() => failed.textContent(), new RegExp(t.failed));
      await eventually(() => page.getByRole('button', { name: t.send }).getAttribute('aria-disabled'), 'true');
      await composer.press('Enter');
      await eventually(() => composer.inputValue(), 'Entwurf mit Anhang');
      await eventually(() => lines(page).count(), 6);
      await page.getByRole('button', { name: t.remove('notiz.txt') }).click();
      await composer.press('Enter');
      await lines(page).nth(6).filter({ hasText: 'Entwurf mit Anhang' }).waitFor();
      await eventually(() => composer.inputValue(), '');

      assert.deepEqual(errors, []);
      await context.close();
    });
  });
}

describe('chat history and safety on the demo', () => {
  const t = TEXTS.de;

  it('pages back without moving the reader, follows new messages only at the bottom, drops the lines far above it there, and groups by author and time', async () => {
    const { context, page } = await signedIn(t);
    // The demo greets a new sign-in in #offtopic some seconds after it: the history below replaces
    // the greeting once it is there, so nothing but the test's own messages reach the channel.
    await eventually(() => demo(page, () => window.korvaneDemo.backend.fetchMessages(1, 21).then((m) => m.length)), 1);
    await demo(page, () => {
      const noon = new Date().setHours(12, 0, 0, 0);
      const messages = Array.from({ length: 120 }, (_, i) => ({
        id: 100 + i,
        channel: 21,
        author: i % 7 === 0 ? 3 : 2,
        body: { kind: 'plaintext', data: `Nachricht ${i}` },
        timestamp_ms: noon - (120 - i) * 60_000
      }));
      window.korvaneDemo.peers.setHistory(1, 21, messages);
    });
    await page.keyboard.press('Alt+ArrowDown');
    const log = page.getByRole('log', { name: t.log('offtopic') });
    await log.locator('article').first().waitFor();
    await eventually(() => log.locator('article').count(), 50);
    // Seven-message runs of one author within five minutes share an author line.
    await eventually(() => log.locator('article:not(.cont)').count(), 15);
    await log.evaluate((el) => el.scrollTop > 0 && el.scrollHeight - el.scrollTop - el.clientHeight < 40).then((v) => assert.ok(v));

    const older = log.getByRole('button', { name: t.older });
    // The log hears of the scroll before anything else happens, as it would of a reader's.
    await log.evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event('scroll'));
    });
    const anchor = log.locator('.rich').filter({ hasText: /^Nachricht 70$/ });
    const before = (await anchor.boundingBox()).y;
    await older.click();
    await page.waitForFunction(() => document.querySelectorAll('[role=log] article').length === 100);
    assert.ok(Math.abs((await anchor.boundingBox()).y - before) < 2);
    await older.click();
    await older.waitFor({ state: 'detached' });
    await eventually(() => log.locator('article').count(), 120);

    // Scrolled up: an arriving message does not move the reader; at the bottom it is followed.
    const top = await log.evaluate((el) => el.scrollTop);
    await demo(page, () => window.korvaneDemo.peers.post(1, 21, 2, 'neu 1'));
    await log.locator('article').filter({ hasText: 'neu 1' }).waitFor();
    await eventually(() => log.evaluate((el) => el.scrollTop), top);
    await log.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      el.dispatchEvent(new Event('scroll'));
    });
    await demo(page, () => window.korvaneDemo.peers.post(1, 21, 3, 'neu 2\n'.repeat(8)));
    await page.waitForFunction(() => {
      const el = document.querySelector('[role=log]');
      return el.textContent.includes('neu 2') && el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    });
    // Back at the newest, the lines far above were dropped (60 kept, then 'neu 2'); scrolled up,
    // they are drawn again.
    await eventually(() => log.locator('article').count(), 61);
    // The log hears of the scroll before anything else happens, as it would of a reader's.
    await log.evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event('scroll'));
    });
    await page.waitForFunction(() => document.querySelectorAll('[role=log] article').length === 121);
    await log.locator('.rich').filter({ hasText: /^Nachricht 1$/ }).waitFor();
    await context.close();
  });

  it('a send waiting for a slow upload keeps its channel, text and file when the reader switches channel; the new channel is untouched', async () => {
    const { context, page, errors } = await signedIn(t);
    // Uploads answer only when the test lets them.
    await demo(page, () => {
      const files = window.korvaneDemo.files;
      const upload = files.upload.bind(files);
      window.__held = [];
      files.upload = (...args) => new Promise((ok, fail) => window.__held.push(() => upload(...args).then(ok, fail)));
    });
    const composer = page.getByRole('textbox', { name: t.messageTo('allgemein') });
    const attach = async (name) => {
      const chooser = page.waitForEvent('filechooser');
      await page.getByRole('button', { name: t.attach }).click();
      await (await chooser).setFiles({ name, mimeType: 'text/plain', buffer: Buffer.from(name) });
    };
    const tray = page.locator('.tray .name');
    await composer.fill('Mit Anhang');
    await attach('langsam.txt');
    await eventually(() => page.evaluate(() => window.__held.length), 1);
    await composer.press('Enter');

    // The reader moves on while the send waits, and starts a tray there.
    await page.keyboard.press('Alt+ArrowDown');
    const other = page.getByRole('textbox', { name: t.messageTo('offtopic') });
    await other.waitFor();
    await eventually(() => tray.allTextContents(), []);
    await other.fill('Entwurf drüben');
    await attach('drueben.txt');
    await eventually(() => page.evaluate(() => window.__held.length), 2);
    await page.evaluate(() => window.__held.shift()());

    // The message goes to the channel it was written in, with its text and its file.
    const sent = () => demo(page, () => window.korvaneDemo.backend.fetchMessages(1, 20).then((m) => m.at(-1)));
    await eventually(async () => {
      const m = await sent();
      return [m.body.data, (m.attachments ?? []).map((a) => a.name)];
    }, ['Mit Anhang', ['langsam.txt']]);
    // Here the composer and the tray stay as the reader left them.
    await page.evaluate(() => window.__held.shift()());
    await eventually(() => tray.allTextContents(), ['drueben.txt']);
    await eventually(() => other.inputValue(), 'Entwurf drüben');
    await eventually(() => page.getByRole('alert').count(), 0);
    const here = await demo(page, () => window.korvaneDemo.backend.fetchMessages(1, 21));
    assert.equal(here.some((m) => m.body.data === 'Mit Anhang'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows remote text as text: no markup, scripts or foreign links; links go to the opener with the normalised address', async () => {
    const init = { script: () => (window.open = (...args) => ((window.__opened ??= []).push(args), null)) };
    const { context, page, errors } = await signedIn(t, { init });
    const hostile = [
      '<img src=x onerror="window.__owned=1"><script>window.__owned=2</script>',
      '[klick](javascript:window.__owned=3) [daten](data:text/html,x) [datei](file:///etc/passwd) korvane://join/a/b',
      '[Beschriftung](HTTPS://Example.ORG/a b) und [gut](https://Example.ORG/pfad)',
      '>'.repeat(5000) + ' tief',
      '*_'.repeat(3000) + 'x' + '_*'.repeat(3000)
    ];
    for (const text of hostile) await demo(page, (x) => window.korvaneDemo.peers.post(1, 20, 2, x), text);
    // A display name that tries to turn the rest of its line around.
    await demo(page, () => {
      window.korvaneDemo.peers.addMembers(1, [{ user: 9, username: 'rechnung', display_name: 'rechnung\u202Efdp.exe', roles: [], hoist: null }]);
      window.korvaneDemo.peers.post(1, 20, 9, 'siehe Anhang');
    });
    const log = page.getByRole('log');
    await log.locator('article').nth(8).waitFor();
    await eventually(() => log.locator('img, script').count(), 0);
    await eventually(() => log.locator('article').nth(3).textContent(), /<img src=x onerror="window.__owned=1"><script>/);
    const hrefs = await log.getByRole('link').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['https://example.org/hilfe', 'https://example.org/pfad']);
    await eventually(() => log.locator('article').nth(6).locator('blockquote').count(), 8);
    const url = page.url();
    await log.getByRole('link', { name: 'gut' }).click();
    await eventually(() => page.evaluate(() => window.__opened), [['https://example.org/pfad', '_blank', 'noopener,noreferrer']]);
    assert.equal(page.url(), url);
    // A label showing another address is one link: a click opens once, the address its tooltip shows.
    await demo(page, (x) => window.korvaneDemo.peers.post(1, 20, 2, x), '[https://bank.example/login](http://evil.invalid/phish)');
    const phish = log.locator('article').nth(9);
    await phish.getByRole('link').waitFor();
    await eventually(() => phish.locator('a').count(), 1);
    const shown = await phish.getByRole('link').getAttribute('title');
    assert.equal(shown, 'http://evil.invalid/phish');
    await phish.getByRole('link').click();
    assert.deepEqual((await page.evaluate(() => window.__opened)).slice(1), [[shown, '_blank', 'noopener,noreferrer']]);
    await eventually(() => page.evaluate(() => window.__owned), undefined);
    // Names from others cannot reorder the line around them.
    await eventually(() => log.locator('article').nth(8).locator('header bdi').textContent(), 'rechnung\u202Efdp.exe');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('emoji picker: a data set that fails to load says so and loads at the next opening; picks go in at the caret; files dropped on the stage join the tray', async () => {
    const { context, page } = await signedIn(t);
    let block = true;
    await context.route('**/_app/immutable/chunks/*.js', async (route) => {
      const response = await route.fetch();
      const body = await response.text();
      if (block && body.includes('hexcode')) await route.abort();
      else await route.fulfill({ response, body });
    });
    const composer = page.getByRole('textbox', { name: t.messageTo('allgemein') });
    const button = page.getByRole('button', { name: 'Emoji einfügen' });
    const picker = page.getByRole('dialog', { name: t.picker });
    await button.click();
    await picker.getByText('Emojis konnten nicht geladen werden.').waitFor();
    // The quick reactions stand in for the recent list; Escape closes and gives the button back its focus.
    await eventually(() => picker.locator('section').first().locator('button').count(), 6);
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    await eventually(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Emoji einfügen');

    block = false;
    await composer.fill('ab');
    await composer.evaluate((el) => el.setSelectionRange(1, 1));
    await button.click();
    await picker.locator('section h3').filter({ hasText: 'Smileys & Emotionen' }).waitFor();
    await picker.getByRole('searchbox').fill(t.thumbs);
    await picker.getByRole('button', { name: 'Daumen hoch' }).click();
    await picker.waitFor({ state: 'detached' });
    await eventually(() => composer.inputValue(), 'a👍️b');
    // A custom emoji's code after a letter gets a space; the recent list now starts with the thumb.
    await composer.press('End');
    await button.click();
    await eventually(() => picker.locator('section').first().locator('button').first().getAttribute('aria-label'), 'Daumen hoch');
    await picker.locator('section').filter({ hasText: 'Von Korvane Demo' }).getByRole('button', { name: ':korvane:' }).click();
    await eventually(() => composer.inputValue(), 'a👍️b :korvane:');
    await composer.press('Enter');
    await lines(page).nth(3).waitFor();
    const last = await demo(page, () => window.korvaneDemo.backend.fetchMessages(1, 20));
    assert.equal(last.at(-1).body.data, 'a👍️b <:korvane:60>');
    // A press outside closes it.
    await button.click();
    await picker.waitFor();
    await page.getByRole('log').click({ position: { x: 10, y: 10 } });
    await picker.waitFor({ state: 'detached' });

    // Files dragged over the stage show the frame; dropped, they join the tray.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], 'abgelegt.txt', { type: 'text/plain' }));
      document.querySelector('[role=log]').dispatchEvent(new DragEvent('dragenter', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator('.drop').waitFor();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['x'], 'abgelegt.txt', { type: 'text/plain' }));
      document.querySelector('[role=log]').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await page.locator('.tray .chip').filter({ hasText: 'abgelegt.txt' }).waitFor();
    await eventually(() => page.locator('.drop').count(), 0);
    await context.close();
  });

  it('roles and names of the stage, the inspector, the picker and the suggestions (axe-core)', async () => {
    const { context, page } = await signedIn(t);
    await page.addScriptTag({ path: axePath });
    const violations = (selector) =>
      page.evaluate(async (sel) => {
        const result = await globalThis.axe.run(sel, {
          runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] },
          // A reaction chip shows an emoji and a count; its name says who reacted with it, which
          // is what a screen reader needs. Contrast is a design question, not a role or name one.
          rules: { 'color-contrast': { enabled: false }, 'label-content-name-mismatch': { enabled: false } }
        });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      }, selector);
    assert.deepEqual(await violations('main.stage'), []);
    assert.deepEqual(await violations('aside.inspector'), []);
    await page.getByRole('textbox', { name: t.messageTo('allgemein') }).pressSequentially('@m');
    await page.getByRole('listbox').waitFor();
    assert.deepEqual(await violations('main.stage'), []);
    await page.getByRole('button', { name: 'Emoji einfügen' }).click();
    await page.getByRole('dialog', { name: t.picker }).locator('section h3').nth(2).waitFor();
    assert.deepEqual(await violations('[role=dialog]'), []);
    await context.close();
  });

  it('inspects members and rights, switches roles, and shows conversations and read-only rooms as they are', async () => {
    const { context, page } = await signedIn(t);
    const inspector = page.getByRole('complementary', { name: 'Inspektor' });
    await eventually(() => inspector.locator('.right').allTextContents(), ['Lesen', 'Verlauf', 'Schreiben']);
    await eventually(() => inspector.locator('.group-name').allTextContents(), ['Moderator', 'Mitglied']);

    // The author's card with the role switches: the default role cannot be taken away.
    await page.getByRole('log').getByRole('button', { name: 'Mara Lindqvist' }).first().click();
    await inspector.getByRole('heading', { name: 'Mitglied' }).waitFor();
    await eventually(() => inspector.locator('.handle').textContent(), '@mara');
    const member = inspector.getByRole('switch', { name: /Mitglied/ });
    await eventually(() => member.getAttribute('aria-disabled'), 'true');
    await eventually(() => member.textContent(), /Standardrolle, gilt für alle Mitglieder\./);
    const admin = inspector.getByRole('switch', { name: /Admin/ });
    await eventually(() => admin.getAttribute('aria-checked'), 'false');
    await admin.click();
    await page.waitForFunction(() => document.querySelector('[role=switch][aria-checked=true] .label')?.textContent === 'Admin');
    await page.keyboard.press('Escape');
    await inspector.getByRole('heading', { name: 'allgemein' }).waitFor();
    await eventually(() => inspector.locator('.group-name').allTextContents(), ['Admin', 'Mitglied']);

    // The conversation with Mara: no files, its note and its two members.
    await page.keyboard.press('Alt+ArrowUp');
    await page.getByRole('heading', { level: 1, name: 'Mara Lindqvist' }).waitFor();
    await eventually(() => page.getByRole('button', { name: 'Datei anhängen' }).count(), 0);
    await eventually(() => inspector.textContent(), /Ende-zu-Ende-verschlüsselt/);
    await eventually(() => inspector.getByRole('heading', { level: 3 }).last().textContent(), /Mitglieder · 2/);

    // A voice room shows its people; without the right to write, the log has a read-only note.
    // (The view is changed in the store as a state event would change it.)
    await page.evaluate(() => {
      const store = window.korvaneDemo.instances;
      const view = JSON.parse(JSON.stringify(store.current.view));
      view.categories[1].channels[0].permissions = 0x1 | 0x2 | 0x10;
      store.current.view = view;
      return store.select(22);
    });
    await page.getByRole('heading', { level: 1, name: 'Lobby' }).waitFor();
    await eventually(() => page.locator('.tile-name').allTextContents(), ['Mara Lindqvist', 'Musik']);
    await page.getByText('Du kannst hier nur lesen.', { exact: false }).waitFor();
    await eventually(() => page.getByRole('textbox').count(), 0);
    await eventually(() => inspector.locator('.right').allTextContents(), ['Betreten', 'Sprechen']);
    await context.close();
  });
});
