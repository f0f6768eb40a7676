// The navigator, member menu, access and overrides editors and direct conversations on the demo
// backend in Chromium. Other clients and members are played through the demo build's handle;
// calls to the demo are recorded to show when a gesture sends nothing.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openApp, sharedBrowser } from './harness.mjs';

const shared = sharedBrowser();

const MEMBER_ACCESS = 0x30003f;
const VIEW_CHANNEL = 0x1;
const SEND_MESSAGES = 0x4;
const SPEAK = 0x20;

async function signedIn() {
  const { context, page } = await openApp(shared.chrome.browser, shared.web.url, { viewport: { width: 1280, height: 860 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.getByLabel('Benutzername').fill('ich');
  await page.getByLabel('Passwort', { exact: true }).fill('x');
  await page.keyboard.press('Enter');
  await page.locator('[data-channel="20"]').waitFor();
  await page.waitForFunction(() => window.korvaneDemo);
  // Every call of these demo commands is recorded in window.calls.
  await page.evaluate(() => {
    const b = window.korvaneDemo.backend;
    window.calls = [];
    for (const name of ['moveChannel', 'moveCategory', 'moveMember', 'kickMember', 'banMember', 'createConversation', 'createChannel', 'setOverrides']) {
      const original = b[name];
      b[name] = (...args) => {
        window.calls.push([name, ...args]);
        return original(...args);
      };
    }
  });
  return { context, page, errors };
}

const calls = (page, name) => page.evaluate((name) => window.calls.filter((c) => c[0] === name).map((c) => c.slice(1)), name);
const order = (page, section) => page.locator(`[data-section="${section}"] [data-channel]`).evaluateAll((els) => els.map((e) => Number(e.dataset.channel)));
const focused = (page) => page.evaluate(() => ({ ...document.activeElement.dataset }));
const spoken = (page) => page.locator('div.visually-hidden[aria-live="polite"]');
const state = (page) => page.evaluate(() => window.korvaneDemo.backend.getState(1));
const channelOf = (view, id) => [...view.categories.flatMap((c) => c.channels), ...view.uncategorized].find((c) => c.id === id);

async function drag(page, from, to, { toY = 0.5 } = {}) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2 + 8, { steps: 2 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height * toY, { steps: 6 });
  await page.mouse.up();
}

async function menuOf(page, target, item) {
  await target.click({ button: 'right' });
  await page.getByRole('menu').getByRole('menuitem', { name: item }).click();
}

describe('navigator on the demo', () => {
  it('moves the focus by arrows, moves channels by Alt+arrows with an announcement, and skips impossible steps', async () => {
    const { context, page, errors } = await signedIn();
    await page.locator('[data-channel="21"]').click();
    await eventually(() => page.locator('[data-channel="21"]').getAttribute('aria-current'), 'page');

    await page.locator('[data-channel="20"]').focus();
    await page.keyboard.press('ArrowDown');
    assert.equal((await focused(page)).channel, '21');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal((await focused(page)).category, '10');

    // The first channel of the first category has no step up.
    await page.locator('[data-channel="20"]').focus();
    await page.keyboard.press('Alt+ArrowUp');
    await eventually(() => calls(page, 'moveChannel'), []);

    // The last channel of a category moves to the front of the next one, which opens.
    await page.locator('[data-category="11"]').click();
    await eventually(() => page.locator('[data-category="11"]').getAttribute('aria-expanded'), 'false');
    await page.locator('[data-channel="21"]').focus();
    await page.keyboard.press('Alt+ArrowDown');
    await page.waitForFunction(() => document.activeElement?.dataset.channel === '21' && document.activeElement.closest('[data-section="11"]'));
    await eventually(() => order(page, 11), [21, 22, 23]);
    await eventually(() => page.locator('[data-category="11"]').getAttribute('aria-expanded'), 'true');
    await spoken(page).filter({ hasText: 'Verschoben: „Sprachkanäle“, Platz 1 von 3.' }).waitFor({ state: 'attached' });
    await eventually(() => calls(page, 'moveChannel'), [[1, 21, 11, 22]]);

    // A category moves down by Alt+ArrowDown on its disclosure.
    await page.locator('[data-category="10"]').focus();
    await page.keyboard.press('Alt+ArrowDown');
    await spoken(page).filter({ hasText: 'Kategorie „Textkanäle“ verschoben: Platz 2 von 2.' }).waitFor({ state: 'attached' });
    assert.deepEqual((await state(page)).categories.map((c) => c.id), [11, 10]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('reorders by drag, keeps a short press a click, and moves a member to another room', async () => {
    const { context, page, errors } = await signedIn();
    const row = (id) => page.locator(`[data-channel="${id}"]`);

    // Less than 5 px between press and release is a click.
    const box = await row(23).boundingBox();
    await page.mouse.move(box.x + 20, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 23, box.y + 11);
    await page.mouse.up();
    await eventually(() => row(23).getAttribute('aria-current'), 'page');

    // Onto the upper half of its own row: nothing.
    await drag(page, row(23), row(23), { toY: 0.2 });
    await eventually(() => calls(page, 'moveChannel'), []);

    // Onto the upper half of the room above: in front of it.
    await drag(page, row(23), row(22), { toY: 0.2 });
    await page.waitForFunction(() => [...document.querySelectorAll('[data-section="11"] [data-channel]')].map((e) => e.dataset.channel).join() === '23,22');
    await eventually(() => calls(page, 'moveChannel'), [[1, 23, 11, 22]]);

    // A channel dragged into the other category's header goes to its end.
    await drag(page, row(20), page.locator('[data-category="11"]'));
    await page.waitForFunction(() => [...document.querySelectorAll('[data-section="11"] [data-channel]')].map((e) => e.dataset.channel).join() === '23,22,20');

    // A category dropped near the top of the first section goes in front of it.
    await drag(page, page.locator('[data-category="11"]'), page.locator('[data-section="10"]'), { toY: 0.05 });
    await page.waitForFunction(() => [...document.querySelectorAll('[data-section]')].map((e) => e.dataset.section).slice(0, 2).join() === '11,10');

    // A member onto the room it is in: nothing; onto another room: moved, and said so.
    const mara = page.locator('[data-member="2"]');
    await drag(page, mara, row(22));
    await drag(page, mara, row(23));
    await page.locator('[data-drop-channel="23"] [data-member="2"]').waitFor();
    await spoken(page).filter({ hasText: 'Mara Lindqvist nach „Spieleabend“ verschoben.' }).waitFor({ state: 'attached' });
    await eventually(() => calls(page, 'moveMember'), [[1, 2, 23]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('creates, renames and deletes places, keeps a refused name under its field, and offers no menu on a channel the user may not manage', async () => {
    const { context, page, errors } = await signedIn();
    // The first create is refused by the server.
    await page.evaluate(() => {
      const b = window.korvaneDemo.backend;
      const original = b.createChannel;
      b.createChannel = async (...args) => {
        b.createChannel = original;
        throw { code: 'conflict', detail: null };
      };
    });
    await page.getByRole('button', { name: 'Kanal in „Textkanäle“ anlegen' }).click();
    await page.getByRole('menuitem', { name: 'Neuer Textkanal' }).click();
    const field = page.getByRole('textbox', { name: 'Name', exact: true });
    await field.fill('  ideen ');
    await field.press('Enter');
    await page.getByRole('navigation').getByRole('alert').filter({ hasText: 'Name schon vergeben oder Zustand hat sich geändert' }).waitFor();
    await eventually(() => field.inputValue(), '  ideen ');
    await field.press('Enter');
    const ideen = page.locator('[data-section="10"] [data-channel]', { hasText: 'ideen' });
    await ideen.waitFor();
    await eventually(() => ideen.getAttribute('aria-current'), 'page');

    await ideen.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Bearbeiten …' }).click();
    const prompt = page.getByRole('dialog', { name: '„ideen“ bearbeiten' });
    await prompt.getByLabel('Name').fill('vorschläge');
    await prompt.getByRole('button', { name: 'Speichern' }).click();
    const renamed = page.locator('[data-channel]', { hasText: 'vorschläge' });
    await renamed.waitFor();

    await renamed.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Kanal löschen …' }).click();
    const confirm = page.getByRole('dialog', { name: '„vorschläge“ löschen?' });
    await confirm.getByText('Alle Nachrichten in diesem Kanal gehen verloren.').waitFor();
    await confirm.getByRole('button', { name: 'Kanal löschen' }).click();
    await renamed.waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Neue Kategorie' }).click();
    const category = page.getByRole('textbox', { name: 'Name der Kategorie' });
    await category.fill('Projekte');
    await category.press('Enter');
    const projekte = page.locator('[data-category]', { hasText: 'Projekte' });
    await projekte.waitFor();
    await projekte.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Kategorie löschen …' }).click();
    await page.getByRole('dialog', { name: '„Projekte“ löschen?' }).getByRole('button', { name: 'Kategorie löschen' }).click();
    await projekte.waitFor({ state: 'detached' });

    // A channel whose own rights lack MANAGE_CHANNEL: no "more" button, no menu.
    await page.evaluate(() =>
      window.korvaneDemo.peers.addCategories(1, [
        { id: 90, name: 'Archiv', overrides: [], channels: [{ id: 91, name: 'alt', kind: 'text', permissions: 0x3, voice_members: [], category: 90, overrides: [] }] }
      ])
    );
    const alt = page.locator('[data-channel="91"]');
    await alt.waitFor();
    await eventually(() => page.getByRole('button', { name: 'Aktionen für „alt“' }).count(), 0);
    await alt.click({ button: 'right' });
    await eventually(() => page.getByRole('menu').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('creates a private voice room as the owner with only the everyone override, then opens its access', async () => {
    const { context, page, errors } = await signedIn();
    await page.getByRole('button', { name: 'Kanal in „Sprachkanäle“ anlegen' }).click();
    await page.getByRole('menuitem', { name: 'Neuer privater Sprachraum' }).click();
    const field = page.getByRole('textbox', { name: 'Name', exact: true });
    await field.fill('Geheim');
    await field.press('Enter');
    await page.getByRole('dialog', { name: 'Zugang zu „Geheim“' }).waitFor();
    const [[instance, name, kind, category, overrides]] = await calls(page, 'createChannel');
    assert.deepEqual([instance, name, kind, category, overrides], [1, 'Geheim', 'voice', 11, [{ target: { type: 'everyone' }, allow: 0, deny: VIEW_CHANNEL }]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('member menu on the demo', () => {
  it('kicks and bans after their prompts, sends nothing when cancelled, and says why an action is unavailable', async () => {
    const { context, page, errors } = await signedIn();
    const mara = page.locator('[data-member="2"]');
    await menuOf(page, mara, 'Kicken …');
    const kick = page.getByRole('dialog', { name: '„Mara Lindqvist“ kicken?' });
    await kick.getByRole('button', { name: 'Abbrechen' }).click();
    await kick.waitFor({ state: 'detached' });
    await eventually(() => calls(page, 'kickMember'), []);

    await menuOf(page, mara, 'Kicken …');
    await kick.getByLabel('Grund (optional)').fill('   ');
    await kick.getByRole('button', { name: 'Kicken', exact: true }).click();
    await page.getByRole('status').filter({ hasText: '„Mara Lindqvist“ wurde gekickt.' }).waitFor();
    await eventually(() => calls(page, 'kickMember'), [[1, 2, null]]);

    await menuOf(page, page.locator('[data-member="3"]'), 'Bannen …');
    const ban = page.getByRole('dialog', { name: '„Musik“ bannen?' });
    await ban.getByLabel('Grund für den Bann von „Musik“').fill('Zu laut');
    await ban.getByRole('button', { name: 'Bannen', exact: true }).click();
    await page.getByRole('status').filter({ hasText: '„Musik“ wurde gebannt.' }).waitFor();
    await page.locator('[data-member="3"]').waitFor({ state: 'detached' });
    assert.equal((await state(page)).bans[0].reason, 'Zu laut');

    // The reason under each disabled kick entry, by the view's verdict.
    const verdicts = [
      ['is_owner', 'Den Owner kann niemand moderieren.'],
      ['rank_too_low', 'Die höchste Rolle steht gleich hoch oder über deiner.'],
      ['no_permission', 'Erfordert das Recht „Entfernen“.']
    ];
    await page.evaluate((verdicts) => {
      const d = window.korvaneDemo;
      d.peers.addMembers(1, verdicts.map(([kick], i) => ({ user: 50 + i, username: `v${i}`, display_name: `Verdikt ${kick}`, roles: [], scoped_roles: [], hoist: null, kick, ban: 'yes', mute: 'yes', move: 'yes' })));
      d.peers.setVoice(1, 50, 23);
      d.peers.setVoice(1, 51, 23);
      d.peers.setVoice(1, 52, 23);
    }, verdicts);
    for (const [i, [, reason]] of verdicts.entries()) {
      await page.locator(`[data-member="${50 + i}"]`).click({ button: 'right' });
      const item = page.getByRole('menu').getByRole('menuitem', { name: 'Kicken …' });
      await eventually(() => item.getAttribute('aria-disabled'), 'true');
      await eventually(() => item.locator('.reason').textContent(), reason);
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('access and overrides on the demo', () => {
  it('makes a channel private for one member and public again, keeping the member entry', async () => {
    const { context, page, errors } = await signedIn();
    const lock = page.locator('[data-channel="21"] [data-tip="Privat: nur für ausgewählte Mitglieder"]');
    await page.getByRole('button', { name: 'Aktionen für „offtopic“' }).click();
    await page.getByRole('menuitem', { name: 'Zugang …' }).click();
    const dialog = page.getByRole('dialog', { name: 'Zugang zu „offtopic“' });
    const save = dialog.getByRole('button', { name: 'Speichern' });
    await eventually(() => save.getAttribute('aria-disabled'), 'true');
    await dialog.getByRole('switch', { name: /Privat/ }).click();
    await dialog.getByText('Noch niemand. Suche unten nach Mitgliedern.').waitFor();
    await dialog.getByRole('searchbox', { name: 'Hinzufügen' }).fill('ma');
    // The owner (the user) is never offered.
    await eventually(() => dialog.getByRole('button', { name: /@ich/ }).count(), 0);
    await dialog.getByRole('button', { name: /Mara Lindqvist/ }).click();
    await save.click();
    await page.getByRole('status').filter({ hasText: 'Zugang zu „offtopic“ gespeichert.' }).waitFor();
    await lock.waitFor();
    assert.deepEqual(channelOf(await state(page), 21).overrides, [
      { target: { type: 'everyone' }, allow: 0, deny: VIEW_CHANNEL },
      { target: { type: 'member', id: 2 }, allow: MEMBER_ACCESS, deny: 0 }
    ]);

    await page.getByRole('button', { name: 'Aktionen für „offtopic“' }).click();
    await page.getByRole('menuitem', { name: 'Zugang …' }).click();
    await dialog.getByRole('switch', { name: /Privat/ }).click();
    await save.click();
    await lock.waitFor({ state: 'detached' });
    assert.deepEqual(channelOf(await state(page), 21).overrides, [{ target: { type: 'member', id: 2 }, allow: MEMBER_ACCESS, deny: 0 }]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('saves an override edited while another client changes the same channel, keeping that change', async () => {
    const { context, page, errors } = await signedIn();
    await page.getByRole('button', { name: 'Aktionen für „allgemein“' }).click();
    await page.getByRole('menuitem', { name: 'Rechte …' }).click();
    const dialog = page.getByRole('dialog', { name: 'Rechte in „allgemein“' });
    await dialog.getByRole('button', { name: 'Alle' }).click();
    const send = dialog.getByRole('radiogroup', { name: 'Nachrichten senden' });
    await send.getByRole('radio', { name: 'Verbieten' }).click();
    await eventually(() => dialog.getByRole('button', { name: /Alle/ }).textContent().then((t) => t.includes('angepasst')), true);

    // Another administrator: the moderator role may not speak here, and Mara may see it.
    const theirs = [
      { target: { type: 'role', id: 32 }, allow: 0, deny: SPEAK },
      { target: { type: 'member', id: 2 }, allow: VIEW_CHANNEL, deny: 0 }
    ];
    await page.evaluate((list) => window.korvaneDemo.backend.setOverrides(1, { kind: 'channel', id: 20 }, list), theirs);
    await dialog.getByRole('button', { name: 'Speichern' }).click();
    await page.getByRole('status').filter({ hasText: 'Rechte in „allgemein“ gespeichert.' }).waitFor();
    assert.deepEqual(channelOf(await state(page), 20).overrides, [...theirs, { target: { type: 'everyone' }, allow: 0, deny: SEND_MESSAGES }]);

    // Allow and back to default leaves nothing to save.
    await page.getByRole('button', { name: 'Aktionen für „allgemein“' }).click();
    await page.getByRole('menuitem', { name: 'Rechte …' }).click();
    const speak = dialog.getByRole('radiogroup', { name: 'Sprechen' });
    await speak.getByRole('radio', { name: 'Erlauben' }).click();
    await eventually(() => dialog.getByRole('button', { name: 'Speichern' }).getAttribute('aria-disabled'), null);
    await speak.getByRole('radio', { name: 'Standard' }).click();
    await eventually(() => dialog.getByRole('button', { name: 'Speichern' }).getAttribute('aria-disabled'), 'true');
    // Deleting the channel meanwhile closes the dialog.
    await page.evaluate(() => window.korvaneDemo.backend.deleteChannel(1, 20));
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('direct conversations on the demo', () => {
  it('opens the existing conversation with one member, starts a titled one, offers no bots, fills up at nine and leaves', async () => {
    const { context, page, errors } = await signedIn();
    const open = async () => {
      await page.getByRole('button', { name: 'Neue Direktnachricht …' }).click();
      return page.getByRole('dialog', { name: 'Neue Direktnachricht' });
    };
    let dialog = await open();
    const search = dialog.getByRole('searchbox', { name: 'Hinzufügen' });
    await search.fill('mus');
    await eventually(() => dialog.getByRole('button', { name: /@musikbot/ }).count(), 0);
    await search.fill('mara');
    await dialog.getByRole('button', { name: /@mara/ }).click();
    await dialog.getByRole('button', { name: 'Starten' }).click();
    await dialog.waitFor({ state: 'detached' });
    await eventually(() => page.locator('[data-conversation="26"]').getAttribute('aria-current'), 'page');
    await eventually(() => calls(page, 'createConversation'), []);

    await page.evaluate(() =>
      window.korvaneDemo.peers.addMembers(
        1,
        Array.from({ length: 10 }, (_, i) => ({ user: 60 + i, username: `gast${i}`, display_name: null, roles: [], scoped_roles: [], hoist: null }))
      )
    );
    dialog = await open();
    await search.fill('mara');
    await dialog.getByRole('button', { name: /@mara/ }).click();
    await search.fill('gast0');
    await dialog.getByRole('button', { name: /@gast0/ }).click();
    await dialog.getByLabel('Titel (optional)').fill('Planung');
    await dialog.getByRole('button', { name: 'Starten' }).click();
    const planung = page.locator('[data-conversation]', { hasText: 'Planung' });
    await planung.waitFor();
    await eventually(() => planung.getAttribute('aria-current'), 'page');
    assert.deepEqual((await calls(page, 'createConversation'))[0].slice(1), [[2, 60], 'Planung']);

    dialog = await open();
    for (let i = 1; i <= 9; i++) {
      await search.fill(`gast${i}`);
      await dialog.getByRole('button', { name: new RegExp(`@gast${i}$`) }).click();
    }
    await eventually(() => search.isDisabled(), true);
    await eventually(() => search.getAttribute('placeholder'), 'Mehr als zehn Personen gehen nicht.');
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();

    await page.getByRole('button', { name: 'Aktionen für „Planung“' }).click();
    await page.getByRole('menuitem', { name: 'Verlassen …' }).click();
    await page.getByRole('dialog', { name: '„Planung“ verlassen?' }).getByRole('button', { name: 'Verlassen' }).click();
    await planung.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
