// The build the desktop program embeds carries no demo backend and no demo fixtures; the demo
// build, built from the same sources, does (so the check below can see them).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..');
const MARKERS = ['plovrik', 'gast-kennwurf', 'Eine Demo-Instanz ohne Server.', 'Menü ohne Regler', 'Demo-Mikrofon'];

function textOf(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(js|html|css|json)$/.test(e.name)) out.push(readFileSync(p, 'utf8'));
    }
  };
  walk(dir);
  return out.join('\n');
}

describe('builds', () => {
  it('the embedded build has no demo fixtures, seed or test fixtures; the demo build has them', () => {
    const embedded = textOf(join(root, 'build'));
    const demo = textOf(join(root, 'build-demo'));
    assert.deepEqual(MARKERS.filter((m) => embedded.includes(m)), []);
    assert.deepEqual(MARKERS.filter((m) => demo.includes(m)), MARKERS);
  });
});
