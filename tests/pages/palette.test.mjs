// The pages' colours: named once in web/kit/kit.css and used by name. A
// colour written elsewhere drifts from the palette; a misspelt name paints
// nothing, silently, in CSS and on a canvas alike.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const web = process.env.MOVRIX_SOURCE_DIR ? join(process.env.MOVRIX_SOURCE_DIR, 'web') : fileURLToPath(new URL('../../web/', import.meta.url));
// The streaming page is served alone, without the kit; the class colours
// are the kit's table of the classes.
const OWN_COLOURS = new Set(['kit/kit.css', 'obs/index.html', 'kit/classes.js']);

function pageFiles(folder = web) {
  const files = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    if (entry.name === 'node_modules' || entry.name === 'vendor') continue;
    const path = join(folder, entry.name);
    if (entry.isDirectory()) files.push(...pageFiles(path));
    else if (/\.(css|js|html)$/.test(entry.name)) files.push(path);
  }
  return files;
}
const files = pageFiles().map((path) => ({ name: relative(web, path), text: readFileSync(path, 'utf8') }));

test('no colour is written outside the palette', () => {
  const literal = /#[0-9a-fA-F]{3,8}\b(?![-\w])|\brgba?\(|\bhsla?\(/g;
  const found = files.filter((f) => !OWN_COLOURS.has(f.name))
    .flatMap((f) => f.text.split('\n').map((line, i) => [f.name, i + 1, line]))
    .filter(([, , line]) => !/^\s*(\/\/|\*|\/\*)/.test(line) && line.match(literal))
    .map(([name, number, line]) => `${name}:${number}: ${line.trim()}`);
  assert.deepEqual(found, []);
});

test('every colour name a page uses is in the palette', () => {
  const kit = files.find((f) => f.name === 'kit/kit.css').text;
  const defined = new Set([...kit.matchAll(/(--kit-[\w-]+)\s*:/g)].map((m) => m[1]));
  assert.ok(defined.size > 50, 'no palette in kit.css');
  const used = files.flatMap((f) => [...f.text.matchAll(/var\((--kit-[\w-]+)\)|['"](--kit-[\w-]+)['"]/g)]
    .map((m) => [f.name, m[1] ?? m[2]]));
  assert.ok(used.length > 50);
  assert.deepEqual(used.filter(([, name]) => !defined.has(name)).map(([file, name]) => `${file}: ${name}`), []);
});
