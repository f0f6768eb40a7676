// The settings sheet in Chromium: every page changed and found again after a reload, in German
// and in English, on the demo; the system page, global shortcuts and the account's failures
// against a stand-in for the desktop shell.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openApp, sharedBrowser } from './harness.mjs';
import { installFakeShell } from './fakeShell.mjs';

const shared = sharedBrowser();

const TEXTS = {
  de: {
    locale: 'de-DE',
    password: 'Passwort',
    settings: 'Einstellungen',
    pages: ['Konto', 'Darstellung', 'Benachrichtigungen', 'Sprache und Region', 'Sprache und Video', 'Tastenkürzel', 'Töne', 'Barrierefreiheit', 'System'],
    light: 'Kalk (hell)',
    fontSize: 'Schriftgröße',
    fontSizes: ['100\u00a0% (Standard)', '110\u00a0%', '125\u00a0%', '150\u00a0%'],
    memberColors: 'Memberfarben anzeigen',
    reduceMotion: 'Bewegung reduzieren',
    captions: 'Untertitel im Sprachraum',
    timeFormat: 'Zeitformat',
    h12: '12 Stunden',
    firstDay: 'Erster Wochentag',
    sunday: 'Sonntag',
    desktop: 'Systembenachrichtigungen',
    volume: 'Lautstärke',
    source: 'Welche Töne',
    own: 'Eigene',
    kickOn: 'Ton bei „Mitglied gekickt“',
    sameAsAbove: 'Wie oben',
    theme: 'Primär für „Thema wechseln“ belegen',
    recording: 'Tasten drücken …',
    needsModifier: 'Diese Taste braucht Strg, Alt oder Umschalt, sonst stört sie die Bedienung.',
    language: 'Sprache',
    other: 'English',
    otherPages: 'Appearance',
    otherSettings: 'Settings',
    tooLarge: 'Töne dürfen höchstens 1 MB groß sein.',
    displayName: 'Anzeigename',
    saveProfile: 'Profil speichern',
    saved: 'Profil gespeichert.',
    newPassword: 'Neues Passwort',
    tooShort: 'Mindestens 8 Zeichen.',
    changePassword: 'Passwort ändern',
    ownerHint: 'Dir gehört diese Instanz. Solange das so ist, kannst du dein Konto hier nicht löschen.',
    about: 'Über mich'
  },
  en: {
    locale: 'en-US',
    password: 'Password',
    settings: 'Settings',
    pages: ['Account', 'Appearance', 'Notifications', 'Language and region', 'Voice and video', 'Keyboard shortcuts', 'Sounds', 'Accessibility', 'System'],
    light: 'Chalk (light)',
    fontSize: 'Text size',
    fontSizes: ['100% (default)', '110%', '125%', '150%'],
    memberColors: 'Show member colours',
    reduceMotion: 'Reduce motion',
    captions: 'Captions in the voice room',
    timeFormat: 'Time format',
    h12: '12 hours',
    firstDay: 'First day of the week',
    sunday: 'Sunday',
    desktop: 'System notifications',
    volume: 'Volume',
    source: 'Which sounds',
    own: 'Own',
    kickOn: 'Sound on “Member kicked”',
    sameAsAbove: 'As above',
    theme: 'Bind Primary for “Switch theme”',
    recording: 'Press keys …',
    needsModifier: 'This key needs Ctrl, Alt or Shift, otherwise it gets in the way of typing.',
    language: 'Language',
    other: 'Deutsch',
    otherPages: 'Darstellung',
    otherSettings: 'Einstellungen',
    tooLarge: 'Sounds may be at most 1 MB.',
    displayName: 'Display name',
    saveProfile: 'Save profile',
    saved: 'Profile saved.',
    newPassword: 'New password',
    tooShort: 'At least 8 characters.',
    changePassword: 'Change password',
    ownerHint: 'You own this instance. As long as that is so, you cannot delete your account here.',
    about: 'About me'
  }
};

/** Signs in to the demo and opens the settings sheet on a page. */
async function openSettings(page, t, section) {
  await page.waitForFunction(() => document.activeElement?.getAttribute('autocomplete') === 'username');
  await page.keyboard.type('ich');
  await page.getByLabel(t.password, { exact: true }).fill('irgendwas');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-screen="work"]');
  await page.keyboard.press('Control+,');
  const sheet = page.getByRole('dialog', { name: t.settings });
  await sheet.waitFor();
  if (section) await go(sheet, section);
  return sheet;
}

