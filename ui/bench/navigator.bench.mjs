// Speed of the navigator in Chromium on the demo build, with 500 channels (100 of them voice rooms
// holding 200 members) and 1,000, 5,000 and 10,000 members: the time from a whole-view state event
// to the settled page, for a one-member change and for opening the instance, each next to the same
// rows built as a plain list from the same view in the same page and run.
import { benchInDemo } from './demo.mjs';

const title = 'Navigator in Chromium, 500 channels, 200 voice members (median ms; baseline: the same rows as a plain list built in the same run)';
await benchInDemo(title, '[data-channel]', async (page, report) => {
  await page.evaluate(() => {
    const { d, task, frame, median } = window.timing;
    const settle = async () => {
      await task();
      document.querySelector('nav.navigator').getBoundingClientRect();
    };
    /** The baseline: every channel and voice member of the view as plain rows, built afresh. */
    const plainNavigator = (view) => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;top:40px;left:0;width:248px;bottom:28px;overflow:auto;z-index:5;background:var(--surface-1)';
      const names = new Map(view.members.map((m) => [String(m.user), m.display_name || m.username]));
      for (const c of view.categories) {
        const head = box.appendChild(document.createElement('div'));
        head.textContent = c.name;
        for (const ch of c.channels) {
          const row = box.appendChild(document.createElement('button'));
          row.style.cssText = 'display:block;height:30px;width:100%';
          row.textContent = ch.name;
          for (const u of ch.voice_members) {
            const person = box.appendChild(document.createElement('button'));
            person.style.cssText = 'display:block;height:24px;width:100%;padding-left:26px';
            person.textContent = names.get(String(u)) ?? '';
          }
        }
      }
      document.body.appendChild(box);
      box.getBoundingClientRect();
      return box;
    };
    window.bench = { d, task, frame, median, settle, plainNavigator };
  });

  // 25 categories of 20 channels each, every fifth a voice room; the first 200 added members sit
  // two to a voice room.
  await page.evaluate(() => {
    const { d } = window.bench;
    const categories = Array.from({ length: 25 }, (_, c) => ({
      id: 100_000 + c,
      name: `Bereich ${c + 1}`,
      overrides: [],
      channels: Array.from({ length: 20 }, (_, i) => {
        const n = c * 20 + i;
        const voice = i % 5 === 4;
        const room = voice ? (n - 4) / 5 : -1;
        return {
          id: 200_000 + n,
          name: voice ? `Raum ${n}` : `kanal-${n}`,
          kind: voice ? 'voice' : 'text',
          permissions: 0x3fffff,
          category: 100_000 + c,
          overrides: [],
          voice_members: voice ? [10_000 + 2 * room, 10_001 + 2 * room] : []
        };
      })
    }));
    d.peers.addCategories(1, categories);
  });
  await page.waitForSelector('[data-channel="200499"]', { state: 'attached' });
  // An empty channel is open and the inspector closed, so the figures are the navigator's.
  await page.evaluate(async () => {
    const { d, settle } = window.bench;
    d.ui.inspector = false;
    await d.instances.select(200_000);
    await settle();
  });

  let members = 3;
  for (const target of [1000, 5000, 10000]) {
    await page.evaluate(
      async ({ from, to }) => {
        const { d, settle } = window.bench;
        const syllables = ['ma', 'ra', 'lin', 'to', 'ke', 'an', 'na', 'se', 'bo', 'ri', 'el', 'fa'];
        const added = Array.from({ length: to - from }, (_, k) => {
          const i = from - 3 + k;
          const name = syllables[i % 12] + syllables[(i * 7) % 12] + i;
          return { user: 10_000 + i, username: name, display_name: i % 3 ? null : name.toUpperCase(), roles: [], scoped_roles: [], hoist: null, move: 'yes' };
        });
        d.peers.addMembers(1, added);
        await settle();
      },
      { from: members, to: target }
    );
    members = target;

    // One member moves to another room: one whole-view event, read from its text as the page
    // reads the shell's events. The baseline reads the same text with the platform's parser and
    // builds the plain list.
    const [update, updateBase] = await page.evaluate(async () => {
      const { d, frame, median, settle, plainNavigator } = window.bench;
      const rooms = d.instances.channels.filter((c) => c.kind === 'voice' && c.id >= 200_000).map((c) => c.id);
      const texts = [];
      for (let i = 0; i < 2; i++) {
        d.peers.setVoice(1, 10_000, rooms[i]);
        texts.push(d.peers.viewText(1));
      }
      await settle();
      const times = [];
      for (let i = 0; i < 21; i++) {
        await frame();
        const t0 = performance.now();
        d.peers.deliverState(1, texts[i % 2]);
        await settle();
        times.push(performance.now() - t0);
      }
      const base = [];
      for (let i = 0; i < 21; i++) {
        await frame();
        const t0 = performance.now();
        const box = plainNavigator(JSON.parse(texts[i % 2]));
        base.push(performance.now() - t0);
        box.remove();
      }
      return [median(times), median(base)];
    });
    report(`one member changes room, ${target} members`, update, updateBase);

    // Opening the instance from the overview draws the whole navigator.
    const [render, renderBase] = await page.evaluate(async () => {
      const { d, frame, median, settle, task, plainNavigator } = window.bench;
      const times = [];
      for (let i = 0; i < 7; i++) {
        d.instances.open(null);
        await task();
        await frame();
        const t0 = performance.now();
        d.instances.open(1);
        while (!document.querySelector('nav.navigator [data-channel="200499"]')) await task();
        await settle();
        times.push(performance.now() - t0);
      }
      const base = [];
      for (let i = 0; i < 7; i++) {
        await frame();
        const t0 = performance.now();
        const box = plainNavigator(d.instances.view);
        base.push(performance.now() - t0);
        box.remove();
      }
      return [median(times), median(base)];
    });
    report(`open the instance (navigator drawn), ${target} members`, render, renderBase);
  }

});
