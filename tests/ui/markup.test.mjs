// No part of the interface turns text into markup: user text and photo
// details reach the page only as text nodes and properties.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const src = resolve(dirname(fileURLToPath(import.meta.url)), '../../ui/src');

function scripts(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? scripts(join(dir, e.name)) : /\.m?js$/.test(e.name) ? [join(dir, e.name)] : []);
}

test('no script of the interface parses text as markup', () => {
  const files = scripts(src);
  assert.ok(files.length > 10);
  const parsers = /\b(innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML|createContextualFragment|DOMParser|document\.write)\b/;
  for (const file of files) {
    readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      assert.doesNotMatch(line, parsers, `${file.slice(src.length + 1)}:${i + 1}`);
    });
  }
});
