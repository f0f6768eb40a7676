// Voice and video in Chromium: the plain demo only explains that voice needs the desktop
// program; with the demo build's stand-in shell (and Chromium's fake camera) a member joins a
// room, mutes, deafens, sees who speaks, sends the camera and watches a camera that comes back
// through the binary channel, decoded onto a canvas.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { eventually, launch, openApp, serveBuild } from './harness.mjs';

let web;
let chrome;
const artefacts = resolve(import.meta.dirname, '..', 'test-results');
// Capture and software codecs share the machine with the other test files: a loaded CI machine
// needs longer than the other tests' few seconds for a page with a camera.
const TIMEOUT = 20_000;

before(async () => {
  web = await serveBuild();
  chrome = await launch(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']);
});

after(async () => {
  await chrome?.close();
  web?.server.close();
});

async function inLobby({ shell, noTrackProcessor = false }) {
  const { context, page } = await openApp(chrome.browser, web.url, {
    init: shell
      ? {
          script: (bare) => {
            window.korvaneDemoShell = true;
            if (bare) delete window.MediaStreamTrackProcessor;
          },
          arg: noTrackProcessor
        }
      : undefined,
    timeout: TIMEOUT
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
const calls = (page, command) =>
  page.evaluate((c) => window.korvaneDemo.voice.calls.filter((x) => x.command === c).map((x) => x.args), command);

async function joined(page) {
  await panel(page).getByRole('button', { name: 'Beitreten' }).click();
  await panel(page).getByText('4821 9930 1177').waitFor();
}

describe('voice in the browser demo', () => {
  it('explains that voice needs the desktop program and invokes nothing', async () => {
    const { context, page, errors } = await inLobby({ shell: false });
    await panel(page).getByRole('note').filter({ hasText: 'Demo im Browser' }).waitFor();
    await panel(page).getByRole('button', { name: 'Beitreten' }).click();
    await panel(page).getByRole('alert').filter({ hasText: 'Sprache gibt es nur in der Desktop-App.' }).waitFor();
    await eventually(() => page.locator('.statusbar [role="group"]').count(), 0);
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
    await eventually(() => me.getByRole('img', { name: 'Stummgeschaltet' }).count(), 0);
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
    await eventually(() => dock.count(), 0);
    const after = await page.evaluate(() => ({ sending: !!window.korvaneDemo.videoStore.local.camera, watching: window.korvaneDemo.videoStore.watching.size }));
    assert.deepEqual(after, { sending: false, watching: 0 });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('voice controls on the stand-in shell', () => {
  it('shows the connection details, closes them with Escape, and releases push-to-talk when the pointer leaves', async () => {
    const { context, page, errors } = await inLobby({ shell: true });
    await joined(page);
    const trigger = page.getByRole('button', { name: /Sprache/ }).filter({ hasText: '38 ms' });
    await trigger.click();
    const details = page.getByRole('dialog', { name: 'Sprachverbindung' });
    await details.getByText('Lobby auf Korvane Demo').waitFor();
    await details.getByRole('status').filter({ hasText: 'Gute Verbindung, Gespräche laufen flüssig.' }).waitFor();
    const rows = await details.locator('.metric').evaluateAll((els) => els.map((e) => e.querySelector('.value').textContent.trim().replace(/[\u00a0\u202f]/g, ' ')));
    assert.deepEqual(rows, ['38 ms', '0 %', '4 ms', '↑ 32 · ↓ 48 kbit/s']);
    await page.keyboard.press('Escape');
    await details.waitFor({ state: 'detached' });
    await eventually(() => trigger.evaluate((el) => el === document.activeElement), true);

    await page.evaluate(() => window.korvaneDemo.voiceStore.setMode('push_to_talk'));
    const hold = panel(page).getByRole('button', { name: /Gedrückt halten zum Sprechen/ });
    const box = await hold.boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.locator('.tile.speaking[data-user="1"]').waitFor();
    await page.mouse.move(box.x + box.width + 80, box.y + 5);
    await page.locator('.tile.speaking[data-user="1"]').waitFor({ state: 'detached' });
    await page.mouse.up();
    await eventually(() => calls(page, 'voice_ptt'), [{ pressed: true }, { pressed: false }]);

    await page.evaluate(() => window.korvaneDemo.voice.drop('voice_removed'));
    await panel(page).getByRole('alert').waitFor();
    await eventually(() => page.getByRole('button', { name: /Sprache/ }).filter({ hasText: 'ms' }).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shares natively through the system picker with the shared bitrate budget, and ends when the desktop ends it', async () => {
    const { context, page, errors } = await inLobby({ shell: true });
    await joined(page);
    await page.evaluate(() => {
      window.korvaneDemo.videoStore.native = 'system';
      window.korvaneDemo.voice.answers.set('screen_start', () => true);
      window.korvaneDemo.voice.answers.set('screen_update', () => null);
      window.korvaneDemo.voice.answers.set('screen_stop', () => null);
    });
    await panel(page).getByRole('button', { name: 'Bildschirm oder Fenster teilen' }).click();
    const dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
    await dialog.getByText('Danach fragt der Auswahldialog des Systems').waitFor();
    await dialog.getByRole('radio', { name: 'Einzelnes Fenster' }).click();
    await dialog.getByRole('radio', { name: '1440p' }).click();
    await dialog.getByRole('radio', { name: '60 FPS' }).click();
    await dialog.getByRole('button', { name: 'Teilen', exact: true }).click();
    await page.getByText('Du teilst deinen Bildschirm.').waitFor();
    await eventually(() => calls(page, 'screen_start'), [{ source: 'w:0', options: { width: 2560, height: 1440, fps: 60, bitrate: 6750000 }, me: 1 }]);

    await panel(page).getByRole('button', { name: 'Kamera einschalten' }).click();
    await panel(page).getByRole('button', { name: 'Kamera ausschalten' }).waitFor();
    await panel(page).getByRole('button', { name: 'Kamera ausschalten' }).click();
    await panel(page).getByRole('button', { name: 'Kamera einschalten' }).waitFor();
    await page.waitForFunction(() => window.korvaneDemo.voice.calls.filter((c) => c.command === 'screen_update').length === 2);
    assert.deepEqual(
      (await calls(page, 'screen_update')).map((a) => a.options.bitrate),
      [6113208, 6750000]
    );

    await page.evaluate(() => window.korvaneDemo.voice.emit('korvane://screen-ended'));
    await page.getByText('Du teilst deinen Bildschirm.').waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'video_set')).at(-1), { screen: false, camera: false });
    await eventually(() => calls(page, 'screen_stop'), [{}]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('lists screens and windows in picker mode, hides windows without a picture, and shows the last list at once when reopened', async () => {
    const { context, page, errors } = await inLobby({ shell: true });
    await joined(page);
    await page.evaluate(() => {
      const v = window.korvaneDemo.voice;
      window.korvaneDemo.videoStore.native = 'picker';
      const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
      let lists = 0;
      v.answers.set('screen_sources', () => {
        lists++;
        return [
          { id: 'm:1', kind: 'monitor', name: 'DP-1', primary: false, width: 1920, height: 1080, app: '' },
          { id: 'm:2', kind: 'monitor', name: 'HDMI-1', primary: true, width: 2560, height: 1440, app: '' },
          { id: 'w:7', kind: 'window', name: 'Notizen', primary: false, width: 800, height: 600, app: 'Editor' },
          { id: 'w:8', kind: 'window', name: 'Versteckt', primary: false, width: 800, height: 600, app: 'Player' }
        ];
      });
      // The second list's pictures wait until the test lets them go: reopening has to show the first list meanwhile.
      const gate = new Promise((ok) => (window.releasePictures = ok));
      v.answers.set('screen_thumbnails', async (a) => {
        if (lists > 1) await gate;
        return a.ids.map((id) => (id === 'w:8' ? null : pixel));
      });
      v.answers.set('screen_start', () => true);
    });
    await panel(page).getByRole('button', { name: 'Bildschirm oder Fenster teilen' }).click();
    let dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
    const grid = dialog.locator('.grid[role="radiogroup"]');
    await grid.getByRole('radio', { name: /Bildschirm HDMI-1/, checked: true }).waitFor();
    await eventually(() => grid.getByRole('radio').evaluateAll((els) => els.map((e) => e.querySelector('.details').textContent)), ['1920×1080', '2560×1440 · Hauptbildschirm']);
    await dialog.getByRole('radio', { name: 'Einzelnes Fenster' }).click();
    await eventually(() => grid.locator('.name').allTextContents(), ['Notizen']);
    await dialog.getByRole('button', { name: 'Abbrechen' }).click();

    await panel(page).getByRole('button', { name: 'Bildschirm oder Fenster teilen' }).click();
    dialog = page.getByRole('dialog', { name: 'Bildschirm teilen' });
    await dialog.getByRole('radio', { name: /Bildschirm HDMI-1/, checked: true }).waitFor();
    await eventually(() => page.evaluate(() => window.korvaneDemo.voice.calls.filter((c) => c.command === 'screen_sources').length), 2);
    await page.evaluate(() => window.releasePictures());
    await dialog.getByRole('radio', { name: /Bildschirm DP-1/ }).dblclick();
    await page.getByText('Du teilst deinen Bildschirm.').waitFor();
    assert.deepEqual((await calls(page, 'screen_start')).map((a) => a.source), ['m:1']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shares the screen from the web view into its own tile, and the tile goes full screen and back with Escape', async () => {
    const { context, page, errors } = await inLobby({ shell: true });
    await joined(page);
    await panel(page).getByRole('button', { name: 'Bildschirm oder Fenster teilen' }).click();
    await page.getByRole('dialog', { name: 'Bildschirm teilen' }).getByRole('button', { name: 'Teilen', exact: true }).click();
    const region = page.getByRole('region', { name: 'Video im Sprachraum' });
    const tile = region.locator('figure[data-tile="1:screen"]');
    await tile.locator('video').waitFor();
    await page.waitForFunction(() => window.korvaneDemo.voice.frames.sent >= 2);
    // Inside the shell the window goes full screen and the tile covers it.
    await tile.dblclick();
    await region.locator('figure.full[data-tile="1:screen"]').waitFor();
    await page.keyboard.press('Escape');
    await region.locator('figure.full').waitFor({ state: 'detached' });
    await eventually(() => calls(page, 'plugin:window|set_fullscreen'), [{ fullscreen: true }, { fullscreen: false }]);
    await panel(page).getByRole('button', { name: 'Teilen beenden' }).click();
    await tile.waitFor({ state: 'detached' });
    await eventually(() => calls(page, 'video_set'), [{ screen: true, camera: false }, { screen: false, camera: false }]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('ids above 2^53 on the video path', () => {
  it('draws the camera and the shared screen of a member whose id is 2^63 + 5', async () => {
    const { context, page, errors } = await inLobby({ shell: true });
    const big = '9223372036854775813';
    await page.evaluate((id) => {
      const user = BigInt(id);
      window.korvaneDemo.peers.addMembers(window.korvaneDemo.instances.active, [{ user, username: 'weit', display_name: 'Weit Weg', roles: [], hoist: null }]);
      window.korvaneDemo.voice.mirror(user, true);
    }, big);
    await joined(page);
    // What the user sends comes back as the far member's camera and screen.
    await panel(page).getByRole('button', { name: 'Kamera einschalten' }).click();
    await panel(page).getByRole('button', { name: 'Bildschirm oder Fenster teilen' }).click();
    await page.getByRole('dialog', { name: 'Bildschirm teilen' }).getByRole('button', { name: 'Teilen', exact: true }).click();
    await page.evaluate((id) => window.korvaneDemo.voice.place(window.korvaneDemo.instances.active, BigInt(id), 22, { video: true, streaming: true }), big);
    const region = page.getByRole('region', { name: 'Video im Sprachraum' });
    await region.locator('p.offer').filter({ hasText: 'Weit Weg' }).getByRole('button', { name: 'Zusehen' }).click();
    const drawn = (key) =>
      page.waitForFunction((k) => {
        const c = document.querySelector(`canvas[data-watch="${k}"]`);
        if (!c || c.width < 16) return false;
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        for (let i = 0; i < px.length; i += 4 * 97) if (px[i] + px[i + 1] + px[i + 2] > 30) return true;
        return false;
      }, key);
    await drawn(`${big}:camera`);
    await drawn(`${big}:screen`);
    await page.locator(`.tile[data-user="${big}"] canvas[data-watch="${big}:camera"]`).waitFor();
    const watches = (await calls(page, 'video_watch')).filter((c) => c.watching).map((c) => `${c.user}:${c.source}`);
    assert.deepEqual([...new Set(watches)].sort(), [`${big}:camera`, `${big}:screen`]);

    // The room area reads top down: video, tiles, the voice panel; a video in focus leaves the log 160 pixels.
    const order = () =>
      page.evaluate(() => {
        const stage = document.querySelector('.stage');
        const parts = ['section.region', '.room', '.voice-panel', '[role="log"]'].map((q) => stage.querySelector(q));
        return parts.every((p, i) => i === 0 || (parts[i - 1].compareDocumentPosition(p) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0);
      });
    await eventually(order, true);
    await region.locator(`figure[data-tile="${big}:screen"]`).getByRole('button', { name: 'Vergrößern' }).click();
    await eventually(() => page.getByRole('log').evaluate((l) => l.getBoundingClientRect().height), 160);
    // The status bar's voice area: connection button, separator and dock, all before the flexible space.
    const bar = () =>
      page.evaluate(() => [...document.querySelector('.statusbar').children].map((e) => (e.querySelector('.trigger') || e.matches('.trigger') ? 'connection' : e.className.split(' ')[0])));
    await eventually(async () => {
      const items = await bar();
      const at = items.indexOf('connection');
      return at >= 0 && items[at + 1] === 'sep' && /dock|wrap/.test(items[at + 2] ?? '') && items.indexOf('space') > at + 2;
    }, true);
    mkdirSync(artefacts, { recursive: true });
    await page.screenshot({ path: resolve(artefacts, 'voice-room-focused-video.png') });
    await page.locator('.statusbar').screenshot({ path: resolve(artefacts, 'status-bar-voice.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('a web view without track processors', () => {
  it('takes the camera frames from a playing video element instead', async () => {
    const { context, page, errors } = await inLobby({ shell: true, noTrackProcessor: true });
    await joined(page);
    await eventually(() => page.evaluate(() => 'MediaStreamTrackProcessor' in window), false);
    await panel(page).getByRole('button', { name: 'Kamera einschalten' }).click();
    await page.waitForFunction(() => window.korvaneDemo.voice.frames.sent >= 5);
    assert.ok((await page.evaluate(() => window.korvaneDemo.voice.frames.keys)) >= 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('voice and video settings page', () => {
  it('lists devices, runs the microphone test against the threshold, restarts it for push-to-talk and stops it when closed', async () => {
    const { context, page } = await openApp(chrome.browser, web.url, {
      path: '/fixtures/voice',
      ready: 'h3',
      init: { script: () => (window.korvaneDemoShell = true) },
      timeout: TIMEOUT
    });
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.getByLabel('Mikrofon', { exact: true }).locator('option', { hasText: 'Demo-Mikrofon' }).waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Test starten' }).click();
    const meter = page.getByRole('meter', { name: 'Mikrofonpegel' });
    await page.waitForFunction(() => document.querySelector('.meter.open'));
    const slider = page.locator('#voice-threshold');
    await slider.fill('-10');
    await page.waitForFunction(() => !document.querySelector('.meter.open'));
    await page.getByText('-10 dB').first().waitFor();
    await page.getByRole('radio', { name: 'Push-to-Talk' }).click();
    await eventually(() => slider.isDisabled(), true);
    await page.getByText('Gilt nur für die Sprachaktivierung.').waitFor();
    assert.ok(Number(await meter.getAttribute('aria-valuenow')) >= -70);
    await page.click('#toggle-page');
    await page.locator('h3').waitFor({ state: 'detached' });
    const shell = await page.evaluate(() => window.korvaneDemoShell.voice.calls.map((c) => [c.command, c.args.threshold]));
    assert.deepEqual(
      shell.filter(([c]) => c.startsWith('voice_test') || c === 'voice_threshold'),
      [
        ['voice_test_start', -45],
        ['voice_threshold', -10],
        ['voice_test_start', null],
        ['voice_test_stop', undefined]
      ]
    );
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('korvane.voice')));
    assert.deepEqual(stored, { mode: 'push_to_talk', input: null, output: null, threshold: -10, noiseSuppression: true, autoGain: true });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
