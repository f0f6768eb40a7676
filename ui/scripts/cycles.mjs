// Fails when modules of src/ import each other in a circle. Every import counts: static, type-only,
// re-exports and dynamic import(), in .ts, .js and the scripts of .svelte files. A relative or $lib /
// $views import that names no file fails too. Reads the files only, in about a second.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import ts from 'typescript';

const root = resolve(import.meta.dirname, '..');
const src = join(root, 'src');
const ALIASES = { $lib: join(src, 'lib'), $views: join(src, 'views') };

function sources(dir, out = []) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) sources(p, out);
    else if (/\.(ts|js|svelte)$/.test(e.name) && !e.name.endsWith('.d.ts')) out.push(p);
  }
  return out;
}

function isFile(p) {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

/** The file an import names, null for a package or SvelteKit's own modules. */
function target(from, imported) {
  let base;
  if (imported.startsWith('./') || imported.startsWith('../')) base = resolve(dirname(from), imported);
  else {
    const alias = Object.keys(ALIASES).find((a) => imported === a || imported.startsWith(a + '/'));
    if (!alias) return null;
    base = ALIASES[alias] + imported.slice(alias.length);
  }
  const found = [base, base + '.ts', base + '.js', join(base, 'index.ts'), join(base, 'index.js')].find(isFile);
  if (!found) unresolved.push(`${relative(root, from)}: import '${imported}' names no file`);
  return found ?? null;
}

function imports(file) {
  let text = readFileSync(file, 'utf8');
  if (file.endsWith('.svelte')) text = [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
  const { importedFiles } = ts.preProcessFile(text, true, true);
  return importedFiles.map((f) => target(file, f.fileName)).filter((t) => t !== null);
}

const unresolved = [];
const files = sources(src);
const graph = new Map(files.map((f) => [f, imports(f)]));
if (unresolved.length > 0) {
  for (const line of unresolved) console.error(line);
  process.exit(1);
}

// Tarjan's strongly connected components: every component of more than one module (or a module
// importing itself) is a circle.
let index = 0;
const order = new Map();
const low = new Map();
const stack = [];
const onStack = new Set();
const circles = [];
function connect(v) {
  order.set(v, index);
  low.set(v, index++);
  stack.push(v);
  onStack.add(v);
  for (const w of graph.get(v) ?? []) {
    if (!order.has(w)) {
      connect(w);
      low.set(v, Math.min(low.get(v), low.get(w)));
    } else if (onStack.has(w)) low.set(v, Math.min(low.get(v), order.get(w)));
  }
  if (low.get(v) !== order.get(v)) return;
  const component = [];
  let w;
  do {
    w = stack.pop();
    onStack.delete(w);
    component.push(w);
  } while (w !== v);
  if (component.length > 1 || (graph.get(v) ?? []).includes(v)) circles.push(component);
}
for (const f of files) if (!order.has(f)) connect(f);

/** One circle through the component, as a path of imports from its first module back to it. */
function circleThrough(component) {
  const members = new Set(component);
  const start = component.sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of graph.get(v)) {
      if (w === start) {
        const path = [start];
        for (let u = v; u !== null && u !== start; u = previous.get(u)) path.splice(1, 0, u);
        return [...path, start];
      }
      if (members.has(w) && !previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return component;
}

if (circles.length > 0) {
  for (const c of circles) {
    console.error('import circle: ' + circleThrough(c).map((f) => relative(src, f)).join(' → '));
    console.error(`  its modules: ${c.map((f) => relative(src, f)).sort().join(', ')}`);
  }
  console.error(`${circles.length} import circle(s) among ${files.length} modules of src/`);
  process.exit(1);
}
console.log(`no import circle among ${files.length} modules of src/`);
