// Voice and video in Chromium: the plain demo only explains that voice needs the desktop
// program; with the demo build's stand-in shell (and Chromium's fake camera) a member joins a
// room, mutes, deafens, sees who speaks, sends the camera and watches a camera that comes back
// through the binary channel, decoded onto a canvas.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { launch, openApp, serveBuild } from './harness.mjs';

let web;
let chrome;
const artefacts = resolve(import.meta.dirname, '..', 'test-results');

before(async () => {
  web = await serveBuild();
  chrome = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
});

after(async () => {
  await chrome?.close();
  web?.server.close();
});

async function inLobby({ shell }) {
  const { context, page } = await openApp(chrome.browser, web.url, {
    init: shell ? { script: () => (window.korvaneDemoShell = true) } : undefined
  });
  await context.grantPermissions(['camera', 'microphone'], { origin: web.url });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.getByLabel('Benutzername').fill('ich');
  await page.getByLabel('Passwort', { exact: true }).fill('x');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.korvaneDemo?.instances?.view);
  await page.evaluate(() => window.korvaneDemo.instances.select(22));
  await page.getByRole('heading', { level: 1, name: 'Lobby' }).waitFor();
  return { context, page, errors };
}

const panel = (page) => page.getByRole('region', { name: 'Sprachsteuerung' });

describe('voice in the browser demo', () => {
  it('explains that voice needs the desktop program and invokes nothing', async () => {
    const { context, page, errors } = await inLobby({ shell: false });
    await panel(page).getByRole('note').filter({ hasText: 'Demo im Browser' }).waitFor();
    await panel(page).getByRole('button', { name: 'Beitreten' }).click();
    await panel(page).getByRole('alert').filter({ hasText: 'Sprache gibt es nur in der Desktop-App.' }).waitFor();
    assert.equal(await page.locator('.statusbar [role="group"]').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('joins a room, mutes, deafens, shows who speaks, sends the camera and draws a watched camera', async () => {
    const { context, page, errors } = await inLobby({ shell: true });
    const p = panel(page);
    await p.getByRole('button', { name: 'Beitreten' }).click();
    await p.getByRole('img', { name: /^Ende-zu-Ende-verschlüsselt\./ }).waitFor();
    await p.getByText('4821 9930 1177').waitFor();
    const dock = page.getByRole('group', { name: 'Sprachsteuerung' });
    await dock.getByRole('button', { name: 'Lobby' }).waitFor();
    await page.getByRole('button', { name: /Sprache/ }).filter({ hasText: '38 ms' }).waitFor();

    await p.getByRole('button', { name: 'Stumm schalten' }).click();
    await p.getByRole('button', { name: 'Stummschaltung aufheben', pressed: true }).waitFor();
    const me = page.locator('.tile[data-user="1"]');
    await me.getByRole('img', { name: 'Stummgeschaltet' }).waitFor();
    await p.getByRole('button', { name: 'Ton aus' }).click();
    await me.getByRole('img', { name: 'Ton aus (hört nichts und ist stumm)' }).waitFor();
    assert.equal(await me.getByRole('img', { name: 'Stummgeschaltet' }).count(), 0);
    await p.getByRole('button', { name: 'Ton an' }).click();
    await me.getByRole('img', { name: 'Stummgeschaltet' }).waitFor();
    await p.getByRole('button', { name: 'Stummschaltung aufheben' }).click();
    await p.getByRole('button', { name: 'Stumm schalten', pressed: false }).waitFor();

    await page.evaluate(() => window.korvaneDemo.voice.speak(2, true));
    await page.locator('.tile.speaking[data-user="2"]').waitFor();
    await page.evaluate(() => window.korvaneDemo.voice.speak(1, true));
    await page.locator('.tile.speaking[data-user="1"]').waitFor();

    await p.getByRole('button', { name: 'Kamera einschalten' }).click();
    await me.locator('video').waitFor();
    await page.waitForFunction(() => window.korvaneDemo.voice.frames.sent >= 3);
    const sent = await page.evaluate(() => ({ ...window.korvaneDemo.voice.frames }));
    assert.ok(sent.keys >= 1, 'a key frame was sent');
    assert.ok(sent.codecs.every((c) => /^(avc1|vp09|vp8)/.test(c)), sent.codecs.join());
    const announced = await page.evaluate(() => window.korvaneDemo.voice.calls.filter((c) => c.command === 'video_set').map((c) => c.args));
    assert.deepEqual(announced, [{ screen: false, camera: true }]);

    // Member 3 joins with a camera that shows the user's own frames: watched automatically, decoded onto its tile.
    await page.evaluate(() => {
      window.korvaneDemo.voice.mirror(3, true);
      window.korvaneDemo.voice.place(window.korvaneDemo.instances.active, 3, 22, { video: true });
    });
    const canvas = page.locator('.tile[data-user="3"] canvas[data-watch="3:camera"]');
    await canvas.waitFor();
    await page.waitForFunction(() => {
      const c = document.querySelector('canvas[data-watch="3:camera"]');
      if (!c || c.width < 16) return false;
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 0; i < px.length; i += 4 * 97) if (px[i] + px[i + 1] + px[i + 2] > 30) return true;
      return false;
    });
    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: resolve(artefacts, 'voice-room-camera.png') });

    await p.getByRole('button', { name: 'Verlassen' }).click();
    await p.getByRole('button', { name: 'Beitreten' }).waitFor();
    assert.equal(await dock.count(), 0);
    const after = await page.evaluate(() => ({ sending: !!window.korvaneDemo.videoStore.local.camera, watching: window.korvaneDemo.videoStore.watching.size }));
    assert.deepEqual(after, { sending: false, watching: 0 });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
