// How the main page's modules depend on each other: the panels meet only through the shared
// modules, which in turn know no panel; main.js alone wires the panels.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, test } from 'node:test';
import { CHANGES, announce, follow } from '../../src/main/state.js';

const dir = resolve(import.meta.dirname, '../../src/main');
const SHARED = ['config', 'logic', 'state', 'ui'];

// module name -> names of the sibling modules it imports
function localImports() {
  const graph = new Map();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    const source = readFileSync(join(dir, file), 'utf8');
    const names = [...source.matchAll(/\bfrom\s+'\.\/([\w-]+)\.js'/g)].map((m) => m[1]);
    graph.set(file.replace(/\.js$/, ''), names);
  }
  return graph;
}

describe('main page modules', () => {
  const graph = localImports();

  test('every panel imports only the shared modules', () => {
    const panels = [...graph.keys()].filter((name) => name !== 'main' && !SHARED.includes(name));
    assert.ok(panels.length >= 6, `panels found: ${panels}`);
    for (const panel of panels) {
      const others = graph.get(panel).filter((name) => !SHARED.includes(name));
      assert.deepEqual(others, [], `${panel} imports ${others}`);
    }
  });

  test('the shared modules import no panel and no circle', () => {
    for (const name of SHARED) {
      const others = graph.get(name).filter((n) => !SHARED.includes(n));
      assert.deepEqual(others, [], `${name} imports ${others}`);
    }
    // Depth-first walk from every module; a module met again on its own path closes a circle.
    const walk = (name, path) => {
      assert.ok(!path.includes(name), `circle: ${[...path, name].join(' -> ')}`);
      for (const next of graph.get(name) ?? []) walk(next, [...path, name]);
    };
    for (const name of graph.keys()) walk(name, []);
  });
});

describe('announced changes', () => {
  test('followers hear each announcement in the order they followed, with its detail', () => {
    const heard = [];
    follow(CHANGES.configLoaded, (config) => heard.push(['first', config.theme_mode]));
    follow(CHANGES.configLoaded, (config) => heard.push(['second', config.theme_mode]));
    follow(CHANGES.sourcesChanged, () => heard.push(['sources']));
    announce(CHANGES.configLoaded, { theme_mode: 'dark' });
    announce(CHANGES.catalogueChanged);
    assert.deepEqual(heard, [
      ['first', 'dark'],
      ['second', 'dark'],
    ]);
  });

  test('an unknown change is refused', () => {
    assert.throws(() => follow('config-loded', () => {}), /unknown change: config-loded/);
    assert.throws(() => announce('sources-change'), /unknown change: sources-change/);
  });
});
