// The site's languages are listed once, in site/languages.json; every other place that names them
// must say the same: the page scripts' table and the front page's options (written from the list by
// scripts/languages.mjs), the installed grammars, the guesser's file names and extensions, the
// server's download extensions (its C++ table, found wherever it lives under src/) and the README.
//   node languages.test.mjs   (after scripts/site.sh)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import {
  readLanguages, readComponents, grammarFiles, moduleText, frontText, modulePath, frontPath,
} from '../../scripts/languages.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const languages = readLanguages();
const values = languages.map(l => l.value);

test('the list is well formed: one entry per value, no name claimed twice, every grammar known', () => {
  assert.equal(new Set(values).size, values.length, 'values are unique');
  assert.equal(values[0], 'text', 'plain text comes first: it is the form\'s default');
  const components = readComponents();
  const claimed = new Map();
  for (const l of languages) {
    assert.match(l.value, /^[a-z0-9_-]+$/, l.value);
    assert.equal(typeof l.label, 'string');
    assert.match(l.download, /^[a-z0-9]+$/, `${l.value}: download extension`);
    if (l.value !== 'text') assert.ok(grammarFiles(l.prism, components).length, `${l.value}: grammar ${l.prism}`);
    for (const [kind, names] of [['alias', l.aliases], ['file name', [...l.names, ...l.extensions.map(e => '.' + e)]]]) {
      for (const n of names) {
        const key = `${kind} ${n}`;
        assert.ok(!claimed.has(key), `${key} is claimed by ${claimed.get(key)} and ${l.value}`);
        assert.ok(kind !== 'alias' || !values.includes(n), `alias ${n} is a value too`);
        assert.equal(n, n.toLowerCase(), `${key} is lower case`);
        claimed.set(key, l.value);
      }
    }
  }
});

test('the page scripts\' table and the front page\'s options are written from the list', () => {
  assert.equal(fs.readFileSync(modulePath, 'utf8'), moduleText(languages, readComponents()),
               'site/static/languages.js is stale: run scripts/site.sh');
  const front = fs.readFileSync(frontPath, 'utf8');
  assert.equal(front, frontText(languages, front), 'site/tmpl/index.html\'s options are stale: run scripts/site.sh');
  const options = [...front.matchAll(/<option value="([^"]+)"[^>]*>([^<]+)</g)].map(m => [m[1], m[2].replace(/&amp;/g, '&')]);
  assert.deepEqual(options, languages.map(l => [l.value, l.label]));
  for (const file of new Set(languages.filter(l => l.prism).flatMap(l => grammarFiles(l.prism, readComponents())))) {
    assert.ok(fs.existsSync(path.join(root, `site/static/vendor/components/prism-${file}.min.js`)), `${file} installed`);
  }
});

test('the guesser gives each language for its file names and extensions', () => {
  const { guess } = createRequire(import.meta.url)(path.join(root, 'site/static/guess.js'));
  const wrong = [];
  for (const l of languages) {
    const expected = l.value === 'text' ? null : l.value;  // a name saying plain text guesses nothing
    for (const name of [...l.names, ...l.extensions.map(e => 'file.' + e)]) {
      for (const spelled of [name, name.toUpperCase()]) {
        const got = guess('x\n', spelled);
        if (got !== expected) wrong.push(`${spelled}: ${got} rather than ${expected}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
});

// The server's table of download extensions: `{"name", "ext"}` pairs in the array named kExtensions,
// in whichever C++ file under src/ holds it.
function serverExtensions() {
  const found = [];
  const walk = dir => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cpp|hpp|h|cc)$/.test(e.name)) {
        const m = /\bkExtensions\s*\[\s*\]\s*=\s*\{([\s\S]*?)\}\s*;/.exec(fs.readFileSync(p, 'utf8'));
        if (m) found.push([p, [...m[1].matchAll(/\{\s*"([^"]*)"\s*,\s*"([^"]*)"\s*\}/g)].map(x => [x[1], x[2]])]);
      }
    }
  };
  walk(path.join(root, 'src'));
  assert.equal(found.length, 1, `one kExtensions table under src/: ${found.map(f => f[0]).join(', ')}`);
  return new Map(found[0][1]);
}

test('the server names a download by the language\'s extension, for each value and alias', () => {
  const table = serverExtensions();
  const wrong = [];
  for (const l of languages) {
    // Plain text has no entry: any name off the table downloads as .txt.
    const own = l.value === 'text' ? (table.has('text') ? table.get('text') : 'txt') : table.get(l.value);
    if (own !== l.download) wrong.push(`${l.value}: ${own} rather than ${l.download}`);
    // An alias that is itself an extension of the language (xml, svg) may keep it.
    for (const a of l.aliases) {
      const ext = table.get(a);
      if (ext !== l.download && !(ext === a && l.extensions.includes(a))) wrong.push(`alias ${a}: ${ext} rather than ${l.download}`);
    }
  }
  const known = new Set(languages.flatMap(l => [l.value, ...l.aliases]));
  for (const name of table.keys()) if (!known.has(name)) wrong.push(`${name} is no language of the list`);
  assert.deepEqual(wrong, []);
});

test('the README lists the values', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const item = /^- `lang` names the highlighting:([\s\S]*?)\n(?=- |\n)/m.exec(readme);
  assert.ok(item, 'the README\'s item on `lang`');
  const listed = item[1].split('and the usual short names')[0];
  assert.deepEqual([...listed.matchAll(/`([a-z0-9_-]+)`/g)].map(m => m[1]), values);
  const aliases = new Set(languages.flatMap(l => l.aliases));
  for (const [, a] of item[1].split('and the usual short names')[1].matchAll(/`([a-z0-9_-]+)`/g)) {
    assert.ok(aliases.has(a), `the README's short name ${a} is an alias in the list`);
  }
});
