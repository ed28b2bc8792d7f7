// The language guesser measured on code it was not tuned on: the corpus (corpus.mjs) is cut from
// Debian and npm packages, those listed there for tuning (on which scripts/guess-train.mjs trains
// the model) apart from those measured here. Accuracy per language and overall, and how often plain
// text is taken for code, with file names withheld (the gated figures) and with them; the size of
// guess.js gzipped and the time a 16 KiB paste takes (printed, not gated). Writes guess-report.json
// to the directory given and prints a table.
//   node guess.test.mjs OUT_DIR [--misses] [--no-fetch]
import { createRequire } from 'node:module';
import fs from 'node:fs';
import vm from 'node:vm';
import path from 'node:path';
import zlib from 'node:zlib';
import { buildCorpus, fetchPackages, repoRoot as root, tunePackages } from './corpus.mjs';

const args = process.argv.slice(2);
const outDir = args.find((a) => !a.startsWith('--')) || path.join(root, 'build/release');
const showMisses = args.includes('--misses');

const guessPath = path.join(root, 'site/static/guess.js');
const guessSource = fs.readFileSync(guessPath, 'utf8');
const { guess, rank } = createRequire(import.meta.url)(guessPath);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// Options the front page offers: every guess must be one of them, and never "text".
const options = [...fs.readFileSync(path.join(root, 'site/tmpl/index.html'), 'utf8')
  .matchAll(/<option value="([a-z0-9_-]+)"/g)].map((m) => m[1]);
const offered = options.filter((v) => v !== 'text');

// Gates, on the report packages with file names withheld (and one with them).
const gates = { overall: 0.90, perLanguage: 0.80, textAsCode: 0.03, withName: 0.99, gzipBytes: 60000 };
// A language is measured once the report packages give this many pieces of it, from two packages.
const minSnippets = 50, minPackages = 2;

if (!args.includes('--no-fetch')) fetchPackages({ role: 'report', log: (m) => console.log(`corpus: ${m}`) });
const t0 = Date.now();
const { snippets, packages, missing } = buildCorpus({ role: 'report' });
const corpusSeconds = (Date.now() - t0) / 1000;
check(!missing.length, `report packages not unpacked: ${missing.join(' ')}`);
const perLangPkgs = {};
for (const s of snippets) (perLangPkgs[s.lang] ??= new Set()).add(s.pkg);
const count = (l) => snippets.filter((s) => s.lang === l).length;
const measured = offered.filter((l) => count(l) >= minSnippets && perLangPkgs[l].size >= minPackages);
const unmeasured = offered.filter((l) => !measured.includes(l));

function measure(withName) {
  const perLang = {};
  const confusion = {};
  const misses = [];
  let right = 0, total = 0, textN = 0, textAsCode = 0;
  for (const s of snippets) {
    const g = guess(s.text, withName ? s.name : undefined);
    check(g === null || offered.includes(g), `guess ${JSON.stringify(g)} is not an option of the form`);
    if (s.lang === 'text') {
      textN++;
      if (g !== null) { textAsCode++; misses.push({ ...s, g }); }
      continue;
    }
    if (!measured.includes(s.lang)) continue;
    const p = perLang[s.lang] ??= { n: 0, right: 0 };
    p.n++; total++;
    if (g === s.lang) { p.right++; right++; } else {
      const key = `${s.lang} → ${g ?? 'none'}`;
      confusion[key] = (confusion[key] || 0) + 1;
      misses.push({ ...s, g });
    }
  }
  for (const p of Object.values(perLang)) p.accuracy = p.right / p.n;
  const top = Object.entries(confusion).sort((a, b) => b[1] - a[1]).slice(0, 10).map(([pair, n]) => ({ pair, n }));
  return { overall: right / total, right, total, perLang, textN, textAsCode, textRate: textAsCode / textN, confusion: top, misses };
}

const textOnly = measure(false);
const withNames = measure(true);

// Robustness: odd inputs never throw and give an option or null; only the first part of a long
// paste is read, so what follows it cannot change the guess.
const odd = [undefined, null, 42, {}, '', '\n\n\n', '#!', '\uFEFF#!/bin/sh\necho hi\n', '\u0000\u0001\u00ff'.repeat(5000),
             'x'.repeat(200000), '{'.repeat(70000), '\ud800'.repeat(1000), 'a\r\nb\rc\n'.repeat(20000)];
