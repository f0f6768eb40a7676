// Speed of the chat in Chromium on the demo build, each figure next to the same work done on a
// plain list of the same texts in the same page and run: rendering a long history, a new message
// with thousands loaded, parsing typical and hostile text, the emoji picker and mention filtering.
import { benchInDemo } from './demo.mjs';

await benchInDemo('Chat in Chromium (median ms; baseline: the same texts as a plain list in the same run)', 'article.line', async (page, report) => {
  // Helpers installed in the page once.
  await page.evaluate(() => {
    const { d, task, frame, median } = window.timing;
    const samples = [
      'Kurz und knapp.',
      'Ein **fetter** Gedanke mit `code` und einem Link https://example.org/pfad?x=1.',
      '<@2> schau mal, was _hier_ steht.',
      '> Ein Zitat von vorhin\nUnd die Antwort darauf, mit ~~Streichung~~.',
      'Eine längere Nachricht ' + 'mit recht vielen Wörtern, die umbrechen müssen, '.repeat(6),
      '```js\nconst x = 1;\nconsole.log(x);\n```',
      'Danke! <:korvane:60>'
    ];
    const history = (channel, n) => {
      const start = Date.now() - n * 20_000;
      return Array.from({ length: n }, (_, i) => ({
        id: 100_000 + i,
        channel,
        author: [2, 2, 3, 2, 1][i % 5],
        body: { kind: 'plaintext', data: samples[i % samples.length] + ` #${i}` },
        timestamp_ms: start + i * 20_000
      }));
    };
    /** A plain list of the same texts: the baseline of every log figure. */
    const plainList = (texts) => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;inset:40px 300px 28px 260px;overflow:auto;background:var(--surface-1);z-index:5';
      for (const t of texts) {
        const div = document.createElement('div');
        div.style.whiteSpace = 'pre-wrap';
        div.textContent = t;
        box.appendChild(div);
      }
      document.body.appendChild(box);
      box.scrollTop = box.scrollHeight;
      return box;
    };
    window.bench = { d, task, frame, median, history, plainList, samples };
  });

  // Opening a channel with n messages loaded (all pages fetched beforehand), and the same texts
  // as a plain list; each the median of five.
  const logRender = async (n, channel) => {
    const [ms, base] = await page.evaluate(
      async ({ n, channel }) => {
        const { d, task, frame, median, history, plainList } = window.bench;
        const messages = history(channel, n);
        d.peers.setHistory(1, channel, messages);
        while (!d.instances.complete[String(channel)]) await d.instances.loadOlder(channel);
        const times = [];
        const base = [];
        for (let i = 0; i < 5; i++) {
          void d.instances.select(20);
          await task();
          await frame();
          const t0 = performance.now();
          void d.instances.select(channel);
          await task();
          document.querySelector('[role=log]').scrollHeight;
          await frame();
          await task();
          times.push(performance.now() - t0);
          await frame();
          const b0 = performance.now();
          const box = plainList(messages.map((m) => m.body.data));
          box.scrollHeight;
          await frame();
          await task();
          base.push(performance.now() - b0);
          box.remove();
        }
        return [median(times), median(base)];
      },
      { n, channel }
    );
    report(`log: open a channel with ${n} loaded messages`, ms, base);
  };

  const append = async (n) => {
    const [ms, base] = await page.evaluate(async (n) => {
      const { d, task, frame, median, plainList, samples } = window.bench;
      const times = [];
      for (let i = 0; i < 30; i++) {
        await frame();
        const t0 = performance.now();
        d.peers.post(1, d.instances.selected, 2, samples[i % samples.length]);
        await task();
        document.querySelector('[role=log] article:last-of-type').getBoundingClientRect();
        times.push(performance.now() - t0);
      }
      const box = plainList(Array.from({ length: n }, (_, i) => samples[i % samples.length]));
      const base = [];
      for (let i = 0; i < 30; i++) {
        await frame();
        const t0 = performance.now();
        const div = document.createElement('div');
        div.textContent = samples[i % samples.length];
        box.appendChild(div);
        box.scrollTop = box.scrollHeight;
        div.getBoundingClientRect();
        base.push(performance.now() - t0);
      }
      box.remove();
      return [median(times), median(base)];
    }, n);
    report(`log: new message to laid-out line, ${n} loaded`, ms, base);
  };

  const textChannel = async (name) =>
    page.evaluate((name) => window.bench.d.backend.createChannel(1, name, 'text', 10), name);

  await logRender(5000, 21);
  await append(5000);
  const big = await textChannel('gross');
  await page.waitForFunction((id) => window.bench.d.instances.channels.some((c) => c.id === id), big);
  await logRender(20000, big);
  await append(20000);

  // Parsing: a typical message of 4,000 characters and a hostile one of 100 kB.
  const parse = await page.evaluate(() => {
    const { d, median, samples } = window.bench;
    const typical = samples.join('\n').repeat(20).slice(0, 4000);
    const hostile = [
      '*a _b ~~c '.repeat(1000),
      '*_'.repeat(5000) + 'x' + '_*'.repeat(5000),
      '[a](x'.repeat(3000) + ')',
      'http://['.repeat(2000),
      '<@1'.repeat(3000),
      '>'.repeat(10000),
      '`'.repeat(5000)
    ].join('\n');
    const run = (text, fn) => {
      const times = [];
      for (let i = 0; i < 31; i++) {
        const t0 = performance.now();
        fn(text);
        times.push(performance.now() - t0);
      }
      return median(times);
    };
    // The baseline: the same text cut into lines and escaped for HTML, as a plain renderer would.
    const plain = (text) => text.split('\n').map((l) => l.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`));
    return {
      typical: [run(typical, d.parseBlocks), run(typical, plain)],
      hostile: [run(hostile, d.parseBlocks), run(hostile, plain), hostile.length]
    };
  });
  report('parse: typical message, 4,000 characters', ...parse.typical);
  report(`parse: hostile message, ${Math.round(parse.hostile[2] / 1000)} kB`, parse.hostile[0], parse.hostile[1]);

  // The emoji picker: opening (the first time with the data set loading), and searching.
  await page.evaluate(() => window.bench.d.instances.select(20));
  await page.waitForSelector('textarea');
  const picker = await page.evaluate(async () => {
    const { task, frame, median } = window.bench;
    const button = [...document.querySelectorAll('button[aria-label]')].find((b) => b.getAttribute('aria-label') === 'Emoji einfügen');
    const open = async () => {
      await frame();
      const t0 = performance.now();
      button.click();
      while (!document.querySelector('.picker .group')) await task();
      document.querySelector('.picker').getBoundingClientRect();
      await frame();
      await task();
      return performance.now() - t0;
    };
    const close = async () => {
      button.click();
      while (document.querySelector('.picker')) await task();
    };
    const first = await open();
    await close();
    const warm = [];
    for (let i = 0; i < 8; i++) {
      warm.push(await open());
      await close();
    }
    await open();
    const input = document.querySelector('.picker input');
    const search = [];
    for (const q of ['l', 'la', 'lac', 'lach', 'herz', 'katze', 'daumen', 'x']) {
      await frame();
      const t0 = performance.now();
      input.value = q;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await task();
      document.querySelector('.picker .area').getBoundingClientRect();
      search.push(performance.now() - t0);
    }
    await close();
    return { first, warm: median(warm), search: median(search) };
  });
  const baseline = await page.evaluate(async () => {
    const { task, frame, median } = window.bench;
    // Baseline: the same emoji as plain buttons in a plain box, and a substring filter over them.
    const set = await window.korvaneDemo.emojiSet('de');
    const all = set.flatMap((g) => g.emojis);
    const build = (list) => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;top:100px;left:100px;width:344px;height:380px;overflow:auto;z-index:50;display:flex;flex-wrap:wrap';
      for (const e of list) {
        const b = document.createElement('button');
        b.textContent = e.unicode;
        b.setAttribute('aria-label', e.label);
        b.style.cssText = 'width:36px;height:36px;font-size:22px';
        box.appendChild(b);
      }
      document.body.appendChild(box);
      box.getBoundingClientRect();
      return box;
    };
    const opens = [];
    for (let i = 0; i < 8; i++) {
      await frame();
      const t0 = performance.now();
      const box = build(all);
      await frame();
      await task();
      opens.push(performance.now() - t0);
      box.remove();
    }
    const searches = [];
    for (const q of ['l', 'la', 'lac', 'lach', 'herz', 'katze', 'daumen', 'x']) {
      await frame();
      const t0 = performance.now();
      const box = build(all.filter((e) => e.search.includes(q)).slice(0, 200));
      searches.push(performance.now() - t0);
      box.remove();
    }
    return { open: median(opens), search: median(searches), count: all.length };
  });
  report(`emoji picker: first open (data set loads), ${baseline.count} emoji`, picker.first, baseline.open);
  report('emoji picker: open', picker.warm, baseline.open);
  report('emoji picker: search keystroke', picker.search, baseline.search);

  // Mention suggestions over 10,000 members, per keystroke.
  const mentions = await page.evaluate(async () => {
    const { d, task, frame, median } = window.bench;
    const syllables = ['ma', 'ra', 'lin', 'to', 'ke', 'an', 'na', 'se', 'bo', 'ri', 'el', 'fa'];
    const members = Array.from({ length: 10_000 }, (_, i) => {
      const name = syllables[i % 12] + syllables[(i * 7) % 12] + syllables[(i * 5) % 11] + i;
      return { user: 10_000 + i, username: name, display_name: i % 3 ? null : name.toUpperCase(), roles: [], hoist: null };
    });
    d.peers.addMembers(1, members);
    await task();
    const area = document.querySelector('textarea');
    area.focus();
    const type = async (value) => {
      await frame();
      const t0 = performance.now();
      area.value = value;
      area.setSelectionRange(value.length, value.length);
      area.dispatchEvent(new Event('input', { bubbles: true }));
      await task();
      document.querySelector('[role=listbox]')?.getBoundingClientRect();
      return performance.now() - t0;
    };
    const keys = ['@', '@m', '@ma', '@mar', '@mara', '@l', '@li', '@lin'];
    const times = [];
    for (let r = 0; r < 5; r++) for (const k of keys) times.push(await type(k));
    await type('');
    const names = members.map((m) => m.username);
    const base = [];
    for (let r = 0; r < 5; r++) {
      for (const k of keys) {
        const q = k.slice(1);
        const t0 = performance.now();
        const hits = names.filter((n) => n.includes(q)).slice(0, 8);
        const box = document.createElement('div');
        for (const h of hits) box.appendChild(document.createElement('div')).textContent = h;
        document.body.appendChild(box);
        box.getBoundingClientRect();
        box.remove();
        base.push(performance.now() - t0);
      }
    }
    return [median(times), median(base)];
  });
  report('mentions: keystroke over 10,000 members', ...mentions);
});
