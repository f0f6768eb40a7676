// The administration sheet on the demo backend in Chromium: which pages the rights open, and
// every page's main flow and refusals. Calls to the backend are recorded through the demo
// build's handle; the rights and views of other administrators are played through it too.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { eventually, openApp, settled, sharedBrowser } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const shared = sharedBrowser();

// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
const P = { KICK: 0x100, BAN: 0x200, MANAGE_ROLES: 0x800, MANAGE_SERVER: 0x2000, CREATE_INVITES: 0x4000, MANAGE_INVITES: 0x8000, ALL: 0x3fffff };

/** Signed in to a demo instance, with every call of the named backend methods recorded in `window.calls`. */
async function admin(page = 'server', spied = []) {
  const { context, page: tab } = await openApp(shared.chrome.browser, shared.web.url, { locale: 'de-DE', viewport: { width: 1300, height: 900 } });
  const errors = [];
  const consoleText = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  tab.on('console', (m) => consoleText.push(m.text()));
  await tab.getByLabel('Benutzername').fill('ich');
  await tab.getByLabel('Passwort', { exact: true }).fill('x');
  await tab.keyboard.press('Enter');
  await tab.waitForSelector('[data-screen="work"]');
  await tab.waitForFunction(() => window.korvaneDemo);
  await tab.evaluate((names) => {
    const d = window.korvaneDemo;
    window.calls = [];
    const spy = (target, name, label = name) => {
      const original = target[name];
      target[name] = (...args) => {
        window.calls.push([label, JSON.parse(JSON.stringify(args, (_, v) => (v instanceof Blob ? v.size : v)))]);
        return original.apply(target, args);
      };
    };
    for (const n of names) n.startsWith('files.') ? spy(d.files, n.slice(6), n) : spy(d.backend, n);
  }, spied);
  if (page) await open(tab, page);
  return { context, page: tab, errors, consoleText };
}

const open = (page, id) => page.evaluate((id) => (window.korvaneDemo.ui.admin = id), id);
const calls = (page, name) => page.evaluate((name) => window.calls.filter((c) => c[0] === name).map((c) => c[1]), name);
const setView = (page, fields) => page.evaluate((f) => window.korvaneDemo.peers.setView(1, f), fields);
const sheet = (page) => page.getByRole('dialog', { name: /Servereinstellungen von/ });
const sections = (page) => sheet(page).getByRole('navigation', { name: 'Bereiche' }).getByRole('button');
const names = async (locator) => (await locator.allTextContents()).map((t) => t.trim());
const notice = (page, text) => page.getByText(text, { exact: true }).waitFor();
/** Answers the next file chooser with one file. */
async function choose(page, button, file) {
  const chooser = page.waitForEvent('filechooser');
  await button.click();
  await (await chooser).setFiles(file);
}

