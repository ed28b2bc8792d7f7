// The language guesser measured on a corpus cut from installed packages (corpus.mjs): accuracy per
// language and overall, and how often plain text is taken for code, on the report half with file
// names withheld (the gated figures) and with them. Writes guess-report.json to the directory given
// and prints a table.  Usage: node guess.test.mjs OUT_DIR [--half tune|report] [--misses]
import { createRequire } from 'node:module';
import fs from 'node:fs';
import vm from 'node:vm';
import path from 'node:path';
import { buildCorpus } from './corpus.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
const args = process.argv.slice(2);
const outDir = args.find((a) => !a.startsWith('--')) || path.join(root, 'build/release');
const halfArg = args.indexOf('--half');
const half = halfArg >= 0 ? args[halfArg + 1] : 'report';
const showMisses = args.includes('--misses');

const { guess } = createRequire(import.meta.url)(path.join(root, 'site/static/guess.js'));
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// Options the front page offers: every guess must be one of them, and never "text".
const offered = [...fs.readFileSync(path.join(root, 'site/tmpl/index.html'), 'utf8')
  .matchAll(/<option value="([a-z0-9_-]+)"/g)].map((m) => m[1]).filter((v) => v !== 'text');

// Gates, on the report half with file names withheld.
const gates = { overall: 0.90, perLanguage: 0.75, textAsCode: 0.05 };
// A language enters the measurement once its pieces come from this many files.
const minFiles = 8;

const { snippets, packages, skipped } = buildCorpus({ nodeModules: path.join(root, 'node_modules') });
const files = {};
for (const s of snippets) (files[s.lang] ??= new Set()).add(s.file);
const measured = Object.keys(files).filter((l) => l !== 'text' && files[l].size >= minFiles).sort();
// Options the guesser tries but the corpus has too little of (no package read ships enough of them).
const leftOut = offered.filter((l) => !measured.includes(l));

function measure(withName) {
  const perLang = {};
  const confusion = {};
  const misses = [];
  let right = 0, total = 0, textN = 0, textAsCode = 0;
  for (const s of snippets) {
    if (s.half !== half) continue;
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
  const top = Object.entries(confusion).sort((a, b) => b[1] - a[1]).slice(0, 8).map(([pair, n]) => ({ pair, n }));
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
  ['all:\n\tcc -o x x.c\n', 'Makefile', 'makefile'], ['FROM debian\n', 'Dockerfile', 'docker'], ['[package]\n', 'Cargo.toml', 'toml'],
  ['x', 'rules.mk', 'makefile'], ['anything', 'notes.txt', null], ['class A { public: int x; };\n', 'a.h', 'cpp'],
  ['int f(void);\n', 'a.h', 'c'], ['<?php echo 1;', undefined, 'php'],
];
for (const [t, name, want] of cases) check(guess(t, name) === want, `guess(${JSON.stringify(t.slice(0, 24))}, ${name}) is ${want}`);
// One small hand-written piece of each language that no package read ships in number: the guesser
// still knows them.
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

// As the page loads it, a classic script with no module object: it sets window.quippaGuess.
const window = {};
window.window = window;
vm.runInNewContext(fs.readFileSync(path.join(root, 'site/static/guess.js'), 'utf8'), window);
check(typeof window.quippaGuess?.guess === 'function' && window.quippaGuess.guess(py) === 'python', 'a page gets quippaGuess');

// Time per guess on a 64 KiB paste, for the report (not a gate).
const t0 = process.hrtime.bigint();
for (let i = 0; i < 20; i++) guess(longPy.slice(i));
const msPerGuess = Number(process.hrtime.bigint() - t0) / 20 / 1e6;

const pct = (x) => (100 * x).toFixed(1).padStart(5) + ' %';
const lines = [];
lines.push(`language guess, ${half} half: ${snippets.length} snippets in the corpus`);
lines.push(`${'language'.padEnd(12)} ${'n'.padStart(4)}  ${'text only'.padStart(9)}  ${'with name'.padStart(9)}`);
for (const l of measured) {
  const a = textOnly.perLang[l], b = withNames.perLang[l];
  if (a) lines.push(`${l.padEnd(12)} ${String(a.n).padStart(4)}  ${pct(a.accuracy).padStart(9)}  ${pct(b.accuracy).padStart(9)}`);
}
lines.push(`${'overall'.padEnd(12)} ${String(textOnly.total).padStart(4)}  ${pct(textOnly.overall).padStart(9)}  ${pct(withNames.overall).padStart(9)}`);
lines.push(`${'text→code'.padEnd(12)} ${String(textOnly.textN).padStart(4)}  ${pct(textOnly.textRate).padStart(9)}  ${pct(withNames.textRate).padStart(9)}`);
lines.push(`top confusions (text only): ${textOnly.confusion.map((c) => `${c.pair} ${c.n}`).join(', ') || 'none'}`);
lines.push(`not measured (pieces from fewer than ${minFiles} files): ${leftOut.join(' ') || 'none'}`);
lines.push(`${msPerGuess.toFixed(2)} ms a guess on a 64 KiB paste`);
if (skipped.length) lines.push(`not read: ${skipped.join(', ')} (scripts/deps.sh test installs the Debian ones, scripts/site.sh the npm ones)`);
console.log(lines.join('\n'));
if (showMisses) {
  for (const m of textOnly.misses) console.log(`\n--- ${m.lang} → ${m.g} ${m.file}:${m.line}\n${m.text.split('\n').slice(0, 14).join('\n')}`);
}

if (half === 'report') {
  check(snippets.filter((s) => s.lang !== 'text').length >= 300, 'at least 300 code snippets');
  check(measured.length >= 12, `at least 12 languages measured (${measured.length})`);
  check(textOnly.textN >= 40 || snippets.filter((s) => s.lang === 'text').length >= 40, 'at least 40 plain-text snippets');
  check(textOnly.overall >= gates.overall, `overall accuracy ${pct(textOnly.overall)} under ${pct(gates.overall)}`);
  for (const [l, p] of Object.entries(textOnly.perLang)) check(p.accuracy >= gates.perLanguage, `${l} at ${pct(p.accuracy)} under ${pct(gates.perLanguage)}`);
  check(textOnly.textRate <= gates.textAsCode, `plain text taken for code ${pct(textOnly.textRate)} over ${pct(gates.textAsCode)}`);
}

const strip = (m) => m.misses.map(({ lang, g, pkg, file, line }) => ({ lang, guess: g, pkg, file, line }));
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, 'guess-report.json'), JSON.stringify({
  half, gates, packages, skipped, minFiles, measured, leftOut, msPerGuess,
  counts: Object.fromEntries(Object.keys(files).sort().map((l) => [l, {
    files: files[l].size, tune: snippets.filter((s) => s.lang === l && s.half === 'tune').length,
    report: snippets.filter((s) => s.lang === l && s.half === 'report').length }])),
  textOnly: { ...textOnly, misses: strip(textOnly) }, withNames: { ...withNames, misses: strip(withNames) },
  snippets: snippets.map(({ lang, pkg, version, file, line, half: h }) => ({ lang, pkg, version, file, line, half: h })),
  failures,
}, null, 1));

for (const f of failures) console.log(`FAIL: ${f}`);
console.log(`guess: ${failures.length ? 0 : 1} passed, ${failures.length ? 1 : 0} failed`);
process.exit(failures.length ? 1 : 0);
