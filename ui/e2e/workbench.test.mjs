// The workbench on the demo backend in Chromium: signing in, registering, joining, switching,
// the palette and signing out, in German and in English.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openApp, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();
const app = (options) => openApp(shared.chrome.browser, shared.web.url, options);

const TEXTS = {
  de: {
    locale: 'de-DE',
    signIn: 'Anmelden',
    user: 'Benutzername',
    password: 'Passwort',
    instance: 'Instanz',
    invite: 'Einladung',
    inviteCode: 'Einladungscode',
    register: 'Registrieren',
    createAccount: 'Konto anlegen',
    next: 'Weiter',
    serverPassword: 'Server-Passwort',
    valid: (code) => `Einladung ${code} ist gültig.`,
    closed: 'Registrierung ist auf dieser Instanz abgeschaltet',
    addTitle: 'Instanz hinzufügen',
    overview: 'Instanzen · Korvane',
    demo: 'Demo ohne Server',
    palette: 'Befehlspalette',
    signOutOf: (name) => `Von „${name}“ abmelden …`,
    signOutTitle: (name) => `Von „${name}“ abmelden?`,
    signedOut: (name) => `Von „${name}“ abgemeldet.`,
    cancel: 'Abbrechen',
    actionsFor: (name) => `Aktionen für „${name}“`,
    signOutMenu: 'Abmelden …',
    welcome: 'Willkommen',
    themeQuery: 'thema wechseln'
  },
  en: {
    locale: 'en-US',
    signIn: 'Sign in',
    user: 'Username',
    password: 'Password',
    instance: 'Instance',
    invite: 'Invite',
    inviteCode: 'Invite code',
    register: 'Register',
    createAccount: 'Create account',
    next: 'Next',
    serverPassword: 'Server password',
    valid: (code) => `Invite ${code} is valid.`,
    closed: 'Registration is turned off on this instance',
    addTitle: 'Add instance',
    overview: 'Instances · Korvane',
    demo: 'Demo without a server',
    palette: 'Command palette',
    signOutOf: (name) => `Sign out of “${name}” …`,
    signOutTitle: (name) => `Sign out of “${name}”?`,
    signedOut: (name) => `Signed out of “${name}”.`,
    cancel: 'Cancel',
    actionsFor: (name) => `Actions for “${name}”`,
    signOutMenu: 'Sign out …',
    welcome: 'Welcome',
    themeQuery: 'switch to'
  }
};

const title = (page, want) => page.waitForFunction((t) => document.title === t, want);

for (const [lang, t] of Object.entries(TEXTS)) {
  describe(`workbench on the demo (${lang})`, () => {
    it('signs in, registers with an invite, switches, runs the palette by keyboard with a rebound key and signs out', async () => {
      // The palette rebound to Mod+J in the stored key bindings.
      const bindings = { version: 1, keymap: { bindings: { palette: ['Mod+J', null] } } };
      const init = { script: (s) => localStorage.setItem('korvane.demo.settings', s), arg: JSON.stringify(bindings) };
      const { context, page } = await app({ locale: t.locale, init });
      await eventually(() => page.title(), 'Korvane');
      await eventually(() => page.getByRole('heading', { level: 1 }).textContent(), t.welcome);

      // The start screen: address pre-filled, the user name takes the focus.
      await eventually(() => page.getByLabel(t.instance, { exact: true }).inputValue(), 'http://127.0.0.1:8640');
      await page.waitForFunction(() => document.activeElement?.getAttribute('autocomplete') === 'username');
      await page.keyboard.type('ich');
      await page.getByLabel(t.password, { exact: true }).fill('irgendwas');
      await page.keyboard.press('Enter');
      await page.waitForSelector('[data-screen="work"]');
      await title(page, 'allgemein · Korvane Demo · Korvane');
      await eventually(() => page.getByRole('status').filter({ hasText: t.demo }).count(), 1);

      // A second instance, registered with an invite code written loosely.
      await page.keyboard.press('Control+Shift+N');
      const sheet = page.getByRole('dialog', { name: t.addTitle });
      await sheet.waitFor();
      await sheet.getByLabel(t.instance, { exact: true }).fill('chat.example.org');
      await sheet.getByRole('radio', { name: t.invite }).click();
      await sheet.getByLabel(t.inviteCode).fill('h0bi-f4os-l4');
      await sheet.getByRole('button', { name: t.next }).click();
      await sheet.getByText(t.valid('H0BI-F4OS-L4')).waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute('autocomplete') === 'username');
      await page.keyboard.type('neu');
      await sheet.getByLabel(t.password, { exact: true }).fill('geheim123');
      await sheet.getByRole('button', { name: t.createAccount }).click();
      await sheet.waitFor({ state: 'detached' });
      await title(page, 'allgemein · Example · Korvane');

      // Switching by keys: Mod+1 opens the first, Mod+PageDown the next, Mod+0 the overview.
      await page.keyboard.press('Control+1');
      await title(page, 'allgemein · Korvane Demo · Korvane');
      await page.keyboard.press('Control+PageDown');
      await title(page, 'allgemein · Example · Korvane');
      await page.keyboard.press('Control+0');
      await title(page, t.overview);
      await page.getByRole('button', { name: /Example/ }).first().click();
      await title(page, 'allgemein · Example · Korvane');

      // The palette on its rebound key (the find button shows it), a typed query and Enter.
      const find = page.locator('button.find kbd');
      await eventually(() => find.allTextContents(), [t.locale === 'de-DE' ? 'Strg' : 'Ctrl', 'J']);
      await page.keyboard.press('Control+k');
      const palette = page.getByRole('dialog', { name: t.palette });
      await eventually(() => palette.count(), 0);
      await page.keyboard.press('Control+j');
      await palette.waitFor();
      await page.keyboard.type('offt');
      await eventually(() => palette.getByRole('option').first().getAttribute('aria-selected'), 'true');
      await eventually(() => palette.getByRole('option').first().textContent(), /offtopic/);
      await page.keyboard.press('Enter');
      await palette.waitFor({ state: 'detached' });
      await title(page, 'offtopic · Example · Korvane');
      // A command from the palette: the theme switch, written to the settings.
      const theme = await page.evaluate(() => document.documentElement.dataset.theme);
      await page.keyboard.press('Control+j');
      await page.keyboard.type(t.themeQuery);
      await page.keyboard.press('Enter');
      await page.waitForFunction((before) => document.documentElement.dataset.theme !== before, theme);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('korvane.demo.settings')).appearance.theme);
      assert.notEqual(stored, theme);

      // Signing out: declined first, then confirmed; the open instance leads to the overview.
      const signOut = page.getByRole('button', { name: t.signOutOf('Example') });
      await signOut.click();
      const ask = page.getByRole('dialog', { name: t.signOutTitle('Example') });
      await ask.getByRole('button', { name: t.cancel }).click();
      await ask.waitFor({ state: 'detached' });
      await title(page, 'offtopic · Example · Korvane');
      await signOut.click();
      await ask.getByRole('button', { name: t.signIn === 'Anmelden' ? 'Abmelden' : 'Sign out', exact: true }).click();
      await page.getByText(t.signedOut('Example')).waitFor();
      await title(page, t.overview);

      // The last one from its card menu: back to the start screen.
      await page.getByRole('button', { name: t.actionsFor('Korvane Demo') }).click();
      await page.getByRole('menuitem', { name: t.signOutMenu }).click();
      await page.getByRole('dialog', { name: t.signOutTitle('Korvane Demo') }).getByRole('button', { name: t.signIn === 'Anmelden' ? 'Abmelden' : 'Sign out', exact: true }).click();
      await page.waitForSelector('[data-screen="start"]');
      await title(page, 'Korvane');
      await context.close();
    });
  });
}