for (const t of odd) {
  for (const name of [undefined, null, '', '.', 'Makefile', 'x.h', 'a/b\\c.TS', 'README.txt', 7, {}]) {
    let g;
    try { g = guess(t, name); } catch (e) { g = e; }
    check(g === null || offered.includes(g), `guess(${String(t).slice(0, 20)}, ${name}) gave ${g}`);
  }
}
const py = 'import os\n\ndef main(argv):\n    for a in argv:\n        print(a)\n\n';
const longPy = py.repeat(Math.ceil(65536 / py.length));
check(guess(longPy) === 'python', '64 KiB of Python is Python');
check(guess(longPy + 'function f(a) { return a === 1; }\n'.repeat(2000)) === 'python', 'text past the first 16 KiB is not read');
const cases = [
  ['#!/usr/bin/env python3\nprint(1)\n', undefined, 'python'], ['#!/bin/sh\n', undefined, 'bash'],
  ['int f(void);\n', 'a.h', 'c'], ['<?php echo 1;', undefined, 'php'],
  // The extension outranks a Makefile's or a Dockerfile's name as a prefix.
  ['import os\n', 'makefile.py', 'python'], ['import os\n', 'Dockerfile.py', 'python'], ['x', 'Makefile.am', 'makefile'],
  ['x', 'dockerfile.dev', 'docker'], ['x', 'Makefile.txt', null], ['x', 'src/GNUmakefile', 'makefile'],
];
for (const [t, name, want] of cases) check(guess(t, name) === want, `guess(${JSON.stringify(t.slice(0, 24))}, ${name}) is ${want}`);

// rank: every language the guesser knows, best first, scores summing to 1, and guess is its head
// unless that is plain text or unsure.
for (const [t, name] of [[py, undefined], ['SELECT 1;\n', undefined], ['x', 'a.rs'], ['', undefined], [snippets[0].text, undefined]]) {
  const r = rank(t, name);
  const sum = r.reduce((a, o) => a + o.score, 0);
  check(Array.isArray(r) && r.length > 0 && Math.abs(sum - 1) < 1e-6, `rank(${JSON.stringify(t.slice(0, 16))}) sums to 1`);
  check(r.every((o, i) => options.includes(o.lang) && (i === 0 || r[i - 1].score >= o.score)), `rank(${JSON.stringify(t.slice(0, 16))}) is sorted options`);
  const g = guess(t, name);
  check(g === null || g === r[0].lang, `guess(${JSON.stringify(t.slice(0, 16))}) is rank's head`);
}
check(rank(py).length >= 20, 'the text ranks all the languages');

// The extension table is one literal object between markers, every value an option, '' or 'text'.
const extsText = /\/\/ exts:begin\n\s*var exts = (\{[^]*?\});\n\s*\/\/ exts:end/.exec(guessSource);
check(extsText, 'guess.js keeps its extension table between exts:begin and exts:end');
if (extsText) {
  const exts = vm.runInNewContext(`(${extsText[1]})`);
  for (const [ext, lang] of Object.entries(exts)) check(lang === '' || options.includes(lang), `extension ${ext} maps to ${lang}, not an option`);
}

