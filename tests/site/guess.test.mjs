// The language guesser measured on a corpus cut from installed packages (corpus.mjs): accuracy per
// language and overall, and how often plain text is taken for code, on the report half with file
// names withheld (the gated figures) and with them. Writes guess-report.json to the directory given
// and prints a table.  Usage: node guess.test.mjs OUT_DIR [--half tune|report] [--misses]
import { createRequire } from 'node:module';
import fs from 'node:fs';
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
if (skipped.length) lines.push(`not read: ${skipped.join(', ')}`);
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