describe('administration sheet', () => {
  it('offers the pages the rights allow, follows rights changes and closes without any', async () => {
    const { context, page, errors } = await admin(null);
    await page.keyboard.press('Control+Shift+Comma');
    await eventually(() => names(sections(page)), ['Übersicht', 'Uploads', 'Emojis', 'Töne', 'Mitglieder', 'Rollen', 'Einladungen', 'Dateien', 'Bots']);
    await eventually(() => names(sections(page).and(page.locator('[aria-current="true"]'))), ['Übersicht']);
    await sheet(page).getByRole('textbox', { name: 'Name' }).fill('Ungespeichert');

    // Another instance opened meanwhile: its own title and form, clean; back again, the first one's.
    await page.evaluate(() => window.korvaneDemo.instances.connect({ serverUrl: 'https://zwei.example.org', username: 'ich', password: 'x', register: false, remember: false }));
    await page.getByRole('dialog', { name: 'Servereinstellungen von „Example“' }).waitFor();
    await eventually(() => sheet(page).getByRole('textbox', { name: 'Name' }).inputValue(), 'Example');
    await eventually(() => sheet(page).getByText('Ungespeicherte Änderungen').count(), 0);
    await page.evaluate(() => window.korvaneDemo.instances.open(1));
    await eventually(() => sheet(page).getByRole('textbox', { name: 'Name' }).inputValue(), 'Korvane Demo');

    // Only the right to create invites: one section; the open page falls back to it.
    await setView(page, { permissions: P.CREATE_INVITES });
    await eventually(() => names(sections(page)), ['Einladungen']);
    await sheet(page).getByRole('heading', { name: 'Neue Einladung' }).waitFor();

    // Kick without managing roles: members, not roles.
    await setView(page, { permissions: P.KICK });
    await eventually(() => names(sections(page)), ['Mitglieder']);

    await setView(page, { permissions: 0 });
    await sheet(page).waitFor({ state: 'detached' });
    await eventually(() => page.evaluate(() => window.korvaneDemo.ui.admin), null);

    // The command opens the first allowed page: members for a user who may only ban.
    await setView(page, { permissions: P.BAN });
    await page.keyboard.press('Control+Shift+Comma');
    await sheet(page).getByRole('heading', { name: 'Mitglieder' }).waitFor();
    await page.keyboard.press('Escape');
    await sheet(page).waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('roles and names of every page (axe-core)', () => {
  it('has no violations', async () => {
    const { context, page, errors } = await admin('server');
    await page.addScriptTag({ path: axePath });
    const found = [];
    for (const id of ['server', 'uploads', 'emojis', 'sounds', 'members', 'roles', 'invites', 'files', 'bots']) {
      await open(page, id);
      await sheet(page).locator(`[data-page="${id}"]`).waitFor();
      await settled(page);
      const violations = await page.evaluate(async () => {
        const result = await globalThis.axe.run('[role="dialog"]', { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      found.push(...violations.map((v) => `${id} ${v}`));
    }
    assert.deepEqual(found, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('server page', () => {
  it('saves only changed keys, sets and removes the password, and uploads the picture on its own', async () => {
    const { context, page, errors } = await admin('server', ['updateServer', 'setServerPassword', 'files.remove']);
    const s = sheet(page);
    const save = s.getByRole('button', { name: 'Speichern' });
    await s.getByRole('textbox', { name: 'Name' }).fill('  Korvane Demo ');
    await eventually(() => save.isDisabled(), true);
    await s.getByRole('textbox', { name: 'Beschreibung' }).fill('');
    await s.getByRole('radio', { name: 'Mit Passwort' }).click();
    await s.getByRole('status').filter({ hasText: 'Es ist noch kein Server-Passwort gesetzt.' }).waitFor();
    await s.getByText('Ungespeicherte Änderungen').waitFor();

    // The picture is committed at once and alone; the form stays dirty.
    await choose(page, s.getByRole('button', { name: 'Bild hochladen' }), { name: 'logo.png', mimeType: 'image/png', buffer: PNG });
    await notice(page, 'Server-Bild gespeichert');
    const [iconPatch] = await calls(page, 'updateServer');
    assert.deepEqual(Object.keys(iconPatch[1]), ['icon']);
    await s.getByRole('button', { name: 'Bild ändern' }).waitFor();
    await s.getByText('Ungespeicherte Änderungen').waitFor();

    // Removing the password while "Mit Passwort" is chosen, unsaved, names joining through it.
    await save.click();
    await notice(page, 'Server-Einstellungen gespeichert.');
    assert.deepEqual((await calls(page, 'updateServer'))[1][1], { description: null, join_policy: 'password' });
    await s.getByText('Ungespeicherte Änderungen').waitFor({ state: 'detached' });

    const field = s.getByLabel('Server-Passwort', { exact: true });
    await field.fill('1234567');
    await eventually(() => s.getByRole('button', { name: 'Passwort setzen' }).isDisabled(), true);
    await eventually(() => s.locator('#server-password-hint').getAttribute('class'), /error/);
    await field.fill('12345678');
    await s.getByRole('button', { name: 'Passwort setzen' }).click();
    await notice(page, 'Server-Passwort gespeichert.');
    await eventually(() => s.getByLabel('Neues Server-Passwort').inputValue(), '');
    await s.getByRole('button', { name: 'Passwort entfernen …' }).click();
    await page.getByText('Der Beitritt läuft gerade über das Passwort. Danach geht er nur noch mit Einladung.').waitFor();
    await page.getByRole('button', { name: 'Passwort entfernen', exact: true }).click();
    await notice(page, 'Server-Passwort entfernt.');
    await eventually(() => calls(page, 'setServerPassword'), [[1, '12345678'], [1, null]]);

    // A refused second step of the picture deletes the uploaded file.
    await page.evaluate(() => {
      const d = window.korvaneDemo.backend;
      const original = d.updateServer;
      d.updateServer = async () => {
        d.updateServer = original;
        throw { code: 'forbidden', detail: null };
      };
    });
    await choose(page, s.getByRole('button', { name: 'Bild ändern' }), { name: 'b.png', mimeType: 'image/png', buffer: PNG });
    await s.getByRole('alert').filter({ hasText: 'Dafür fehlt dir das Recht.' }).or(s.getByRole('alert')).first().waitFor();
    assert.equal((await calls(page, 'files.remove')).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('upload limits page', () => {
  it('keeps stored sizes, validates and sends one patch', async () => {
    const { context, page, errors } = await admin('uploads', ['updateServer']);
    const s = sheet(page);
    const save = s.getByRole('button', { name: 'Speichern' });
    await eventually(() => s.getByRole('spinbutton', { name: 'Größe je Datei' }).inputValue(), '25');
    await eventually(() => save.isDisabled(), true);
    await s.getByText(/^Belegt: /).waitFor();
    await s.getByRole('switch', { name: /Dateitypen einschränken/ }).click();
    await s.getByText('Wähle mindestens einen Typ oder schalte die Einschränkung aus.').waitFor();
    await eventually(() => save.isDisabled(), true);
    await s.getByRole('textbox', { name: 'Weitere Typen' }).fill('zip');
    await s.getByText('Kein gültiger Typ: zip').waitFor();
    await s.getByRole('textbox', { name: 'Weitere Typen' }).fill('application/zip; font/*');
    await s.getByRole('checkbox', { name: /Bilder/ }).check();
    await s.getByRole('spinbutton', { name: 'Höchstzahl eigener Emojis' }).fill('2.5');
    await s.getByText('Die Emoji-Grenze muss eine ganze Zahl ab 0 sein.').waitFor();
    await s.getByRole('spinbutton', { name: 'Höchstzahl eigener Emojis' }).fill('0');
    await s.getByRole('switch', { name: /Speicher je Mitglied/ }).click();
    await save.click();
    await notice(page, 'Upload-Grenzen gespeichert.');
    assert.deepEqual(await calls(page, 'updateServer'), [
      [
        1,
        {
          upload: { max_file_size: 25_000_000, max_storage: 5_000_000_000, max_user_storage: 1_000_000_000, allowed_types: ['image/*', 'application/zip', 'font/*'] },
          max_emojis: 0
        }
      ]
    ]);
    await s.getByText('Ungespeicherte Änderungen').waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('custom emoji page', () => {
  it('suggests a name, uploads, refuses large files and taken names (deleting the upload), renames and deletes', async () => {
    const { context, page, errors } = await admin('emojis', ['createEmoji', 'files.upload', 'files.remove']);
    const s = sheet(page);
    await choose(page, s.getByRole('button', { name: 'Emoji hochladen …' }), { name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(262_145) });
    await s.getByRole('alert').filter({ hasText: 'Das Bild ist größer als' }).waitFor();
    assert.equal((await calls(page, 'files.upload')).length, 0);

    await choose(page, s.getByRole('button', { name: 'Emoji hochladen …' }), { name: 'Party Parrot.GIF', mimeType: 'image/png', buffer: PNG });
    const name = s.getByRole('textbox', { name: 'Name' });
    await eventually(() => name.inputValue(), 'party_parrot');
    await name.fill('A');
    await s.getByRole('button', { name: 'Hochladen', exact: true }).click();
    await s.getByRole('alert').filter({ hasText: 'Der Name braucht 2 bis 32 Zeichen' }).waitFor();
    await name.fill(':korvane:');
    await s.getByRole('button', { name: 'Hochladen', exact: true }).click();
    await s.getByRole('alert').filter({ hasText: /.+/ }).waitFor();
    assert.equal((await calls(page, 'createEmoji'))[0][1], 'korvane');
    assert.equal((await calls(page, 'files.remove')).length, 1, 'the upload of a refused emoji is deleted');
    await name.fill(':wave:');
    await s.getByRole('button', { name: 'Hochladen', exact: true }).click();
    await notice(page, 'Emoji :wave: hochgeladen.');
    await s.getByText('2 von 200 Emojis').waitFor();

    page.once('dialog', () => {});
    await s.locator('li', { hasText: ':wave:' }).getByRole('button', { name: 'Umbenennen …' }).click();
    const prompt = page.getByRole('dialog', { name: 'Emoji :wave: umbenennen' });
    await prompt.getByRole('textbox').fill(':winken:');
    await prompt.getByRole('button', { name: 'Umbenennen' }).click();
    await s.getByText(':winken:', { exact: true }).waitFor();
    await s.locator('li', { hasText: ':winken:' }).getByRole('button', { name: 'Löschen …' }).click();
    await page.getByRole('button', { name: 'Löschen', exact: true }).click();
    await notice(page, 'Emoji :winken: gelöscht.');

    // At the limit the upload is disabled.
    await setView(page, { settings: { max_emojis: 1 } });
    await s.getByText('1 von 1 Emoji').waitFor();
    await eventually(async () => (await s.getByRole('button', { name: 'Emoji hochladen …' }).getAttribute('aria-disabled')) ?? String(await s.getByRole('button', { name: 'Emoji hochladen …' }).isDisabled()), 'true');
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('server sounds page', () => {
  it('uploads a sound unstripped into the latest map, refuses large files and resets to an empty map', async () => {
    const { context, page, errors } = await admin('sounds', ['updateServer', 'files.upload']);
    const s = sheet(page);
    await eventually(() => s.getByText('Eingebauter Ton').count(), 12);
    const kick = s.locator('li[data-event="kick"]');
    await choose(page, kick.getByRole('button', { name: 'Hochladen…' }), { name: 'gross.ogg', mimeType: 'audio/ogg', buffer: Buffer.alloc(2 * 1_048_576) });
    await s.getByRole('alert').filter({ hasText: 'Töne dürfen höchstens 1 MB groß sein.' }).waitFor();
    assert.equal((await calls(page, 'files.upload')).length, 0);

    // Someone else set another sound meanwhile: the page sends the latest map plus its change.
    await setView(page, { settings: { sounds: { ban: 5001 } } });
    await choose(page, kick.getByRole('button', { name: 'Hochladen…' }), { name: 'kick.ogg', mimeType: 'audio/ogg', buffer: Buffer.from('OggS') });
    await kick.getByText('Eigener Ton des Servers').waitFor();
    const [upload] = await calls(page, 'files.upload');
    assert.equal(upload[2].stripMetadata, false);
    const [[, first]] = await calls(page, 'updateServer');
    assert.deepEqual(Object.keys(first.sounds).sort(), ['ban', 'kick']);
    await s.locator('li[data-event="ban"]').getByRole('button', { name: 'Zurücksetzen' }).click();
    await kick.getByRole('button', { name: 'Zurücksetzen' }).click();
    await kick.getByText('Eingebauter Ton').waitFor();
    assert.deepEqual((await calls(page, 'updateServer')).at(-1)[1], { sounds: {} });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('members page', () => {
  it('filters, bans with a blank reason, unbans, reloads the log and shows why actions are unavailable', async () => {
    const { context, page, errors } = await admin('members', ['banMember', 'moderationLog', 'kickMember']);
    const s = sheet(page);
    await page.evaluate(() =>
      window.korvaneDemo.peers.addMembers(1, [
        { user: 7, username: 'zed', display_name: 'Ann Kowalski', roles: [30], scoped_roles: [{ role: 32, scope: { type: 'channel', id: 20 } }], kick: 'yes', ban: 'yes', move: 'yes' }
      ])
    );
    await s.getByRole('searchbox', { name: 'Suchen' }).fill('ann');
    await s.getByText('1 Mitglied', { exact: true }).waitFor();
    await s.getByText('Moderator in #allgemein').waitFor();
    await s.getByRole('combobox', { name: 'Rolle' }).selectOption({ label: 'Moderator' });
    await s.getByText('Keine Mitglieder gefunden.').waitFor();
    await s.getByRole('searchbox', { name: 'Suchen' }).fill('');
    await s.getByText('1 Mitglied', { exact: true }).waitFor();
    await s.getByRole('combobox', { name: 'Rolle' }).selectOption({ label: 'Alle Rollen' });

    // The owner (the user) cannot be kicked or banned; someone outside voice cannot be disconnected.
    const own = s.locator('li.row', { hasText: '@ich' });
    await eventually(() => own.getByText('Owner', { exact: true }).count(), 1);
    await eventually(() => own.getByRole('button', { name: 'Kicken …' }).isDisabled(), true);
    const zed = s.locator('li.row[data-user="7"]');
    await zed.getByRole('button', { name: 'Aus Sprachraum trennen' }).hover();
    await page.getByRole('tooltip').filter({ hasText: 'Ist gerade in keinem Sprachraum.' }).waitFor();

    // A cancelled kick sends nothing and does not reload the log.
    const logLoads = (await calls(page, 'moderationLog')).length;
    await zed.getByRole('button', { name: 'Kicken …' }).click();
    await page.getByRole('dialog', { name: /kicken\?/ }).getByRole('button', { name: 'Abbrechen' }).click();
    assert.equal((await calls(page, 'kickMember')).length, 0);
    assert.equal((await calls(page, 'moderationLog')).length, logLoads);

    await zed.getByRole('button', { name: 'Bannen …' }).click();
    const reason = s.getByRole('textbox', { name: 'Grund für den Bann von „Ann Kowalski“' });
    await reason.fill('   ');
    await s.getByRole('button', { name: 'Bannen', exact: true }).click();
    await notice(page, '„Ann Kowalski“ wurde gebannt.');
    await eventually(() => calls(page, 'banMember'), [[1, 7, null]]);
    await s.getByText('Gebannt von ich am', { exact: false }).first().waitFor();
    await s.locator('.log').getByText('@zed').waitFor();
    await eventually(() => s.locator('li.row[data-user="7"]').count(), 0);

    await s.locator('li', { hasText: '@zed' }).first().getByRole('button', { name: 'Aufheben …' }).click();
    await page.getByRole('button', { name: 'Bann aufheben' }).click();
    await notice(page, 'Bann von @zed aufgehoben.');
    await s.locator('.log').getByText(/Bann aufgehoben von ich/).waitFor();

    // Only managing roles: the role editor, no moderation, no bans, no log.
    await setView(page, { permissions: P.MANAGE_ROLES });
    await s.getByRole('heading', { name: 'Gebannt' }).waitFor({ state: 'detached' });
    await eventually(() => s.getByRole('heading', { name: 'Verlauf' }).count(), 0);
    await eventually(() => s.getByRole('button', { name: 'Kicken …' }).count(), 0);
    await s.locator('li.row', { hasText: '@mara' }).getByRole('button', { name: 'Rollen' }).click();
    await s.getByText('Rollen von „Mara Lindqvist“').waitFor();
    await s.getByRole('combobox', { name: 'Gilt für' }).selectOption({ label: '#offtopic' });
    await s.getByRole('switch', { name: 'Admin' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('roles page', () => {
  it('creates a role above the lowest, edits, moves and deletes it', async () => {
    const { context, page, errors } = await admin('roles', ['createRole', 'moveRole', 'updateRole']);
    const s = sheet(page);
    const list = s.locator('.list');
    await list.getByRole('button', { name: /Mitglied/ }).click();
    await eventually(() => s.getByRole('button', { name: 'Rolle löschen …' }).count(), 0);
    await s.getByRole('button', { name: 'Neue Rolle' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.roles .list button')].map((b) => b.textContent.trim())[2] === 'Neue Rolle');
    await eventually(() => s.getByRole('textbox', { name: 'Name' }).inputValue(), 'Neue Rolle');
    await eventually(() => calls(page, 'createRole'), [[1, 'Neue Rolle', null, 0, 0]]);
    assert.equal((await calls(page, 'moveRole'))[0][2], 30, 'placed directly above the lowest role');
    await eventually(() => names(list.getByRole('button')), ['Admin', 'Moderator', 'Neue Rolle', 'Mitglied Std.']);

    await s.getByRole('textbox', { name: 'Name' }).fill('Helfer');
    await s.getByRole('radio', { name: 'Lapis' }).click();
    const kick = s.getByRole('switch', { name: /Entfernen/ }).first();
    await kick.click();
    await kick.click();
    await kick.click();
    await s.getByRole('button', { name: 'Rolle speichern' }).click();
    await notice(page, 'Rolle „Helfer“ gespeichert.');
    const [[, , name, color, bits]] = await calls(page, 'updateRole');
    assert.deepEqual([name, color, bits & 0x100], ['Helfer', '#6f9cf0', 0x100]);
    await s.getByText('Ungespeicherte Änderungen').waitFor({ state: 'detached' });

    await s.getByRole('button', { name: 'Nach oben' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.roles .list button')].map((b) => b.textContent.trim())[1] === 'Helfer');
    await s.getByRole('button', { name: 'Nach unten' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.roles .list button')].map((b) => b.textContent.trim())[2] === 'Helfer');
    await s.getByRole('button', { name: 'Rolle löschen …' }).click();
    await page.getByRole('button', { name: 'Rolle löschen', exact: true }).click();
    await page.waitForFunction(() => ![...document.querySelectorAll('.roles .list button')].some((b) => b.textContent.includes('Helfer')));
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('invites page', () => {
  it('creates with the defaults, shows the code once, copies it and hides it on revoke; statuses by time and uses', async () => {
    const { context, page, errors, consoleText } = await admin('invites', ['createInvite']);
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const s = sheet(page);
    await s.getByText('Aufgebraucht').waitFor({ state: 'detached' });
    await setView(page, {
      invites: [
        { id: 90, prefix: 'USED', creator: 2, created_ms: Date.now() - 1000, expires_ms: Date.now() + 86_400_000, max_uses: 5, uses: 5, role: null },
        { id: 91, prefix: 'SOON', creator: 2, created_ms: Date.now() - 1000, expires_ms: Date.now() + 30_000, max_uses: null, uses: 0, role: 32 }
      ]
    });
    await s.locator('li', { hasText: 'USED…' }).getByText('Aufgebraucht').waitFor();
    await s.locator('li', { hasText: 'SOON…' }).getByText('Rolle Moderator', { exact: false }).waitFor();
    await s.getByRole('button', { name: 'Einladung erstellen' }).click();
    await s.getByText('Den Link siehst du nur jetzt.', { exact: false }).waitFor();
    await eventually(() => calls(page, 'createInvite'), [[1, 604_800_000, null, null]]);
    const code = (await s.locator('.secret', { hasText: 'Code' }).locator('.value').textContent()).trim();
    await s.locator('.secret', { hasText: 'Code' }).getByRole('button', { name: 'Kopieren' }).click();
    await s.locator('.secret', { hasText: 'Code' }).getByRole('button', { name: 'Kopiert' }).waitFor();
    await eventually(() => page.evaluate(() => navigator.clipboard.readText()), code);
    await s.locator('li', { hasText: code.slice(0, 4) + '…' }).getByRole('button', { name: 'Widerrufen …' }).click();
    await page.getByRole('button', { name: 'Widerrufen', exact: true }).click();
    await notice(page, `Einladung ${code.slice(0, 4)}… widerrufen.`);
    await s.getByText('Den Link siehst du nur jetzt.', { exact: false }).waitFor({ state: 'detached' });
    assert.equal(consoleText.some((t) => t.includes(code)), false, 'the code never reaches the console');

    // Only managing invites: no form, every invite revocable; only creating: own invites only.
    await setView(page, { permissions: P.MANAGE_INVITES });
    await s.getByRole('heading', { name: 'Alle Einladungen' }).waitFor();
    await eventually(() => s.getByRole('heading', { name: 'Neue Einladung' }).count(), 0);
    await eventually(() => s.getByRole('button', { name: 'Widerrufen …' }).count(), 2);
    await setView(page, { permissions: P.CREATE_INVITES, roles: [{ id: 30, name: 'Mitglied', color: null, position: 0, permissions: 0 }], owner: 2 });
    await s.getByRole('heading', { name: 'Deine Einladungen' }).waitFor();
    await eventually(() => s.getByRole('button', { name: 'Widerrufen …' }).count(), 0);
    await eventually(() => s.getByRole('combobox', { name: 'Rolle beim Beitritt' }).isDisabled(), true);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('files page', () => {
  it('lists usages, filters, uploads and deletes with the usages named', async () => {
    const { context, page, errors } = await admin('files', ['files.remove']);
    const s = sheet(page);
    await s.getByText('Anhang in #allgemein').waitFor();
    await s.getByText('Emoji :korvane:').waitFor();
    await s.getByRole('meter', { name: 'Speicher' }).waitFor();
    await choose(page, s.getByRole('button', { name: 'Datei hochladen' }), { name: 'notizen.txt', mimeType: 'text/plain', buffer: Buffer.from('hallo') });
    await notice(page, '„notizen.txt“ hochgeladen.');
    await s.getByRole('checkbox', { name: 'Nur unbenutzte' }).check();
    assert.deepEqual((await s.locator('.rows .name').allTextContents()).map((t) => t.trim()), ['notizen.txt']);
    await s.getByRole('searchbox', { name: 'Dateien durchsuchen' }).fill('lageplan');
    await s.getByText('Keine Datei passt zur Suche.').waitFor();
    await s.getByRole('checkbox', { name: 'Nur unbenutzte' }).uncheck();
    await s.getByRole('button', { name: '„lageplan.png“ löschen' }).click();
    await page.getByText('Sie wird verwendet als Anhang in #allgemein;', { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Datei löschen' }).click();
    await s.getByText('Keine Datei passt zur Suche.').waitFor();
    assert.equal((await calls(page, 'files.remove')).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('bots page', () => {
  it('refuses bad names, shows the token once, counts it as open and hides it when the bot is deleted', async () => {
    const { context, page, errors, consoleText } = await admin('bots', ['createBot']);
    const s = sheet(page);
    await s.getByText('musikbot').first().waitFor();
    await s.getByRole('button', { name: 'Neuer Bot …' }).click();
    await s.getByRole('textbox', { name: 'Benutzername des Bots' }).fill('Mein Bot');
    await s.getByRole('button', { name: 'Token erstellen' }).click();
    await s.getByRole('alert').filter({ hasText: 'Der Name braucht 2 bis 32 Zeichen aus a-z' }).waitFor();
    assert.equal((await calls(page, 'createBot')).length, 0);
    await s.getByRole('textbox', { name: 'Benutzername des Bots' }).fill('  wetter.bot ');
    await s.getByRole('button', { name: 'Token erstellen' }).click();
    await s.getByText('Bot-Token für @wetter.bot').waitFor();
    await eventually(() => calls(page, 'createBot'), [[1, 'wetter.bot']]);
    const token = (await s.locator('.token .value').textContent()).trim();
    const pending = s.locator('.stat', { hasText: 'Offene Tokens' });
    await pending.getByText('1', { exact: true }).waitFor();
    const row = s.locator('li[data-bot="wetter.bot"]');
    await row.getByText('Wartet auf Registrierung').waitFor();
    await row.getByRole('button', { name: 'Widerrufen …' }).click();
    await page.getByRole('button', { name: 'Token widerrufen' }).click();
    await notice(page, 'Token für „wetter.bot“ widerrufen.');
    await s.getByText('Bot-Token für @wetter.bot').waitFor({ state: 'detached' });
    assert.equal(consoleText.some((t) => t.includes(token)), false, 'the token never reaches the console');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