// One small hand-written piece of each language: the measured ones too, and for the languages that
// no report package ships enough of, this is all there is.
const written = {
  go: 'package main\n\nimport (\n\t"fmt"\n\t"os"\n)\n\nfunc main() {\n\tf, err := os.Open("x")\n\tif err != nil {\n\t\tfmt.Println(err)\n\t}\n\tdefer f.Close()\n}\n',
  rust: 'use std::collections::HashMap;\n\nfn main() {\n    let mut counts: HashMap<&str, usize> = HashMap::new();\n    for w in "a b a".split(\' \') {\n        *counts.entry(w).or_insert(0) += 1;\n    }\n    println!("{:?}", counts);\n}\n',
  java: 'package org.example;\n\nimport java.util.List;\n\npublic class Main {\n    @Override\n    public String toString() {\n        return "x";\n    }\n    public static void main(String[] args) {\n        System.out.println("hi");\n    }\n}\n',
  kotlin: 'package org.example\n\nimport kotlin.math.max\n\ndata class Point(val x: Int, val y: Int)\n\nfun main() {\n    val p = Point(1, 2)\n    println(max(p.x, p.y))\n}\n',
  swift: 'import Foundation\n\nstruct User: Codable {\n    let name: String\n    var age: Int?\n}\n\nfunc greet(_ user: User) -> String {\n    guard let age = user.age else { return "Hi" }\n    return "Hi \\(user.name), \\(age)"\n}\n',
  csharp: 'using System;\nusing System.Linq;\n\nnamespace Demo\n{\n    public class Person\n    {\n        public string Name { get; set; }\n        public static void Main(string[] args)\n        {\n            var p = new Person { Name = "x" };\n            Console.WriteLine(p.Name);\n        }\n    }\n}\n',
  php: '<?php\nnamespace App\\Http;\n\nuse App\\Models\\User;\n\nclass UserController\n{\n    public function show($id)\n    {\n        $user = User::find($id);\n        return view("user", ["user" => $user]);\n    }\n}\n',
  ruby: 'require "json"\n\nmodule Shop\n  class Cart\n    attr_reader :items\n\n    def initialize\n      @items = []\n    end\n\n    def total\n      @items.map { |i| i[:price] }.sum\n    end\n  end\nend\n',
  yaml: 'name: build\non:\n  push:\n    branches: [main]\njobs:\n  test:\n    runs-on: ubuntu-latest\n    steps:\n      - uses: actions/checkout@v4\n      - run: make test\n',
  toml: '[package]\nname = "demo"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\nserde = { version = "1", features = ["derive"] }\n',
  docker: 'FROM debian:bookworm\nRUN apt-get update && apt-get install -y curl\nCOPY . /app\nWORKDIR /app\nEXPOSE 8080\nCMD ["./server"]\n',
  diff: 'diff --git a/src/main.c b/src/main.c\nindex 83db48f..bf2a3c1 100644\n--- a/src/main.c\n+++ b/src/main.c\n@@ -1,4 +1,5 @@\n #include <stdio.h>\n+#include <stdlib.h>\n int main(void) {\n-  return 0;\n+  return EXIT_SUCCESS;\n }\n',
  sql: 'CREATE TABLE users (\n  id SERIAL PRIMARY KEY,\n  name VARCHAR(100) NOT NULL\n);\n\nSELECT name, count(*) FROM users\nWHERE id > 10\nGROUP BY name\nORDER BY name;\n',
  makefile: 'CC ?= cc\nCFLAGS += -O2 -Wall\n\n.PHONY: all clean\n\nall: app\n\napp: main.o util.o\n\t$(CC) $(CFLAGS) -o $@ $^\n\nclean:\n\trm -f *.o app\n',
};
for (const [lang, t] of Object.entries(written)) check(guess(t) === lang, `a written piece of ${lang} is guessed as ${guess(t)}`);
for (const l of unmeasured) check(written[l], `${l} is not measured and has no written piece`);

// As the page loads it, a classic script with no module object: it sets window.quippaGuess.
const window = {};
window.window = window;
vm.runInNewContext(guessSource, window);
check(typeof window.quippaGuess?.guess === 'function' && window.quippaGuess.guess(py) === 'python' &&
      typeof window.quippaGuess.rank === 'function', 'a page gets quippaGuess with guess and rank');

