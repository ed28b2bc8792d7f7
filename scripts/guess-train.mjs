#!/usr/bin/env node
// Trains the language guesser's model and writes it into site/static/guess.js, between its
// "model:begin" and "model:end" lines. The model is a multinomial logistic regression over the
// features guess.js itself extracts (quippaGuess.features), trained on the corpus's tuning packages
// only (tests/site/corpus.mjs; run `node tests/site/corpus.mjs fetch` first), then cut to the
// features that weigh most and trained again on those, its weights rounded to steps.
//   node scripts/guess-train.mjs [--holdout]   (--holdout: train on half the tuning packages and
//   print the accuracy on the other half, writing nothing)
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { buildCorpus, repoRoot } from '../tests/site/corpus.mjs';

const guessPath = path.join(repoRoot, 'site/static/guess.js');
const { features } = createRequire(import.meta.url)(guessPath);
const holdout = process.argv.includes('--holdout');

const KEEP = +(process.env.KEEP || 2800);       // features kept
const STEP = +(process.env.STEP || 0.2);       // weight quantum
const EPOCHS = +(process.env.EPOCHS || 8);
const RATE = 0.2;
const L2 = +(process.env.L2 || 1e-4);
const DIM = 1 << 20;

// A generator with a fixed seed: the same corpus trains the same model.
let seed = 12345;
const rand = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296);

const { snippets: all, packages } = buildCorpus({ role: 'tune', perLanguage: 700 });
const heldPkg = (p) => createHash('sha1').update(p).digest()[0] & 1;
const train = holdout ? all.filter((s) => !heldPkg(s.pkg)) : all;
const test = holdout ? all.filter((s) => heldPkg(s.pkg)) : [];

// Besides each piece, its first few lines: what the guesser sees while a paste is being typed.
// A language with few pieces has them repeated, up to MIN_PIECES, so that it weighs as much.
const MIN_PIECES = 300;
const perLang = {};
for (const s of train) perLang[s.lang] = (perLang[s.lang] || 0) + 1;
const examples = [];
for (const s of train) {
  for (let k = 0; k < Math.max(1, Math.round(MIN_PIECES / perLang[s.lang])); k++) examples.push(s);
  const lines = s.text.split('\n');
  if (lines.length > 12 && rand() < 0.5) examples.push({ ...s, text: lines.slice(0, 3 + Math.floor(rand() * 8)).join('\n') + '\n' });
}
const classes = [...new Set(all.map((s) => s.lang))].sort();
const C = classes.length;
if (C > 26) throw new Error('at most 26 classes');
const data = examples.map((s) => ({ y: classes.indexOf(s.lang), x: Int32Array.from(features(s.text)) }));
console.log(`${packages.length} tuning packages, ${train.length} pieces (${data.length} examples), ${C} classes`);

function fit(W, B, allowed, epochs) {
  const G = new Float32Array(W.length).fill(1e-3);
  const GB = new Float64Array(C).fill(1e-3);
  const p = new Float64Array(C);
  const order = data.map((_, i) => i);
  for (let e = 0; e < epochs; e++) {
    for (let i = order.length - 1; i > 0; i--) { const j = Math.floor(rand() * (i + 1)); [order[i], order[j]] = [order[j], order[i]]; }
    let loss = 0;
    for (const i of order) {
      const { x, y } = data[i];
      for (let c = 0; c < C; c++) p[c] = B[c];
      for (const f of x) {
        if (allowed && !allowed[f]) continue;
        const o = f * C;
        for (let c = 0; c < C; c++) p[c] += W[o + c];
      }
      let max = -Infinity;
      for (let c = 0; c < C; c++) max = Math.max(max, p[c]);
      let sum = 0;
      for (let c = 0; c < C; c++) { p[c] = Math.exp(p[c] - max); sum += p[c]; }
      for (let c = 0; c < C; c++) p[c] /= sum;
      loss -= Math.log(p[y] + 1e-12);
      p[y] -= 1;
      for (let c = 0; c < C; c++) { GB[c] += p[c] * p[c]; B[c] -= RATE * p[c] / Math.sqrt(GB[c]); }
      for (const f of x) {
        if (allowed && !allowed[f]) continue;
        const o = f * C;
        for (let c = 0; c < C; c++) {
          const g = p[c] + L2 * W[o + c];
          if (g === 0) continue;
          G[o + c] += g * g;
          W[o + c] -= RATE * g / Math.sqrt(G[o + c]);
        }
      }
    }
    console.log(`epoch ${e + 1}: loss ${(loss / data.length).toFixed(4)}`);
  }
}