describe('registration and joining on the demo', () => {
  const t = TEXTS.de;

  it('refuses registration without a way in, accepts the server password, and keeps the user name but not the passwords', async () => {
    const { context, page } = await app();
    await page.getByLabel(t.instance, { exact: true }).fill('pass.example.org');
    await page.getByRole('radio', { name: t.register }).click();
    await page.getByLabel(t.user).fill('neu');
    await page.getByLabel(t.password, { exact: true }).fill('geheim123');
    // Policy "password" makes the server password required once the server's preview has come
    // (the label loses its "optional"): the browser refuses the empty form.
    await page.getByLabel(t.serverPassword, { exact: true }).waitFor();
    await page.getByRole('button', { name: t.createAccount }).click();
    await eventually(() => page.getByLabel(t.serverPassword).evaluate((el) => el.validity.valueMissing), true);
    await page.getByLabel(t.serverPassword).fill('falsch');
    await page.getByRole('button', { name: t.createAccount }).click();
    await page.getByRole('alert').filter({ hasText: 'Das Server-Passwort stimmt nicht.' }).waitFor();
    assert.deepEqual(
      [await page.getByLabel(t.user).inputValue(), await page.getByLabel(t.password, { exact: true }).inputValue(), await page.getByLabel(t.serverPassword).inputValue()],
      ['neu', '', '']
    );
    await page.getByLabel(t.password, { exact: true }).fill('geheim123');
    await page.getByLabel(t.serverPassword).fill('plovrik');
    await page.getByRole('button', { name: t.createAccount }).click();
    await page.waitForSelector('[data-screen="work"]');
    await context.close();
  });

  it('needs two to 32 characters of user name', async () => {
    const { context, page } = await app();
    const user = page.getByLabel(t.user);
    await user.fill('a');
    await page.getByLabel(t.password, { exact: true }).fill('x');
    await page.getByRole('button', { name: t.signIn, exact: true }).click();
    await eventually(() => user.evaluate((el) => el.validity.tooShort), true);
    await eventually(() => page.locator('[data-screen="start"]').count(), 1);
    await user.fill('A'.repeat(40));
    assert.equal((await user.inputValue()).length, 32);
    await page.getByRole('button', { name: t.signIn, exact: true }).click();
    await page.waitForSelector('[data-screen="work"]');
    await context.close();
  });

  it('an invite link in the address opens the join sheet over the start screen, already checked', async () => {
    const link = encodeURIComponent('korvane://join/chat.example.org/k7qd-m2xa-99');
    const { context, page } = await app({ path: `/?join=${link}` });
    const sheet = page.getByRole('dialog', { name: 'Einladung annehmen' });
    await sheet.waitFor();
    await sheet.getByText(t.valid('K7QDM2XA99')).waitFor();
    await eventually(() => page.locator('[data-screen="start"]').count(), 1);
    assert.equal(new URL(page.url()).search, '');
    await context.close();
  });
});