// Size over the wire, gated; the time of a 16 KiB paste, a benchmark figure only: pastes of 16 KiB
// made of the report's pieces, one language each, guessed in turn after a warm-up.
const gzipBytes = zlib.gzipSync(guessSource, { level: 9 }).length;
const pastes = [];
for (const l of [...measured, 'text']) {
  let t = '';
  for (const s of snippets) if (s.lang === l && t.length < 16384) t += s.text;
  pastes.push(t.slice(0, 16384));
}
for (const p of pastes) guess(p);
const times = [];
for (let round = 0; round < 20; round++) {
  for (const p of pastes) {
    const t = process.hrtime.bigint();
    guess(p);
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
}
times.sort((a, b) => a - b);
const p50 = times[Math.floor(times.length * 0.5)], p99 = times[Math.floor(times.length * 0.99)];

const pct = (x) => (100 * x).toFixed(1).padStart(5) + ' %';
const out = [];
const vers = Object.fromEntries(packages.map((p) => [p.pkg, p.version]));
out.push(`tuning packages (the model is trained on these only): ${tunePackages.join(' ')}`);
out.push(`report packages: ${packages.map((p) => `${p.pkg} ${p.version}`).join(', ')}`);
out.push(`language guess on the report packages: ${snippets.length} pieces (corpus cut in ${corpusSeconds.toFixed(1)} s)`);
out.push(`${'language'.padEnd(12)} ${'n'.padStart(4)} ${'pkgs'.padStart(4)}  ${'text only'.padStart(9)}  ${'with name'.padStart(9)}`);
for (const l of measured) {
  const a = textOnly.perLang[l], b = withNames.perLang[l];
  out.push(`${l.padEnd(12)} ${String(a.n).padStart(4)} ${String(perLangPkgs[l].size).padStart(4)}  ${pct(a.accuracy).padStart(9)}  ${pct(b.accuracy).padStart(9)}`);
}
out.push(`${'overall'.padEnd(12)} ${String(textOnly.total).padStart(4)} ${''.padStart(4)}  ${pct(textOnly.overall).padStart(9)}  ${pct(withNames.overall).padStart(9)}`);
out.push(`${'text→code'.padEnd(12)} ${String(textOnly.textN).padStart(4)} ${String(perLangPkgs.text?.size ?? 0).padStart(4)}  ${pct(textOnly.textRate).padStart(9)}  ${pct(withNames.textRate).padStart(9)}`);
out.push(`top confusions (text only): ${textOnly.confusion.map((c) => `${c.pair} ${c.n}`).join(', ') || 'none'}`);
out.push(`unmeasured (under ${minSnippets} report pieces from ${minPackages} packages; one written piece each): ` +
         `${unmeasured.map((l) => `${l} (${count(l)})`).join(' ') || 'none'}`);
out.push(`guess.js ${guessSource.length} bytes, ${gzipBytes} gzipped; a 16 KiB paste: p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms (${times.length} guesses)`);
console.log(out.join('\n'));
if (showMisses) {
  for (const m of textOnly.misses) console.log(`\n--- ${m.lang} → ${m.g} ${m.key}:${m.line}\n${m.text.split('\n').slice(0, 14).join('\n')}`);
}

check(measured.length >= 15, `at least 15 languages measured (${measured.length})`);
check(textOnly.textN >= 50, `at least 50 plain-text pieces (${textOnly.textN})`);
check(textOnly.overall >= gates.overall, `overall accuracy ${pct(textOnly.overall)} under ${pct(gates.overall)}`);
for (const [l, p] of Object.entries(textOnly.perLang)) check(p.accuracy >= gates.perLanguage, `${l} at ${pct(p.accuracy)} under ${pct(gates.perLanguage)}`);
check(textOnly.textRate <= gates.textAsCode, `plain text taken for code ${pct(textOnly.textRate)} over ${pct(gates.textAsCode)}`);
check(withNames.overall >= gates.withName, `with file names ${pct(withNames.overall)} under ${pct(gates.withName)}`);
check(gzipBytes <= gates.gzipBytes, `guess.js is ${gzipBytes} bytes gzipped, over ${gates.gzipBytes}`);
// No package is both tuned on and measured.
check(!packages.some((p) => tunePackages.includes(p.pkg)), 'a report package is also a tuning package');

const strip = (m) => m.misses.map(({ lang, g, pkg, key, line }) => ({ lang, guess: g, pkg, file: key, line }));
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, 'guess-report.json'), JSON.stringify({
  gates, tunePackages, reportPackages: vers, measured, unmeasured, gzipBytes, p50, p99,
  counts: Object.fromEntries(Object.keys(perLangPkgs).sort().map((l) => [l, { pieces: count(l), packages: [...perLangPkgs[l]] }])),
  textOnly: { ...textOnly, misses: strip(textOnly) }, withNames: { ...withNames, misses: strip(withNames) },
  failures,
}, null, 1));

for (const f of failures) console.log(`FAIL: ${f}`);
console.log(`guess: ${failures.length ? 0 : 1} passed, ${failures.length ? 1 : 0} failed`);
process.exit(failures.length ? 1 : 0);