const W = new Float32Array(DIM * C);
const B = new Float64Array(C);
fit(W, B, null, EPOCHS);
// The features that weigh most, by their largest weight for any class.
const importance = new Float32Array(DIM);
for (let f = 0; f < DIM; f++) {
  let m = 0;
  for (let c = 0; c < C; c++) m = Math.max(m, Math.abs(W[f * C + c]));
  importance[f] = m;
}
const ranked = Array.from({ length: DIM }, (_, f) => f).filter((f) => importance[f] > 0).sort((a, b) => importance[b] - importance[a]);
const kept = ranked.slice(0, KEEP).sort((a, b) => a - b);
const allowed = new Uint8Array(DIM);
for (const f of kept) allowed[f] = 1;
W.fill(0); B.fill(0);
fit(W, B, allowed, EPOCHS);

// Written as: per feature, its distance from the one before in base 36, a colon, and the class
// letters each with its weight in steps.
const recs = [];
let last = 0;
for (const f of kept) {
  let ws = '';
  for (let c = 0; c < C; c++) {
    const q = Math.round(W[f * C + c] / STEP);
    if (q !== 0) ws += String.fromCharCode(97 + c) + q;
  }
  if (!ws) continue;
  recs.push((f - last).toString(36) + ':' + ws);
  last = f;
}
const model = { classes, step: STEP, bias: Array.from(B, (b) => Math.round(b * 1000) / 1000), weights: recs.join(' ') };

if (holdout) {
  const src = fs.readFileSync(guessPath, 'utf8').replace(/(\/\/ model:begin\n)[^]*?(\n *\/\/ model:end)/, (_, a, b) => `${a}  var MODEL = ${JSON.stringify(model)};${b}`);
  const mod = { exports: {} };
  new Function('module', src)(mod);
  const per = {};
  const confusion = {};
  for (const s of test) {
    const p = per[s.lang] ??= { n: 0, right: 0 };
    p.n++;
    const g = mod.exports.guess(s.text);
    if (s.lang === 'text' ? g === null : g === s.lang) p.right++;
    else confusion[`${s.lang} → ${g ?? 'none'}`] = (confusion[`${s.lang} → ${g ?? 'none'}`] || 0) + 1;
  }
  if (process.env.HOLDOUT_OUT) fs.writeFileSync(process.env.HOLDOUT_OUT, src);
  let n = 0, r = 0;
  for (const [l, p] of Object.entries(per).sort()) {
    console.log(`${l.padEnd(12)} ${String(p.n).padStart(4)} ${(100 * p.right / p.n).toFixed(1)} %`);
    if (l !== 'text') { n += p.n; r += p.right; }
  }
  console.log(`held-out packages, code: ${(100 * r / n).toFixed(1)} %`);
  console.log(`top confusions: ${Object.entries(confusion).sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${k} ${v}`).join(', ')}`);
} else {
  const src = fs.readFileSync(guessPath, 'utf8');
  const out = src.replace(/(\/\/ model:begin\n)[^]*?(\n *\/\/ model:end)/,
    (_, a, b) => `${a}  // Written by scripts/guess-train.mjs from the tuning packages of tests/site/corpus.mjs.\n  var MODEL = ${JSON.stringify(model)};${b}`);
  if (out === src && !src.includes('var MODEL = {')) throw new Error('no model:begin/model:end in guess.js');
  fs.writeFileSync(guessPath, out);
  console.log(`${recs.length} features written; guess.js ${out.length} bytes, ${zlib.gzipSync(out, { level: 9 }).length} gzipped`);
}