const go = (sheet, name) => sheet.getByRole('navigation').getByRole('button', { name, exact: true }).click();
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('korvane.demo.settings') ?? '{}'));

for (const [lang, t] of Object.entries(TEXTS)) {
  describe(`settings on the demo (${lang})`, () => {
    it('keeps a change on every page across a reload', async () => {
      const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { locale: t.locale });
      let sheet = await openSettings(page, t);
      await eventually(() => sheet.getByRole('navigation').getByRole('button').allTextContents(), t.pages.map((p) => ` ${p}`));
      await eventually(() => sheet.locator('nav button[aria-current="true"]').textContent(), ` ${t.pages[0]}`);

      await go(sheet, t.pages[1]);
      await sheet.getByRole('radio', { name: t.light, exact: true }).click();
      const font = sheet.getByLabel(t.fontSize);
      await eventually(() => font.locator('option').allTextContents(), t.fontSizes);
      await font.selectOption('1.25');
      await sheet.getByRole('switch', { name: t.memberColors }).click();

      await go(sheet, t.pages[7]);
      await sheet.getByRole('switch', { name: t.reduceMotion }).click();
      const captions = sheet.getByRole('switch', { name: t.captions });
      await captions.click({ force: true });
      await eventually(() => captions.getAttribute('aria-checked'), 'false');

      await go(sheet, t.pages[3]);
      await sheet.getByRole('radio', { name: t.h12, exact: true }).click();
      await sheet.getByLabel(t.firstDay).selectOption('7');

      await go(sheet, t.pages[2]);
      await sheet.getByRole('switch', { name: t.desktop }).click();
      await sheet.getByRole('switch', { name: /Korvane Demo/ }).click();

      await go(sheet, t.pages[6]);
      await sheet.getByLabel(t.volume).fill('35');
      await sheet.getByRole('radio', { name: t.own, exact: true }).click();
      await sheet.getByRole('checkbox', { name: t.kickOn }).uncheck();
      await sheet.getByRole('combobox', { name: 'Korvane Demo' }).selectOption('off');
      // An own sound one byte over 1 MiB is refused before anything is sent.
      const chooser = page.waitForEvent('filechooser');
      await sheet.getByRole('button', { name: /Eigener Ton|Own sound/ }).first().click();
      await (await chooser).setFiles({ name: 'gross.ogg', mimeType: 'audio/ogg', buffer: Buffer.alloc(1_048_577) });
      await eventually(() => sheet.getByRole('alert').textContent(), t.tooLarge);

      // The voice and video page is one of the sheet's own.
      await go(sheet, t.pages[4]);
      await sheet.getByRole('heading', { name: t.pages[4], exact: true }).waitFor();

      await go(sheet, t.pages[5]);
      const field = sheet.getByRole('button', { name: t.theme });
      await field.click();
      await page.keyboard.press('Tab');
      await eventually(() => sheet.getByText(t.needsModifier).count(), 1);
      await eventually(() => sheet.getByRole('button', { name: t.recording }).count(), 1);
      await page.keyboard.press('Shift');
      await eventually(() => sheet.getByRole('button', { name: t.recording }).count(), 1);
      await page.keyboard.press('Control+Shift+Y');
      await eventually(() => field.locator('kbd').allTextContents(), lang === 'de' ? ['Strg', 'Umschalt', 'Y'] : ['Ctrl', 'Shift', 'Y']);

      // The language last: the sections are relabelled at once.
      await go(sheet, t.pages[3]);
      await sheet.getByLabel(t.language, { exact: true }).selectOption({ label: t.other });
      await page.getByRole('dialog', { name: t.otherSettings }).getByRole('button', { name: t.otherPages, exact: true }).waitFor();

      const before = await stored(page);
      assert.deepEqual(before.appearance, { theme: 'light', fontScale: 1.25, memberColors: false });
      assert.deepEqual(before.accessibility, { reduceMotion: true });
      assert.equal(before.region.hourCycle, 'h12');
      assert.equal(before.region.firstDay, 7);
      assert.deepEqual(before.notifications, { desktop: false, mutedEveryone: ['http://127.0.0.1:8640|ich'] });
      assert.deepEqual(before.sounds, { volume: 35, source: 'own', off: ['kick'], perServer: { 'http://127.0.0.1:8640|ich': 'off' } });
      assert.deepEqual(before.keymap.bindings.theme, ['Mod+Shift+Y', null]);

      // After a reload (the demo's instance does not survive it: sign in again) every page shows its value.
      await page.reload();
      const u = TEXTS[lang === 'de' ? 'en' : 'de'];
      sheet = await openSettings(page, u, u.pages[1]);
      await eventually(() => sheet.getByRole('radio', { name: u.light, exact: true }).getAttribute('aria-checked'), 'true');
      await eventually(() => sheet.getByLabel(u.fontSize).inputValue(), '1.25');
      await eventually(() => sheet.getByRole('switch', { name: u.memberColors }).getAttribute('aria-checked'), 'false');
      await go(sheet, u.pages[7]);
      await eventually(() => sheet.getByRole('switch', { name: u.reduceMotion }).getAttribute('aria-checked'), 'true');
      await go(sheet, u.pages[3]);
      await eventually(() => sheet.getByRole('radio', { name: u.h12, exact: true }).getAttribute('aria-checked'), 'true');
      await eventually(() => sheet.getByLabel(u.firstDay).inputValue(), '7');
      await go(sheet, u.pages[2]);
      await eventually(() => sheet.getByRole('switch', { name: u.desktop }).getAttribute('aria-checked'), 'false');
      await eventually(() => sheet.getByRole('switch', { name: /Korvane Demo/ }).getAttribute('aria-checked'), 'false');
      await go(sheet, u.pages[6]);
      await eventually(() => sheet.getByLabel(u.volume).inputValue(), '35');
      await eventually(() => sheet.getByRole('radio', { name: u.own, exact: true }).getAttribute('aria-checked'), 'true');
      await eventually(() => sheet.getByRole('checkbox', { name: u.kickOn }).isChecked(), false);
      // "As above" removes the server's entry again.
      await sheet.getByRole('combobox', { name: 'Korvane Demo' }).selectOption({ label: u.sameAsAbove });
      await page.waitForFunction(() => Object.keys(JSON.parse(localStorage.getItem('korvane.demo.settings')).sounds.perServer).length === 0);
      await go(sheet, u.pages[5]);
      await eventually(() => sheet.getByRole('button', { name: u.theme }).locator('kbd').count(), 3);
      await go(sheet, u.pages[3]);
      await sheet.getByLabel(u.language, { exact: true }).selectOption('');
      await page.waitForFunction(() => !('language' in JSON.parse(localStorage.getItem('korvane.demo.settings')).region));
      await context.close();
    });

    it('saves the profile, checks the new password, and shows an owner only the ownership hint', async () => {
      const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { locale: t.locale });
      let sheet = await openSettings(page, t);
      const name = sheet.getByLabel(t.displayName, { exact: true });
      await eventually(() => name.getAttribute('maxlength'), '32');
      await name.fill('Ich selbst');
      await sheet.getByLabel(t.about).fill('x'.repeat(200));
      await eventually(() => sheet.getByText('190 / 190').count(), 1);
      await sheet.getByRole('button', { name: t.saveProfile }).click();
      await page.getByText(t.saved).waitFor();
      await sheet.getByLabel(t.newPassword, { exact: true }).fill('1234567');
      await eventually(() => sheet.getByText(t.tooShort).count(), 1);
      await eventually(() => sheet.getByRole('button', { name: t.changePassword }).getAttribute('aria-disabled'), 'true');
      await eventually(() => sheet.getByText(t.ownerHint).count(), 1);
      await eventually(() => sheet.locator('input[autocomplete="current-password"]').count(), 1);
      // Another page and back: the page starts anew from the view the demo sent back.
      await go(sheet, t.pages[1]);
      await go(sheet, t.pages[0]);
      sheet = page.getByRole('dialog', { name: t.settings });
      await eventually(() => sheet.getByLabel(t.displayName, { exact: true }).inputValue(), 'Ich selbst');
      await eventually(() => sheet.getByLabel(t.newPassword, { exact: true }).inputValue(), '');
      await context.close();
    });
  });
}

