// Speed of the administration's members page in Chromium on the demo build: one keystroke in the
// search over 10,000 members, from the input event to laid-out rows, next to the same filtering
// of the same names drawn as a plain list in the same page and run.
import { benchInDemo } from './demo.mjs';

await benchInDemo('Administration in Chromium (ms; baseline: the same names as a plain list filtered in the same run)', '[data-screen="work"]', async (page, report) => {
  const figures = await page.evaluate(async () => {
    const { d, task, frame, median } = window.timing;
    const syllables = ['ma', 'ra', 'lin', 'to', 'ke', 'an', 'na', 'se', 'bo', 'ri', 'el', 'fa'];
    const members = Array.from({ length: 10_000 }, (_, i) => {
      const name = syllables[i % 12] + syllables[(i * 7) % 12] + syllables[(i * 5) % 11] + i;
      return {
        user: 10_000 + i,
        username: name,
        display_name: i % 3 ? null : name.toUpperCase(),
        roles: i % 4 ? [30] : [32, 30],
        scoped_roles: [],
        kick: 'yes',
        ban: 'yes',
        move: 'yes'
      };
    });
    d.peers.addMembers(1, members);
    d.ui.admin = 'members';
    await task();
    await frame();
    const input = document.querySelector('#members-search');
    const keys = ['m', 'ma', 'mar', 'mara', 'mar', 'ma', 'm', '', 'l', 'li', 'lin', 'li', 'l', ''];

    // Each keystroke: the input event, the page's update (Svelte flushes in a microtask), and the
    // rows laid out; painting follows in both figures alike.
    const microtask = () => new Promise((r) => queueMicrotask(r));
    const type = async (value) => {
      await frame();
      const t0 = performance.now();
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      await microtask();
      await microtask();
      document.querySelector('.admin .list')?.getBoundingClientRect();
      return performance.now() - t0;
    };
    const times = [];
    for (let r = 0; r < 5; r++) for (const k of keys) times.push(await type(k));

    // Baseline: the same names as a plain list of rows in a scroll box, filtered by hiding rows.
    const box = document.createElement('ul');
    box.style.cssText = 'position:fixed;inset:80px 200px;overflow:auto;z-index:100;background:var(--surface-1)';
    const items = members.map((m) => {
      const li = document.createElement('li');
      li.textContent = `${m.display_name ?? m.username} @${m.username}`;
      box.appendChild(li);
      return [li, m.username.toLowerCase(), (m.display_name ?? m.username).toLowerCase()];
    });
    document.body.appendChild(box);
    const base = [];
    for (let r = 0; r < 5; r++) {
      for (const k of keys) {
        await frame();
        const t0 = performance.now();
        for (const [li, a, b] of items) li.hidden = !(k === '' || a.includes(k) || b.includes(k));
        box.getBoundingClientRect();
        box.scrollHeight;
        base.push(performance.now() - t0);
      }
    }
    box.remove();
    const p90 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.9)];
    return { ms: median(times), p90: p90(times), base: median(base), baseP90: p90(base) };
  });
  report('members page: search keystroke over 10,000 members, median', figures.ms, figures.base);
  report('members page: search keystroke over 10,000 members, 90th percentile', figures.p90, figures.baseP90);
});
