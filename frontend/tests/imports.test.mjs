// The page's layout as its imports show it: no import cycle anywhere in src/; rules/ imports only
// rules/; core/ imports core/ and rules/; a view (a module of views/, or a folder of views/)
// imports core/, rules/ and its own modules, never another view. Only the entries (main.js, and
// test_entry.js, which starts from main.js) put the views together.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { GENERATED_MODULES } from '../generated_modules.mjs';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
// `import … from '…'`, `import '…'` and `export … from '…'` at the start of a line.
const SPECIFIER =
  /^(?:import\s+(?:[^'";]*?\s+from\s+)?|export\s+(?:\*|\{[^}]*\})\s+from\s+)['"]([^'"]+)['"]/gm;

function modulesBelow(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return modulesBelow(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

// Module (path below src/) -> the page modules it imports (paths below src/).
export function importGraph(root = src) {
  const graph = new Map();
  for (const file of modulesBelow(root)) {
    const text = readFileSync(file, 'utf8');
    const imports = [...text.matchAll(SPECIFIER)]
      .map(([, specifier]) => specifier)
      .filter((specifier) => specifier.startsWith('.'))
      .map((specifier) => {
        const target = resolve(dirname(file), specifier);
        assert.ok(
          existsSync(target) || GENERATED_MODULES.has(target),
          `${relative(root, file)} imports ${specifier}, which is missing`,
        );
        return relative(root, target);
      });
    graph.set(relative(root, file), imports);
  }
  return graph;
}

// The first cycle found, as a list of modules that starts and ends with the same one, or null.
export function findCycle(graph) {
  const state = new Map(); // module -> 'open' while on the path, 'done' once left
  const path = [];
  function visit(module) {
    if (state.get(module) === 'done') return null;
    if (state.get(module) === 'open') return [...path.slice(path.indexOf(module)), module];
    state.set(module, 'open');
    path.push(module);
    for (const next of graph.get(module) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    state.set(module, 'done');
    return null;
  }
  for (const module of graph.keys()) {
    const cycle = visit(module);
    if (cycle) return cycle;
  }
  return null;
}

// 'rules', 'core', 'view:NAME' or 'entry'.
function layerOf(module) {
  const [top, second] = module.split('/');
  if (top === 'rules' || top === 'core') return top;
  if (top === 'views') return `view:${second.replace(/\.js$/, '')}`;
  return 'entry';
}

function allowed(from, to) {
  if (from === 'entry') return true;
  if (from === 'rules') return to === 'rules';
  if (from === 'core') return to === 'core' || to === 'rules';
  return to === 'core' || to === 'rules' || to === from;
}

test('the finder reports a cycle and passes a graph without one', () => {
  const cyclic = new Map([
    ['a.js', ['b.js']],
    ['b.js', ['c.js']],
    ['c.js', ['a.js']],
    ['d.js', ['a.js']],
  ]);
  assert.deepEqual(findCycle(cyclic), ['a.js', 'b.js', 'c.js', 'a.js']);
  assert.equal(
    findCycle(
      new Map([
        ['a.js', ['b.js', 'c.js']],
        ['b.js', ['c.js']],
        ['c.js', []],
      ]),
    ),
    null,
  );
});

test('no page module takes part in an import cycle', () => {
  const cycle = findCycle(importGraph());
  assert.equal(cycle, null, `import cycle: ${cycle?.join(' -> ')}`);
});

test('rules import rules, core imports core and rules, and no view imports another view', () => {
  const refused = [];
  for (const [module, imports] of importGraph()) {
    for (const target of imports) {
      if (!allowed(layerOf(module), layerOf(target))) refused.push(`${module} -> ${target}`);
    }
  }
  assert.deepEqual(refused, []);
});

test('only test_entry.js imports an entry, and it imports main.js', () => {
  const importers = [...importGraph()].filter(([, imports]) =>
    imports.some((t) => layerOf(t) === 'entry'),
  );
  assert.deepEqual(importers, [['test_entry.js', importers[0]?.[1]]]);
  assert.ok(importers[0][1].includes('main.js'));
});