const fake = (options) => ({ script: installFakeShell, arg: options });

describe('settings against a stand-in desktop shell', () => {
  it('a backend that fails: the history, a preference, the theme and autostart say so, keep what holds, and work on retry', async () => {
    const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { init: fake({ fails: { fetch_messages: 'unreachable' } }), ready: '[data-screen="work"]' });
    const failing = (fails) => page.evaluate((f) => (window.__fake.state.fails = f), fails);
    const notice = page.locator('.notices [role="alert"]');

    // A history that failed to load is no empty channel: the log says why and asks again.
    const log = page.getByRole('log');
    await eventually(() => log.getByRole('alert').textContent(), /Server nicht erreichbar/);
    await eventually(() => log.getByText('Hier ist es noch still').count(), 0);
    await failing({});
    await log.getByRole('button', { name: 'Erneut versuchen' }).click();
    await log.getByText('Hier ist es noch still').waitFor();
    await eventually(() => log.getByRole('alert').count(), 0);

    // The theme switch: not saved, not shown.
    await failing({ settings_set: 'unreachable' });
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    await page.locator('.statusbar').getByRole('button', { name: /Thema$/ }).click();
    await eventually(() => notice.last().textContent(), /Server nicht erreichbar/);
    await eventually(() => page.evaluate(() => document.documentElement.dataset.theme), theme);

    // A preference row: the switch stays on what is saved.
    await page.keyboard.press('Control+,');
    const sheet = page.getByRole('dialog', { name: 'Einstellungen' });
    await go(sheet, 'Barrierefreiheit');
    const focus = sheet.getByRole('switch', { name: 'Fokusrahmen immer zeigen' });
    await eventually(() => focus.getAttribute('aria-checked'), 'false');
    const notices = await notice.count();
    await focus.click();
    await eventually(() => notice.count(), (n) => n > notices);
    await eventually(() => focus.getAttribute('aria-checked'), 'false');
    await failing({});
    await focus.click();
    await eventually(() => focus.getAttribute('aria-checked'), 'true');

    // Autostart: the switch shows what the system has.
    await go(sheet, 'System');
    const autostart = sheet.getByRole('switch', { name: 'Mit dem System starten' });
    await eventually(() => autostart.getAttribute('aria-disabled'), null);
    await failing({ system_set_autostart: 'unreachable' });
    const before = await notice.count();
    await autostart.click();
    await eventually(() => notice.count(), (n) => n > before);
    await eventually(() => autostart.getAttribute('aria-checked'), 'false');
    await eventually(() => page.evaluate(() => window.__fake.state.autostart), false);
    await failing({});
    await autostart.click();
    await eventually(() => autostart.getAttribute('aria-checked'), 'true');
    await context.close();
  });

  it('switches autostart, the tray and the debug log, opens the log, and offers an update', async () => {
    const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { init: fake({ updates: '0.5.0' }), ready: '[data-screen="work"]' });
    // The check at start offers the update once; refused, the page's own check asks again below.
    const offer = page.getByRole('dialog', { name: 'Korvane 0.5.0 ist verfügbar' });
    const refuse = async () => {
      await offer.getByRole('button', { name: 'Abbrechen' }).click();
      await offer.waitFor({ state: 'detached' });
    };
    await refuse();
    await page.keyboard.press('Control+,');
    const sheet = page.getByRole('dialog', { name: 'Einstellungen' });
    await go(sheet, 'System');
    const autostart = sheet.getByRole('switch', { name: 'Mit dem System starten' });
    const hidden = sheet.getByRole('switch', { name: 'Beim Autostart im Hintergrund starten' });
    await page.waitForFunction(() => window.__fake.calls.some(([c]) => c === 'debug_log_status'));
    await eventually(() => hidden.getAttribute('aria-disabled'), 'true');
    await autostart.click();
    await page.waitForFunction(() => window.__fake.state.autostart === true);
    await eventually(() => autostart.getAttribute('aria-checked'), 'true');
    await eventually(() => hidden.getAttribute('aria-disabled'), null);
    await sheet.getByRole('switch', { name: 'In den Infobereich minimieren' }).click();
    const open = sheet.getByRole('button', { name: 'Log öffnen' });
    await eventually(() => open.getAttribute('aria-disabled'), 'true');
    await sheet.getByRole('switch', { name: 'Debug-Log' }).click();
    await sheet.getByText('Datei: /home/ich/.local/share/korvane/debug.log').waitFor();
    await open.click();
    await sheet.getByRole('button', { name: 'Im Ordner zeigen' }).click();
    await page.waitForFunction(() => window.__fake.calls.filter(([c]) => c === 'debug_log_open').length === 2);
    assert.deepEqual(
      await page.evaluate(() => window.__fake.calls.filter(([c]) => c === 'debug_log_open').map(([, a]) => a.reveal)),
      [false, true]
    );
    // The hardware switch says why it cannot change; the page's install button offers the update again.
    await eventually(() => sheet.getByText('Lässt sich nur unter Windows abschalten.').count(), 1);
    await sheet.getByText('Version 0.5.0 ist verfügbar.').waitFor();
    await sheet.getByRole('button', { name: 'Installieren' }).click();
    await refuse();

    await page.reload();
    await page.waitForSelector('[data-screen="work"]');
    await refuse();
    await page.keyboard.press('Control+,');
    await go(page.getByRole('dialog', { name: 'Einstellungen' }), 'System');
    const again = page.getByRole('dialog', { name: 'Einstellungen' });
    await eventually(() => again.getByRole('switch', { name: 'In den Infobereich minimieren' }).getAttribute('aria-checked'), 'true');
    await eventually(() => again.getByRole('switch', { name: 'Debug-Log' }).getAttribute('aria-checked'), 'true');
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('fake.settings')).system);
    assert.deepEqual(stored, { tray: true, debugLog: true });
    await context.close();
  });

  it('records global shortcuts, says who holds a refused one, and keeps them across a reload', async () => {
    const refusals = { 'Ctrl+Alt+KeyJ': { code: 'conflict' }, 'Ctrl+Alt+KeyK': { code: 'conflict', detail: 'palette' } };
    const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { init: fake({ shortcutRefusals: refusals }), ready: '[data-screen="work"]' });
    await page.keyboard.press('Control+,');
    const sheet = page.getByRole('dialog', { name: 'Einstellungen' });
    await go(sheet, 'Tastenkürzel');
    await sheet.getByRole('searchbox').fill('stumm');
    await eventually(() => sheet.locator('[role=rowheader]').allTextContents(), ['Sprache']);
    const mute = sheet.getByRole('button', { name: 'Global für „Mikrofon stumm schalten oder freigeben“ belegen' });
    await mute.click();
    await page.keyboard.press('m');
    await sheet.getByText('Buchstaben, Ziffern und Eingabetasten brauchen global Strg, Alt, Umschalt oder Win, sonst könntest du nirgends mehr tippen.').waitFor();
    await page.keyboard.press('Control+Alt+j');
    await sheet.getByText('Ein anderes Programm belegt diese Tasten.').waitFor();
    await mute.click();
    await page.keyboard.press('Control+Alt+k');
    await sheet.getByText('Schon global belegt für „Befehle und Kanäle durchsuchen“.').waitFor();
    await mute.click();
    await page.keyboard.press('Control+Shift+M');
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('fake.settings')).system?.shortcuts?.['voice-mute'] === 'Ctrl+Shift+KeyM');
    await eventually(() => mute.locator('kbd').allTextContents(), ['Strg', 'Umschalt', 'M']);

    await page.reload();
    await page.waitForSelector('[data-screen="work"]');
    await page.keyboard.press('Control+,');
    await go(page.getByRole('dialog', { name: 'Einstellungen' }), 'Tastenkürzel');
    const kept = page.getByRole('button', { name: 'Global für „Mikrofon stumm schalten oder freigeben“ belegen' });
    await eventually(() => kept.locator('kbd').allTextContents(), ['Strg', 'Umschalt', 'M']);
    await context.close();
  });

  it('keeps passwords out of the debug log and the console, and removes a deleted account even when signing out fails', async () => {
    const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { init: fake({ disconnectFails: true }), ready: '[data-screen="work"]' });
    const consoleText = [];
    page.on('console', (m) => consoleText.push(m.text()));
    await page.keyboard.press('Control+,');
    const sheet = page.getByRole('dialog', { name: 'Einstellungen' });
    await sheet.getByLabel('Aktuelles Passwort').first().fill('geheim-alt-1');
    await sheet.getByLabel('Neues Passwort', { exact: true }).fill('geheim-neu-2');
    await sheet.getByLabel('Neues Passwort wiederholen').fill('geheim-neu-2');
    await sheet.getByRole('button', { name: 'Passwort ändern' }).click();
    await sheet.getByRole('alert').filter({ hasText: 'Passwort' }).waitFor();
    await sheet.locator('form.danger input[type=password]').fill('geheim-weg-3');
    await sheet.getByRole('button', { name: 'Konto löschen …' }).click();
    await page.getByRole('button', { name: 'Endgültig löschen' }).click();
    await page.getByText('Dein Konto auf Werkbank ist gelöscht.').waitFor();
    await page.waitForSelector('[data-screen="start"], [data-screen="overview"], main h1');
    const log = await page.evaluate(() => window.__fake.log);
    assert.ok(log.some((l) => l.includes('account_change_password')), log.join('\n'));
    for (const secret of ['geheim-alt-1', 'geheim-neu-2', 'geheim-weg-3']) {
      assert.ok(!log.some((l) => l.includes(secret)), secret);
      assert.ok(!consoleText.some((l) => l.includes(secret)), secret);
    }
    await context.close();
  });
});
