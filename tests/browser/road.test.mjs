// The road of one paste in a real browser: headless Chromium (Debian's, never a downloaded one) uses the
// bundled site on the built server, from the front page's form to the highlighted page, the bare view
// and the text view, with and without JavaScript, and checks it with axe-core.
//
//   node road.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
//
// The server runs in a scratch copy of SOURCE_DIR/site on a free loopback port. Screenshots and the
// measured figures (metrics.json) land in OUT_DIR. The browser is QUIPPA_CHROMIUM, or chromium on PATH.
// The load times and the bytes downloaded are measured on an earlier site too, served by the same
// binary, for comparison: the directory QUIPPA_BASE_SITE names (an earlier checkout's site/), else the
// site as it stood in commit QUIPPA_BASE_COMMIT (by default 7462f87, before the lines on screen were
// highlighted first) when SOURCE_DIR's history holds it, else none.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

if (process.argv.length !== 5) {
  console.error('usage: node road.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR');
  process.exit(2);
}
const [binary, sourceDir, outDir] = process.argv.slice(2).map(p => path.resolve(p));

const ID_LINK = /^http:\/\/127\.0\.0\.1:\d+\/([0-9a-f]{16})$/;
const PY = [
  '# Fibonacci numbers, the slow way',
  'def fib(n):',
  '    if n < 2:',
  '        return n',
  '    return fib(n - 1) + fib(n - 2)',
  '',
  'print([fib(i) for i in range(10)], "a line long enough to wrap once the reader asks for wrapping, which is what this test checks")',
  '',
].join('\n');

// A host name that the browser maps to 127.0.0.1: a page there is not a secure context, as on a
// plain-http site, unlike one on 127.0.0.1 or localhost.
const PLAIN_HOST = 'quippa-plain.test';
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const jsqrPath = createRequire(import.meta.url).resolve('jsqr/dist/jsQR.js');

let server, serverLog = '', browser, base, plainBase, scratch;
let baseSite = null;  // the comparison site's server: { server, base, scratch }
// On a machine with processors to spare, the browser and the servers run on processors of their own.
const cpus = os.availableParallelism();
const taskset = ['/usr/bin/taskset', '/bin/taskset'].find(p => fs.existsSync(p));
const pinned = cpus >= 8 && taskset ? { browser: `${cpus - 4}-${cpus - 1}`, server: `${cpus - 6}-${cpus - 5}` } : null;
const pinnedSpawn = (cmd, args, options) => pinned ? spawn(taskset, ['-c', pinned.server, cmd, ...args], options) : spawn(cmd, args, options);
const metrics = {};  // written to OUT_DIR/metrics.json

function findChromium() {
  if (process.env.QUIPPA_CHROMIUM) return process.env.QUIPPA_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  throw new Error('no Chromium: install Debian\'s chromium (scripts/deps.sh test) or set QUIPPA_CHROMIUM');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer().once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitForPort(port, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (server.exitCode !== null || server.signalCode !== null || !server.pid) {
      throw new Error(`quippa did not start (${server.exitCode ?? server.signalCode}): ${serverLog}`);
    }
    const ok = await new Promise(r => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); r(true); }).once('error', () => r(false));
    });
    if (ok) return;
    await new Promise(r => setTimeout(r, 50));
  }
  throw new Error(`quippa did not listen on ${port} within ${ms} ms: ${serverLog}`);
}

// A browser context whose waits give up after 10 s rather than Playwright's 30 s.
async function newContext(options = {}) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(10000);
  return context;
}

// Posts a form the way the front page does and returns the link the server answers with.
async function postPaste(fields) {
  const reply = await fetch(base + '/', { method: 'POST', body: new URLSearchParams(fields) });
  assert.equal(reply.status, 200);
  const link = (await reply.text()).trim();
  assert.match(link, ID_LINK);
  return link;
}

// The pasted text as the page shows it: the code block without the line-number column.
const shownCode = page => page.evaluate(() => {
  const code = document.querySelector('pre > code').cloneNode(true);
  code.querySelectorAll('.line-numbers-rows, .line-mark').forEach(e => e.remove());
  return code.textContent.replace(/^\n/, '');
});

before(async () => {
  const site = path.join(sourceDir, 'site');
  if (!fs.existsSync(path.join(site, 'static/vendor/prism-core.min.js'))) {
    throw new Error('site/static/vendor is missing: run scripts/site.sh first');
  }
  fs.mkdirSync(outDir, { recursive: true });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quippa-browser-'));
  for (const part of ['tmpl', 'static']) fs.cpSync(path.join(site, part), path.join(scratch, part), { recursive: true });
  fs.mkdirSync(path.join(scratch, 'pastes'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  plainBase = `http://${PLAIN_HOST}:${port}`;
  // The bundled configuration, with the address of this run appended (later lines win).
  fs.writeFileSync(path.join(scratch, 'quippa.cfg'), fs.readFileSync(path.join(site, 'quippa.cfg'), 'utf8') +
    `\nserver_name=127.0.0.1:${port}\nbind_addr=127.0.0.1\nbind_port=${port}\n`);

  server = pinnedSpawn(binary, ['-c', 'quippa.cfg'], { cwd: scratch, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', d => { serverLog += d; });
  server.stderr.on('data', d => { serverLog += d; });
  server.on('error', e => { serverLog += e.message; });
  await waitForPort(port, 10000);

  let executablePath = findChromium();
  if (pinned) {
    executablePath = path.join(scratch, 'chromium-pinned');
    fs.writeFileSync(executablePath, `#!/bin/sh\nexec ${taskset} -c ${pinned.browser} ${findChromium()} "$@"\n`, { mode: 0o755 });
  }
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-gpu', '--disable-quic',
      `--host-resolver-rules=MAP ${PLAIN_HOST} 127.0.0.1`,
    ],
  });
});

after(async () => {
  if (outDir) fs.writeFileSync(path.join(outDir, 'metrics.json'), JSON.stringify(metrics, null, 2) + '\n');
  await browser?.close();
  server?.kill('SIGTERM');
  if (baseSite) {
    baseSite.server.kill('SIGTERM');
    fs.rmSync(baseSite.scratch, { recursive: true, force: true });
  }
  if (scratch) {
    const log = path.join(scratch, 'quippa.log');
    if (fs.existsSync(log)) fs.copyFileSync(log, path.join(outDir, 'quippa.log'));
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

// The comparison site, served by the same binary in a scratch directory of its own with this site's
// vendored files (the same library versions), or null when QUIPPA_BASE_SITE is not set.
let baseSiteTried = false;
async function startBaseSite() {
  if (baseSiteTried) return baseSite;
  baseSiteTried = true;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quippa-browser-base-'));
  if (process.env.QUIPPA_BASE_SITE) {
    const site = path.resolve(process.env.QUIPPA_BASE_SITE);
    for (const part of ['tmpl', 'static']) fs.cpSync(path.join(site, part), path.join(dir, part), { recursive: true });
  } else {
    const commit = process.env.QUIPPA_BASE_COMMIT || '7462f87';
    const archive = spawnSync('git', ['-C', sourceDir, 'archive', '--format=tar', commit, 'site/tmpl', 'site/static'],
                              { maxBuffer: 64 << 20 });
    const unpacked = archive.status === 0 &&
      spawnSync('tar', ['-x', '-C', dir, '--strip-components=1'], { input: archive.stdout }).status === 0;
    if (!unpacked) {
      console.log(`no earlier site to compare with: commit ${commit} is not in ${sourceDir}'s history`);
      fs.rmSync(dir, { recursive: true, force: true });
      return null;
    }
  }
  fs.cpSync(path.join(sourceDir, 'site/static/vendor'), path.join(dir, 'static/vendor'), { recursive: true, force: false });
  fs.mkdirSync(path.join(dir, 'pastes'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'quippa.cfg'), fs.readFileSync(path.join(sourceDir, 'site/quippa.cfg'), 'utf8') +
    `\nserver_name=127.0.0.1:${port}\nbind_addr=127.0.0.1\nbind_port=${port}\n`);
  const proc = pinnedSpawn(binary, ['-c', 'quippa.cfg'], { cwd: dir, stdio: 'ignore' });
  baseSite = { server: proc, base: `http://127.0.0.1:${port}`, scratch: dir };
  for (let end = Date.now() + 10000; ;) {
    const ok = await new Promise(r => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); r(true); }).once('error', () => r(false));
    });
    if (ok) break;
    if (Date.now() > end || proc.exitCode !== null) throw new Error('the comparison site\'s server did not start');
    await new Promise(r => setTimeout(r, 50));
  }
  return baseSite;
}

const pasteCount = () => fs.readdirSync(path.join(scratch, 'pastes')).length;

// Places a paste file in the server's directory directly, for pastes larger than the form takes.
function writePaste(id, title, lang, content, site = { scratch, base }) {
  fs.writeFileSync(path.join(site.scratch, 'pastes', id),
                   `# Title: ${title}\n# Date: 2026-12-20 12:00:00 +0000 UTC m=+1.000000000\n# Language: ${lang}\n${content}`);
  return `${site.base}/${id}`;
}

// The requests of a context that failed or were answered with an error status.
function watchFailures(context) {
  const failed = [];
  context.on('requestfailed', r => failed.push(`${r.url()}: ${r.failure()?.errorText}`));
  context.on('response', r => { if (r.status() >= 400) failed.push(`${r.url()}: ${r.status()}`); });
  return failed;
}

// axe-core's violations on the page as it stands, as "rule (impact): targets" texts.
async function axeViolations(page) {
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map(v => ({ impact: v.impact,
                                       text: `${v.id} (${v.impact}): ${v.nodes.map(n => n.target.join(' ')).join(', ')}` }));
}

// axe-core's violations on a page as it reads without scripts: the page's own scripts are kept from
// loading (their requests are refused) while axe itself runs.
async function axeWithoutScripts(url, options, colorScheme) {
  const context = await newContext({ ...options, colorScheme });
  await context.route(/\.js$/, r => r.abort());
  const page = await context.newPage();
  await page.goto(url);
  // The no-script style sheet, as the browser applies it with scripts off.
  const sheet = await page.evaluate(() => !!document.querySelector('noscript'));
  if (sheet) await page.addStyleTag({ url: '/static/noscript.css' });
  try {
    return await axeViolations(page);
  } finally {
    await context.close();
  }
}

// Fills the front page's form and submits it with a click.
async function fillForm(page, { title = '', lang = 'text', paste }) {
  await page.fill('input[name=title]', title);
  await page.selectOption('select[name=lang]', lang);
  await page.fill('textarea[name=paste]', paste);
}

test('the front page posts with fetch, lands on the paste, and a reload posts nothing', async () => {
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.goto(base + '/');

  const form = page.locator('form');
  assert.equal(await form.getAttribute('method'), 'post');
  assert.equal(await form.getAttribute('action'), '/');
  assert.equal(await form.getAttribute('enctype'), 'application/x-www-form-urlencoded');
  const langs = await page.locator('select[name=lang] option').evaluateAll(os => os.map(o => o.value));
  for (const l of ['text', 'python', 'c', 'javascript', 'bash']) assert.ok(langs.includes(l), `language ${l} offered`);
  assert.equal(await page.locator('h1').textContent(), 'New paste');
  assert.equal(await page.locator('textarea').evaluate(e => getComputedStyle(e).fontFamily),
               await page.locator('pre').first().evaluate(e => getComputedStyle(e).fontFamily));
  // The shell help names this site, not the bundled server name.
  assert.match(await page.locator('.shell pre').first().textContent(), new RegExp(`${base.replace(/\./g, '\\.')}/$`, 'm'));
  assert.equal(await page.locator('input[name=show]').isVisible(), false);

  await fillForm(page, { title: 'Fibonacci', lang: 'python', paste: PY });
  const before = pasteCount();
  const [request] = await Promise.all([
    page.waitForRequest(r => r.method() === 'POST'),
    page.waitForURL(ID_LINK),
    page.click('button[type=submit]'),
  ]);
  assert.deepEqual([...new URLSearchParams(request.postData()).keys()], ['title', 'lang', 'paste']);
  await page.waitForSelector('pre.line-numbers[data-ready] .token.keyword');
  assert.equal(await page.locator('h1').textContent(), 'Fibonacci');
  assert.equal(await page.locator('.lang').textContent(), 'Python');  // the form's name for it
  assert.equal(await shownCode(page), PY);
  assert.equal(pasteCount(), before + 1);
  // Back on the front page, the form holds what was sent.
  await page.goBack();
  assert.equal(await page.locator('input[name=title]').inputValue(), 'Fibonacci');
  await page.goForward();
  const posts = [];
  page.on('request', r => { if (r.method() === 'POST') posts.push(r.url()); });
  await page.reload();
  await page.waitForSelector('pre[data-ready]');
  assert.deepEqual(posts, []);
  assert.equal(pasteCount(), before + 1);

  // An answer that is not a link is shown in the form, and nothing is left half done.
  await page.goto(base + '/');
  await page.route(base + '/', r => r.request().method() === 'POST'
    ? r.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: 'open ./pastes/x: permission denied\n' })
    : r.continue());
  await fillForm(page, { paste: 'words' });
  await page.click('button[type=submit]');
  await page.waitForSelector('#problem:not([hidden])');
  assert.match(await page.locator('#problem').textContent(), /permission denied/);
  assert.equal(new URL(page.url()).pathname, '/');
  await page.route(base + '/', r => r.request().method() === 'POST'
    ? r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: '<!DOCTYPE html><title>front</title>' })
    : r.continue());
  await page.click('button[type=submit]');
  await page.waitForSelector('#problem:has-text("did not accept")');
  assert.equal(await page.locator('button[type=submit]').isEnabled(), true);
  await context.close();
});

test('the counter counts the UTF-8 bytes sent, and over the limit the text is cut only when agreed', async () => {
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.goto(base + '/');
  assert.equal(await page.locator('form').getAttribute('data-max-size'), '4096');
  await page.fill('textarea', 'héllo\r\nwörld\n');  // line ends are sent as LF
  assert.equal(await page.locator('#count').textContent(), '14 / 4096 bytes');

  // [text typed, text stored after the agreed cut]: the cut never splits a character.
  const cases = [
    ['a'.repeat(4093) + '€' + 'bc', 'a'.repeat(4093) + '€'],  // ends exactly at the limit: kept whole
    ['a'.repeat(4094) + '€', 'a'.repeat(4094)],               // straddles the limit: left out whole
  ];
  for (const [typed, kept] of cases) {
    await page.goto(base + '/');
    await page.fill('textarea', typed);
    const bytes = Buffer.byteLength(typed);
    assert.match(await page.locator('#count').textContent(), new RegExp(`^${bytes} / 4096 bytes`));
    assert.equal(await page.locator('#count').getAttribute('class'), 'count over');
    const posts = [];
    page.on('request', r => { if (r.method() === 'POST') posts.push(r); });
    await page.click('button[type=submit]');
    await page.waitForSelector('#cut:not([hidden])');
    if (typed === cases[0][0]) await page.screenshot({ path: path.join(outDir, 'front-over-limit.png') });
    assert.deepEqual(posts, [], 'nothing is sent before the user agrees');
    assert.equal(await page.locator('textarea').inputValue(), typed);
    await Promise.all([page.waitForURL(ID_LINK), page.click('#cut')]);
    const stored = await (await fetch(page.url() + '/text')).text();
    assert.ok(stored === kept, `kept ${Buffer.byteLength(stored)} bytes ending in ${JSON.stringify(stored.slice(-3))}`);
  }
  await context.close();
});

test('the text area edits like a code editor: Tab, Shift+Tab, Esc then Tab, Ctrl+Enter, files', async () => {
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.goto(base + '/');
  const area = page.locator('textarea');
  await area.focus();
  await page.keyboard.type('if x:');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  await page.keyboard.type('y()');
  assert.equal(await area.inputValue(), 'if x:\n\ty()');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await area.inputValue(), 'if x:\ny()');
  // Both lines selected: Tab indents each, Shift+Tab takes the tab off each again.
  await area.evaluate(e => e.setSelectionRange(0, e.value.length));
  await page.keyboard.press('Tab');
  assert.equal(await area.inputValue(), '\tif x:\n\ty()');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await area.inputValue(), 'if x:\ny()');
  // Esc, then Tab leaves the field with the text unchanged.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  assert.equal(await area.evaluate(e => document.activeElement === e), false);
  assert.equal(await area.inputValue(), 'if x:\ny()');

  // A dropped file fills the text, the title and the language.
  const rust = 'fn main() {\n\tprintln!("hi");\n}\n';
  const drop = await page.evaluateHandle(text => {
    const dt = new DataTransfer();
    dt.items.add(new File([text], 'hello.rs', { type: 'text/plain' }));
    return dt;
  }, rust);
  await area.dispatchEvent('drop', { dataTransfer: drop });
  await page.waitForFunction(() => document.querySelector('input[name=title]').value === 'hello.rs');
  assert.equal(await area.inputValue(), rust);
  assert.equal(await page.locator('select').inputValue(), 'rust');

  // A chosen file does the same; an extension off the list guesses nothing, and the language, only
  // guessed so far, goes back to the default.
  await page.setInputFiles('#file', { name: 'notes.weird', mimeType: 'text/plain', buffer: Buffer.from('just notes\n') });
  await page.waitForFunction(() => document.querySelector('input[name=title]').value === 'notes.weird');
  assert.equal(await page.locator('select').inputValue(), 'text');

  // A file that is not text is refused whole: [name, bytes, refused].
  const eight = 8192;
  const files = [
    ['nul.bin', Buffer.from('text\0more'), true],
    ['latin1.txt', Buffer.from('caf\xe9 cr\xe8me\n', 'latin1'), true],
    ['late-nul.txt', Buffer.concat([Buffer.from('a'.repeat(eight)), Buffer.from([0])]), false],  // past the first 8 KiB
    ['cut.txt', Buffer.from('a'.repeat(eight - 1) + '€'), false],  // a character across the 8 KiB line
  ];
  for (const [name, buffer, refused] of files) {
    await page.fill('input[name=title]', 'kept');
    await area.fill('kept text');
    await page.setInputFiles('#file', { name, mimeType: 'application/octet-stream', buffer });
    if (refused) {
      await page.waitForSelector('#problem:not([hidden])');
      assert.match(await page.locator('#problem-text').textContent(), new RegExp(`“${name.replace('.', '\\.')}” is not a text file`));
      assert.equal(await area.inputValue(), 'kept text');
      assert.equal(await page.locator('input[name=title]').inputValue(), 'kept');
      if (name === 'nul.bin') await page.screenshot({ path: path.join(outDir, 'front-not-text.png') });
    } else {
      await page.waitForFunction(n => document.querySelector('input[name=title]').value === n, name);
      assert.equal(await area.evaluate(e => e.value.length), buffer.toString('utf8').length);
      assert.equal(await page.locator('#problem').isVisible(), false);
    }
  }
  await page.setInputFiles('#file', { name: 'tool.py', mimeType: 'text/x-python', buffer: Buffer.from(PY) });
  await page.waitForFunction(() => document.querySelector('input[name=title]').value === 'tool.py');
  assert.equal(await page.locator('select').inputValue(), 'python');

  // Ctrl+Enter submits; only the three fields are sent, never the file.
  await area.focus();
  const [request] = await Promise.all([
    page.waitForRequest(r => r.method() === 'POST'),
    page.waitForURL(ID_LINK),
    page.keyboard.press('Control+Enter'),
  ]);
  assert.equal(request.postData(), new URLSearchParams({ title: 'tool.py', lang: 'python', paste: PY }).toString());
  await page.waitForSelector('pre[data-ready] .token.keyword');
  assert.equal(await shownCode(page), PY);
  await context.close();
});

test('the language is guessed until the user picks one, the pick is remembered, and a title\'s colon is shown', async () => {
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.goto(base + '/');
  const select = page.locator('select[name=lang]');
  const guessed = page.locator('#guessed');
  const area = page.locator('textarea');
  const settled = async (lang, isGuess) => {
    await page.waitForFunction(([l, g]) => document.querySelector('select[name=lang]').value === l &&
                               document.getElementById('guessed').hidden === !g, [lang, isGuess]);
  };
  assert.equal(await select.inputValue(), 'text');
  assert.equal(await guessed.isVisible(), false);
  // Typed, pasted or loaded: the guess follows the text while the user has chosen nothing.
  await area.focus();
  await page.keyboard.type('#!/bin/sh\necho "hello"\n');
  await settled('bash', true);
  await page.screenshot({ path: path.join(outDir, 'front-guessed.png') });
  const found = await axeViolations(page);
  assert.deepEqual(found.filter(v => v.impact === 'serious' || v.impact === 'critical').map(v => v.text), [], 'guessed');
  await area.fill('Dear all, the build is green again.\n');
  await settled('text', false);
  await area.fill('#!/usr/bin/env python3\nprint("hi")\n');
  await settled('python', true);
  // A language chosen by hand is never overridden, and becomes the next default.
  await select.selectOption('ruby');
  await settled('ruby', false);
  await area.fill('#!/bin/bash\nls\n');
  await page.waitForTimeout(400);
  assert.equal(await select.inputValue(), 'ruby');
  assert.equal(await page.evaluate(() => localStorage.getItem('quippa.lang')), 'ruby');
  await page.goto(base + '/');
  assert.equal(await select.inputValue(), 'ruby');
  // The remembered default is no choice made in this form: a guess may still take its place, and
  // "guessed" confirms it as the user's.
  await area.fill('#!/usr/bin/env node\nconsole.log(1)\n');
  await settled('javascript', true);
  await guessed.click();
  await settled('javascript', false);
  assert.equal(await page.evaluate(() => localStorage.getItem('quippa.lang')), 'javascript');
  // A dropped file's name counts too, and the guessed language is the one sent.
  await page.evaluate(() => localStorage.removeItem('quippa.lang'));
  await page.goto(base + '/');
  await page.setInputFiles('#file', { name: 'notes.md', mimeType: 'text/markdown', buffer: Buffer.from('# Notes\n\nsome words\n') });
  await settled('markdown', true);
  await page.goto(base + '/');
  await area.fill('#!/usr/bin/perl\nprint "x";\n');
  await settled('perl', true);
  const [request] = await Promise.all([page.waitForRequest(r => r.method() === 'POST'), page.waitForURL(ID_LINK),
                                       page.click('button[type=submit]')]);
  assert.equal(new URLSearchParams(request.postData()).get('lang'), 'perl');
  await page.waitForSelector('pre[data-ready]');
  assert.equal(await page.locator('.lang').textContent(), 'Perl');

  // The title as the paste page will show it: [typed, note or null, shown there].
  const titles = [
    ['Re: build failure on main', '“Re”', 'Re'],
    ['  spaced : x', '“spaced”', 'spaced'],
    [' : nothing before', 'Untitled', 'Untitled'],
    ['\ttabbed\t: x', '“\ttabbed\t”', null],
    ['no colon here', null, 'no colon here'],
  ];
  const note = page.locator('#title-note');
  for (const [typed, shown, onPage] of titles) {
    await page.goto(base + '/');
    await page.fill('input[name=title]', typed);
    if (shown === null) {
      assert.equal(await note.isVisible(), false, typed);
    } else {
      assert.ok((await note.textContent()).includes(shown), `${typed}: ${await note.textContent()}`);
    }
    if (typed === titles[0][0]) {
      await page.screenshot({ path: path.join(outDir, 'front-colon-note.png') });
      const found = await axeViolations(page);
      assert.deepEqual(found.filter(v => v.impact === 'serious' || v.impact === 'critical').map(v => v.text), [], 'note');
    }
    if (onPage === null) continue;
    await area.fill('words\n');
    await Promise.all([page.waitForURL(ID_LINK), page.click('button[type=submit]')]);
    await page.waitForSelector('pre[data-ready]');
    assert.equal(await page.locator('h1').textContent(), onPage);
    if (typed === titles[0][0]) {
      // Back: the title and its note are still there.
      await page.goBack();
      assert.equal(await page.locator('input[name=title]').inputValue(), typed);
      await page.waitForSelector('#title-note:not([hidden])');
    }
  }
  await context.close();
});

test('"New from this" opens the front page filled with the paste, and nothing travels in the address', async () => {
  const link = await postPaste({ title: 'Fibonacci', lang: 'py', paste: PY });
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  const urls = [];
  page.on('request', r => urls.push(r.url()));
  for (const how of ['click', 'key']) {
    await page.goto(link + '#L2');
    await page.waitForSelector('pre[data-ready]');
    await Promise.all([page.waitForURL(base + '/'), how === 'click' ? page.click('#new-from') : page.keyboard.press('n')]);
    assert.equal(await page.locator('textarea').inputValue(), PY);
    assert.equal(await page.locator('input[name=title]').inputValue(), 'Fibonacci');
    assert.equal(await page.locator('select[name=lang]').inputValue(), 'python');
    assert.equal(await page.locator('#guessed').isVisible(), false);
    assert.equal(await page.locator('#count').textContent(), `${Buffer.byteLength(PY)} / 4096 bytes`);
    if (how === 'click') await page.screenshot({ path: path.join(outDir, 'front-new-from-this.png') });
    // Used once: a reload gives an empty form.
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quippa.from')), null);
  }
  assert.ok(urls.every(u => !u.includes('Fibonacci') && !u.includes('fib(')), urls.join('\n'));
  // The new paste is a new one; the old one stays.
  await page.fill('input[name=title]', 'Fibonacci, fixed');
  await Promise.all([page.waitForURL(ID_LINK), page.click('button[type=submit]')]);
  assert.notEqual(page.url(), link);
  assert.equal(await (await fetch(link + '/text')).text(), PY);
  await context.close();
});

test('the QR code holds the address with its marked lines, drawn in the page; shortcuts and their help', async () => {
  const link = await postPaste({ title: 'Fibonacci', lang: 'python', paste: PY });
  for (const [screen, options] of Object.entries({
    desktop: { viewport: { width: 1100, height: 800 } },
    phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  })) {
    for (const colorScheme of ['light', 'dark']) {
      const context = await newContext({ ...options, colorScheme });
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
      const page = await context.newPage();
      const elsewhere = [];
      page.on('request', r => { if (!r.url().startsWith(base)) elsewhere.push(r.url()); });
      await page.goto(link + '#L3-L7');
      await page.waitForSelector('pre[data-ready] .token.keyword');
      await (colorScheme === 'light' ? page.click('#qr') : page.keyboard.press('q'));
      await page.waitForSelector('#qr-box[open] svg.qr-code');
      assert.equal(await page.locator('#qr-address').textContent(), link + '#L3-L7');
      // The drawn code, rendered to pixels and read back.
      await page.addScriptTag({ path: jsqrPath });
      const decoded = await page.evaluate(async () => {
        const svg = document.querySelector('#qr-code svg');
        const image = new Image();
        image.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(svg));
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 400;
        const g = canvas.getContext('2d');
        g.drawImage(image, 0, 0, 400, 400);
        const pixels = g.getImageData(0, 0, 400, 400);
        return window.jsQR(pixels.data, 400, 400)?.data ?? null;
      });
      assert.equal(decoded, link + '#L3-L7');
      const found = await axeViolations(page);
      assert.deepEqual(found.filter(v => v.impact === 'serious' || v.impact === 'critical').map(v => v.text), [], `QR ${screen} ${colorScheme}`);
      await page.screenshot({ path: path.join(outDir, `paste-qr-${screen}-${colorScheme}.png`) });
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#qr-box').isVisible(), false);

      // "?" shows the help; no shortcut fires with a modifier or while a field has the focus.
      await page.keyboard.press('?');
      await page.waitForSelector('#help[open]');
      const inHelp = await axeViolations(page);
      assert.deepEqual(inHelp.filter(v => v.impact === 'serious' || v.impact === 'critical').map(v => v.text), [], `help ${screen} ${colorScheme}`);
      await page.screenshot({ path: path.join(outDir, `paste-help-${screen}-${colorScheme}.png`) });
      await page.keyboard.press('Escape');
      const wrapped = () => page.locator('#wrap').isChecked();
      const was = await wrapped();
      for (const key of ['Alt+w', 'Control+w', 'Meta+w', 'Shift+W']) {
        await page.keyboard.press(key);
        assert.equal(await wrapped(), was, key);
      }
      await page.evaluate(() => { const f = document.createElement('input'); f.id = 'field'; document.body.append(f); f.focus(); });
      await page.keyboard.press('w');
      assert.equal(await wrapped(), was, 'w in a field');
      assert.equal(await page.locator('#field').inputValue(), 'w');
      await page.evaluate(() => { document.getElementById('field').remove(); document.activeElement.blur(); });
      await page.keyboard.press('w');
      assert.equal(await wrapped(), !was);
      await page.keyboard.press('c');
      await page.waitForSelector('#status:has-text("Copied")');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PY);
      await page.keyboard.press('l');
      await page.waitForSelector('#status:has-text("Link copied")');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link + '#L3-L7');
      if (screen === 'desktop' && colorScheme === 'light') {
        const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('d')]);
        assert.equal(download.suggestedFilename(), `${new URL(link).pathname.slice(1)}.py`);
        await Promise.all([page.waitForURL(link + '/text'), page.keyboard.press('t')]);
      }
      assert.deepEqual(elsewhere, []);
      await context.close();
    }
  }
});

test('touch targets: line links at least 24 px square, buttons 44 px tall on phones and 24 px elsewhere', async () => {
  const link = await postPaste({ title: 'Sizes', lang: 'python', paste: PY });
  for (const [width, buttonMin] of [[320, 44], [390, 44], [480, 44], [800, 24], [1100, 24]]) {
    const context = await newContext({ viewport: { width, height: 800 } });
    const page = await context.newPage();
    for (const url of [base + '/', link]) {
      await page.goto(url);
      if (url === link) await page.waitForSelector('pre[data-ready]');
      if (url !== link) {
        await page.fill('textarea', '#!/bin/sh\n');  // the "guessed" mark is a button too
        await page.waitForSelector('#guessed:not([hidden])');
      }
      const small = await page.evaluate(min => [...document.querySelectorAll('button, .button, select, input[type=text]')]
        .filter(e => e.offsetParent !== null && e.getBoundingClientRect().height < min)
        .map(e => `${e.id || e.className || e.tagName}: ${e.getBoundingClientRect().height}`), buttonMin);
      assert.deepEqual(small, [], `${width} px ${url}`);
      if (url !== link) continue;
      const links = await page.evaluate(() => [...document.querySelectorAll('.line-numbers-rows > a')]
        .map(a => a.getBoundingClientRect()).map(r => [r.width, r.height]));
      assert.ok(links.every(([w, h]) => w >= 24 && h >= 24), `${width} px: ${JSON.stringify(links)}`);
    }
    await context.close();
  }
});

test('the paste page\'s list of grammars covers every language offered, with files the site installs', () => {
  const site = path.join(sourceDir, 'site');
  const script = fs.readFileSync(path.join(site, 'static/paste.js'), 'utf8');
  const table = name => Function(`return ${new RegExp(`var ${name} = (\\{[^}]*\\})`).exec(script)[1]}`)();
  const grammars = table('GRAMMARS'), aliases = table('ALIASES');
  const offered = [...fs.readFileSync(path.join(site, 'tmpl/index.html'), 'utf8').matchAll(/<option value="([^"]+)"/g)].map(m => m[1]);
  for (const lang of offered.filter(l => l !== 'text')) assert.ok(Object.hasOwn(grammars, lang), `${lang} has grammar files`);
  for (const target of Object.values(aliases)) assert.ok(Object.hasOwn(grammars, target), target);
  // The pill names a language as the form's list does.
  const labels = Object.fromEntries([...fs.readFileSync(path.join(site, 'tmpl/index.html'), 'utf8')
    .matchAll(/<option value="([^"]+)"[^>]*>([^<]+)</g)].map(m => [m[1], m[2].replace(/&amp;/g, '&')]));
  assert.deepEqual(table('NAMES'), labels);
  for (const file of new Set(Object.values(grammars).flat())) {
    assert.ok(fs.existsSync(path.join(site, `static/vendor/components/prism-${file}.min.js`)), `${file} installed`);
  }
});

test('a paste page highlights with line numbers, links lines and ranges, wraps, copies and links the other views', async () => {
  // The short name "py" loads the python grammar.
  const link = await postPaste({ title: 'Fibonacci', lang: 'py', paste: PY });
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const page = await context.newPage();
  const failed = watchFailures(context);
  await page.goto(link);
  await page.waitForSelector('pre.line-numbers[data-ready] .token.keyword');

  assert.equal(await page.locator('pre > code').getAttribute('class'), 'language-py');
  assert.ok(await page.locator('.token.function').count() > 0, 'function names highlighted');
  const lines = PY.replace(/\n$/, '').split('\n').length;
  assert.equal(await page.locator('.line-numbers-rows > a').count(), lines);
  assert.equal(await shownCode(page), PY);
  assert.match(await page.locator('.date').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+$/);

  // Line numbers are links named "line N", one Tab stop after the link that skips them; the arrows,
  // Page and Home/End keys move between them, Enter or Space marks, Shift extends.
  const line3 = page.getByRole('link', { name: 'line 3', exact: true });
  assert.equal(await line3.getAttribute('href'), '#L3');
  // The page's own address: replaceState reaches page.url() only with a later event, so a check
  // right after a key could read the address from before it.
  const hash = () => page.evaluate(() => location.hash);
  const focused = () => page.evaluate(() => document.activeElement.getAttribute('aria-label') || document.activeElement.textContent);
  await page.locator('#keys').focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Skip to the end of the text');
  assert.equal(await page.locator('.skip').isVisible(), true);
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'line 1');
  assert.equal(await page.locator('.line-numbers-rows > a[tabindex="0"]').count(), 1);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('.line-numbers-rows')), false, 'one Tab leaves the lines');
  await page.locator('.line-numbers-rows > a[tabindex="0"]').focus();
  for (const [key, line] of [['ArrowDown', 2], ['ArrowDown', 3], ['End', 7], ['ArrowDown', 7], ['Home', 1],
                             ['ArrowUp', 1], ['PageDown', 7], ['PageUp', 1], ['ArrowDown', 2], ['ArrowDown', 3]]) {
    await page.keyboard.press(key);
    assert.equal(await focused(), `line ${line}`, key);
  }
  await page.keyboard.press('Enter');
  assert.equal(await hash(), '#L3');
  assert.equal(await page.locator('.line-mark').count(), 1);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Shift+Space');
  assert.equal(await hash(), '#L3-L5');
  assert.equal(context.pages().length, 1);
  await page.keyboard.press('Space');
  assert.equal(await hash(), '#L5');
  // The skip link lands past the code and leaves the marked lines as they are.
  await page.locator('.skip').focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'text-end');
  assert.equal(await hash(), '#L5');
  await page.goto(link + '#L3');
  await page.waitForSelector('pre[data-ready] .line-numbers-rows > a.marked');
  // Shift-click extends the mark from the line marked last.
  await page.locator('.line-numbers-rows > a').nth(5).click({ modifiers: ['Shift'] });
  assert.equal(await hash(), '#L3-L6');
  assert.equal(context.pages().length, 1, 'shift-click opens no window');
  assert.equal(await page.locator('.line-numbers-rows > a.marked').count(), 4);
  await page.locator('.line-numbers-rows > a').nth(1).click({ modifiers: ['Shift'] });
  assert.equal(await hash(), '#L2-L3');
  await page.goto(link + '#L4');
  await page.waitForSelector('pre[data-ready] .line-numbers-rows > a.marked');
  assert.equal(await page.locator('.line-numbers-rows > a').nth(3).getAttribute('class'), 'marked');
  // A range in the address marks its lines: the mark spans them exactly.
  await page.goto(link + '#L3-L7');
  await page.waitForSelector('pre[data-ready] .line-numbers-rows > a.marked');
  assert.deepEqual(await page.locator('.line-numbers-rows > a.marked').evaluateAll(as => as.map(a => a.getAttribute('href'))),
                   ['#L3', '#L4', '#L5', '#L6', '#L7']);
  const [markBox, rowBox] = await Promise.all([page.locator('.line-mark').boundingBox(),
                                               page.locator('.line-numbers-rows > a').nth(2).boundingBox()]);
  assert.ok(Math.abs(markBox.y - rowBox.y) < 1 && Math.abs(markBox.height - 5 * rowBox.height) < 1, JSON.stringify([markBox, rowBox]));

  // Wrapping: the long line then takes several rows, and its line number grows with it.
  const rowHeight = () => page.locator('.line-numbers-rows > a').nth(6).evaluate(e => e.getBoundingClientRect().height);
  await page.setViewportSize({ width: 700, height: 800 });
  const unwrapped = await rowHeight();
  await page.click('label[for=wrap]');
  assert.equal(await page.locator('pre').evaluate(e => getComputedStyle(e).whiteSpace), 'pre-wrap');
  assert.ok(await rowHeight() > 1.5 * unwrapped, 'the wrapped line\'s number spans its rows');
  await page.click('label[for=wrap]');
  assert.equal(await rowHeight(), unwrapped);

  await page.click('#copy');
  await page.waitForSelector('#status:has-text("Copied")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PY);
  await page.click('#copy-link');
  await page.waitForSelector('#status:has-text("Link copied")');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link + '#L3-L7');

  // The other views, linked from the page's own address.
  const id = new URL(link).pathname;
  assert.equal(await page.locator('#text').getAttribute('href'), id + '/text');
  assert.equal(await page.locator('#download').getAttribute('href'), id + '/text?download');
  assert.equal(await page.locator('#raw').getAttribute('href'), id + '/raw');
  await Promise.all([page.waitForURL(link + '/raw'), page.click('#raw')]);
  assert.equal(await page.locator('pre > code').getAttribute('class'), 'language-text line-numbers');
  assert.equal(await page.locator('link, script').count(), 0);
  assert.equal(await shownCode(page), PY);

  // The page's static assets, counted as sent, before any compression.
  const fresh = await newContext();
  const seen = [];
  fresh.on('response', r => { if (new URL(r.url()).pathname.startsWith('/static/')) seen.push(r); });
  const timed = await fresh.newPage();
  await timed.goto(link);
  await timed.waitForSelector('pre[data-ready] .token.keyword');
  // The worker's files have no body in the browser's records: they are fetched again here.
  const assets = await Promise.all(seen.map(async r => [new URL(r.url()).pathname,
                                                        (await (await fetch(r.url())).arrayBuffer()).byteLength]));
  await fresh.close();
  const bytes = assets.reduce((sum, [, n]) => sum + n, 0);
  metrics.staticAssets = Object.fromEntries(assets);
  metrics.staticBytes = bytes;
  assert.ok(bytes < 60 * 1024, `the paste page's static assets stay under 60 KiB (${bytes} bytes)`);

  // The dark theme follows the reader's preference.
  const dark = await newContext({ viewport: { width: 1100, height: 800 }, colorScheme: 'dark' });
  const darkPage = await dark.newPage();
  await darkPage.goto(link + '#L2');
  await darkPage.waitForSelector('pre[data-ready] .token.keyword');
  await page.goto(link);
  const bg = await darkPage.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.notEqual(bg, await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor));
  await dark.close();
  assert.deepEqual(failed, []);
  await context.close();
});

test('copying the text and the link works on a plain-http origin too', async () => {
  const link = await postPaste({ title: 'Plain', lang: 'text', paste: 'copied over plain http\n' });
  const plainLink = link.replace(base, plainBase);
  const context = await newContext();
  await context.grantPermissions(['clipboard-read'], { origin: base });
  const page = await context.newPage();
  await page.goto(plainLink);
  await page.waitForSelector('pre[data-ready]');
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  // The clipboard is the browser's: read it back on the secure origin.
  const reader = await context.newPage();
  await reader.goto(base + '/');
  for (const [button, said, copied] of [['#copy', 'Copied', 'copied over plain http\n'], ['#copy-link', 'Link copied', plainLink]]) {
    await page.bringToFront();
    await page.click(button);
    await page.waitForSelector(`#status:text-is("${said}")`);
    await reader.bringToFront();
    assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), copied);
  }
  await context.close();
});

test('the text view and the download hold the bytes as sent, with their headers', async () => {
  const sent = 'first\r\n\ttabbed <b>&amp;</b> "q"\nno final line end, ünïcode';
  const link = await postPaste({ title: 'Bytes', lang: 'python', paste: sent });
  const id = new URL(link).pathname.slice(1);
  const context = await newContext();
  const page = await context.newPage();
  await page.goto(link);
  await page.waitForSelector('pre[data-ready]');
  const [reply] = await Promise.all([page.waitForResponse(r => r.url().endsWith('/text')), page.click('#text')]);
  assert.equal(reply.status(), 200);
  assert.equal(reply.headers()['content-type'], 'text/plain; charset=utf-8');
  assert.equal(reply.headers()['x-content-type-options'], 'nosniff');
  assert.equal(reply.headers()['content-disposition'], 'inline');
  assert.ok((await reply.body()).equals(Buffer.from(sent)));

  await page.goto(link);
  await page.waitForSelector('pre[data-ready]');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  assert.equal(download.suggestedFilename(), `${id}.py`);
  assert.ok(fs.readFileSync(await download.path()).equals(Buffer.from(sent)));
  await context.close();
});

test('an unknown language or plain text loads no grammar and fails no request; an empty paste says so', async () => {
  const context = await newContext();
  const failed = watchFailures(context);
  const page = await context.newPage();
  const grammars = [];
  context.on('request', r => { if (/\/components\//.test(r.url())) grammars.push(r.url()); });
  for (const lang of ['klingon', 'text', '__proto__', 'constructor']) {
    await page.goto(await postPaste({ title: lang, lang, paste: 'qapla\'\n' }));
    await page.waitForSelector('pre[data-ready]');
    await page.waitForLoadState('networkidle');
    assert.equal(await shownCode(page), 'qapla\'\n');
  }
  assert.deepEqual(grammars, []);

  await page.goto(await postPaste({ title: '', lang: '', paste: '' }));
  await page.waitForSelector('pre[data-ready]');
  assert.equal(await page.locator('h1').textContent(), 'Untitled');
  assert.equal(await page.title(), 'Untitled · Quippa');
  assert.equal(await page.locator('pre').evaluate(e => getComputedStyle(e.firstElementChild, '::before').content), '"(empty)"');
  assert.equal(await page.locator('.line-numbers-rows > a').count(), 0);
  assert.deepEqual(failed, []);
  await context.close();
});

test('axe-core finds no violation on the front and paste pages, and nothing serious in any state or on odd pastes', async () => {
  const plain = await postPaste({ title: 'Fibonacci', lang: 'python', paste: PY });
  const empty = await postPaste({ title: '', lang: '', paste: '' });
  const markup = await postPaste({ title: '<h1>x</h1>"\'&', lang: '<b>py</b>', paste: '<img src=x alt="">\n</pre>&amp;\n' });
  // The states a page can be in, each set up on the loaded page.
  const states = {
    front: async () => {},
    'front, language guessed': async page => {
      await page.fill('textarea', '#!/bin/sh\necho hi\n');
      await page.waitForSelector('#guessed:not([hidden])');
    },
    'front, colon note': async page => {
      await page.fill('input[name=title]', 'Re: build failure');
      await page.waitForSelector('#title-note:not([hidden])');
    },
    'front, over the limit': async page => {
      await page.fill('textarea', 'x'.repeat(5000));
      await page.click('button[type=submit]');
      await page.waitForSelector('#cut:not([hidden])');
    },
    paste: async () => {},
    'paste, help open': async page => { await page.keyboard.press('?'); await page.waitForSelector('#help[open]'); },
    'paste, QR open': async page => { await page.click('#qr'); await page.waitForSelector('#qr-box[open] svg'); },
    'paste, line numbers focused': async page => { await page.locator('.line-numbers-rows > a[tabindex="0"]').focus(); },
  };
  for (const [screen, options] of Object.entries({
    desktop: { viewport: { width: 1100, height: 800 } },
    phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  })) {
    for (const colorScheme of ['light', 'dark']) {
      for (const javaScriptEnabled of [true, false]) {
        const context = await newContext({ ...options, colorScheme, javaScriptEnabled });
        const page = await context.newPage();
        for (const [state, setUp] of Object.entries(states)) {
          if (state === 'front' || state === 'paste' || javaScriptEnabled) {
            await page.goto('about:blank');
            await page.goto(state.startsWith('front') ? base + '/' : plain + '#L2-L3');
            if (state.startsWith('paste') && javaScriptEnabled) await page.waitForSelector('pre[data-ready]');
            if (javaScriptEnabled) await setUp(page);
            // axe runs as an added script, which needs scripts on: it is added for its run alone.
            const found = javaScriptEnabled ? await axeViolations(page) : await axeWithoutScripts(page.url(), options, colorScheme);
            const counted = found.filter(v => v.impact === 'serious' || v.impact === 'critical');
            assert.deepEqual(counted.map(v => v.text), [], `${screen} ${colorScheme} ${javaScriptEnabled ? '' : 'no scripts '}${state}`);
          }
        }
        await context.close();
      }
    }
  }
  for (const colorScheme of ['light', 'dark']) {
    const context = await newContext({ viewport: { width: 1100, height: 800 }, colorScheme });
    const page = await context.newPage();
    for (const [url, strict] of [[base + '/', true], [plain + '#L2-L3', true], [empty, false], [markup, false]]) {
      await page.goto(url);
      if (url !== base + '/') await page.waitForSelector('pre[data-ready]');
      if (url === plain + '#L2-L3') {
        // The line numbers' contrast: drawn by the style sheet, so axe does not see them.
        const ratio = await page.evaluate(() => {
          const rgb = c => c.match(/[\d.]+/g).slice(0, 3).map(Number);
          const lum = c => rgb(c).map(v => v / 255).map(v => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
            .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
          const [a, b] = [getComputedStyle(document.querySelector('.line-numbers-rows > a:not(.marked)')).color,
                          getComputedStyle(document.querySelector('.code pre')).backgroundColor].map(lum);
          return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        });
        assert.ok(ratio >= 4.5, `${colorScheme} line numbers: contrast ${ratio.toFixed(2)}`);
      }
      const found = await axeViolations(page);
      const counted = strict ? found : found.filter(v => v.impact === 'serious' || v.impact === 'critical');
      assert.deepEqual(counted.map(v => v.text), [], `${colorScheme} ${url}`);
    }
    await context.close();
  }
});

test('a 2,000-line paste paints first as fast as without scripts, and a phone highlights the lines on screen first', async () => {
  const block = [
    'class Account:',
    '    """A bank account, kept in cents."""',
    '    def __init__(self, owner, balance=0):',
    '        self.owner = owner',
    '        self.balance = int(balance)  # cents',
    '',
    '    def deposit(self, amount: int) -> None:',
    '        if amount <= 0:',
    '            raise ValueError(f"bad amount {amount!r}")',
    '        self.balance += amount',
  ];
  const content = Array.from({ length: 200 }, (_, i) => block.map(l => l.replace('Account', `Account${i}`)).join('\n')).join('\n') + '\n';
  assert.equal(content.split('\n').length - 1, 2000);
  const link = writePaste('2000000000000000', 'Two thousand lines', 'python', content);

  // Each load in a fresh context: an empty cache.
  const load = async javaScriptEnabled => {
    const context = await newContext({ javaScriptEnabled, viewport: { width: 1100, height: 800 } });
    const page = await context.newPage();
    await page.goto(link, { waitUntil: 'load' });
    if (javaScriptEnabled) await page.waitForSelector('pre[data-ready] .token.keyword', { timeout: 20000 });
    // The performance timeline, polled from outside the page: observers and the page's own timers
    // would need its scripts.
    for (let end = Date.now() + 10000; Date.now() < end;) {
      if (await page.evaluate(() => performance.getEntriesByName('first-paint').length > 0)) break;
      await new Promise(r => setTimeout(r, 50));
    }
    const figures = await page.evaluate(() => ({
      paint: performance.getEntriesByName('first-paint')[0].startTime,
      highlighted: performance.getEntriesByName('quippa-highlighted')[0]?.startTime ?? null,
    }));
    if (javaScriptEnabled) assert.equal(await page.locator('.line-numbers-rows > a').count(), 2000);
    await context.close();
    return figures;
  };
  // The machine is shared: a round whose figures miss a gate is run again, up to three rounds, and
  // the gates hold when one round meets both. Every round is reported. Load times are gated only on
  // machines with room for the browser (see below); elsewhere one round is run.
  const gated = () => cpus >= 4 && os.loadavg()[0] <= cpus / 2;
  const median = xs => Math.round([...xs].sort((a, b) => a - b)[xs.length >> 1] * 10) / 10;
  const rounds = [];
  let round;
  do {
    const withJs = [], withoutJs = [];
    for (let i = 0; i < 5; i++) {
      withJs.push(await load(true));
      withoutJs.push(await load(false));
    }
    round = {
      firstPaintMedianMs: median(withJs.map(f => f.paint)),
      noScriptFirstPaintMedianMs: median(withoutJs.map(f => f.paint)),
      highlightedMedianMs: median(withJs.map(f => f.highlighted)),
      firstPaintMs: withJs.map(f => Math.round(f.paint)),
      noScriptFirstPaintMs: withoutJs.map(f => Math.round(f.paint)),
      highlightedMs: withJs.map(f => Math.round(f.highlighted)),
    };
    round.met = round.firstPaintMedianMs <= round.noScriptFirstPaintMedianMs + 50 && round.highlightedMedianMs < 1000;
    rounds.push(round);
    console.log(`2,000-line paste, round ${rounds.length}: first paint ${round.firstPaintMedianMs} ms (without ` +
                `scripts ${round.noScriptFirstPaintMedianMs} ms), highlighted at ${round.highlightedMedianMs} ms`);
  } while (!round.met && rounds.length < 3 && gated());
  metrics.bigPaste = { rounds };
  // A phone with a processor four times slower: when the lines on screen, then all lines, hold the
  // highlighter's tokens, read from the DOM (each line's first token as it was put in), for this site
  // and, given one, the comparison site, five loads each, taking turns.
  const other = await startBaseSite();
  const otherLink = other && writePaste('2000000000000000', 'Two thousand lines', 'python', content, other);
  const phoneLoad = async url => {
    const context = await newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    // Each line's first token, as it is put in: from the records of added nodes, whose lines are
    // counted from the start of the code to the first of them.
    await context.addInitScript(() => {
      const first = [];
      window.__quippaFirstToken = first;
      const skip = n => n.nodeType === 1 && n.closest('.line-numbers-rows, .line-mark, .line-sizer');
      const newlines = s => { let k = 0; for (let i = s.indexOf('\n'); i >= 0; i = s.indexOf('\n', i + 1)) k++; return k; };
      new MutationObserver(records => {
        const t = performance.now();
        const code = document.querySelector('.code pre > code');
        if (!code) return;
        for (const r of records) {
          if (!code.contains(r.target) || skip(r.target)) continue;
          const nodes = [...r.addedNodes].filter(n => n.isConnected && !skip(n));
          if (!nodes.some(n => n.nodeType === 1 && (n.matches('.token') || n.querySelector('.token')))) continue;
          const before = document.createRange();
          before.setStart(code, 0);
          before.setEndBefore(nodes[0]);
          let line = newlines(before.toString());
          for (const n of nodes) {
            if (n.nodeType === 3) { line += newlines(n.data); continue; }
            const walker = document.createTreeWalker(n, NodeFilter.SHOW_TEXT);
            for (let x; (x = walker.nextNode());) {
              const token = x.parentElement.closest('.token');
              const inToken = token && n.contains(token);
              x.data.split('\n').forEach((part, i) => {
                if (i) line++;
                if (inToken && part.length && first[line] === undefined) first[line] = t;
              });
            }
          }
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();
    await (await context.newCDPSession(page)).send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForSelector('pre[data-ready] .token.keyword', { timeout: 20000 });
    const f = await page.evaluate(() => {
      const first = window.__quippaFirstToken;
      const code = document.querySelector('.code pre > code');
      const rows = [...code.querySelectorAll('.line-numbers-rows > a')];
      const shown = code.cloneNode(true);
      shown.querySelectorAll('.line-numbers-rows, .line-mark, .line-sizer').forEach(e => e.remove());
      const blank = shown.textContent.split('\n').slice(0, rows.length).map(l => !l.trim());
      const onScreen = rows.map(r => r.getBoundingClientRect()).map(r => r.top < innerHeight && r.bottom > 0);
      const missing = blank.map((b, i) => (!b && first[i] === undefined ? i + 1 : 0)).filter(Boolean);
      const latest = keep => Math.max(...blank.map((b, i) => (!b && keep(i) ? first[i] : -Infinity)));
      return { paint: performance.getEntriesByName('first-paint')[0]?.startTime ?? null, missing,
               onScreenLines: onScreen.filter(Boolean).length,
               visible: latest(i => onScreen[i]), all: latest(() => true) };
    });
    await context.close();
    assert.deepEqual(f.missing.slice(0, 5), [], 'every line with text holds tokens');
    assert.ok(f.onScreenLines > 10, JSON.stringify(f));
    return f;
  };
  const spread = xs => ({ medianMs: median(xs), minMs: Math.round(Math.min(...xs)), maxMs: Math.round(Math.max(...xs)),
                          runsMs: xs.map(x => Math.round(x)) });
  const sum = runs => runs.length ? { firstPaint: spread(runs.map(f => f.paint)), onScreenHighlighted: spread(runs.map(f => f.visible)),
                                      allHighlighted: spread(runs.map(f => f.all)) } : null;
  // As above, a round that misses a gate is run again, up to three rounds; every round is reported.
  const phoneRounds = [];
  let m;
  do {
    const phone = { site: [], base: [] };
    for (let i = 0; i < 5; i++) {
      phone.site.push(await phoneLoad(link));
      if (other) phone.base.push(await phoneLoad(otherLink));
    }
    // A marked range far down: the lines around it, on screen once the page scrolls there, come first.
    const marked = [];
    for (let i = 0; i < 3; i++) marked.push(await phoneLoad(link + '#L1500-L1504'));
    m = { site: sum(phone.site), comparison: sum(phone.base), markedAtLine1500: sum(marked) };
    // The first paint no later than the comparison site's, give or take a frame.
    m.met = m.site.onScreenHighlighted.medianMs <= 1000 && m.site.allHighlighted.medianMs <= 2000 &&
            m.markedAtLine1500.onScreenHighlighted.medianMs <= 1000 &&
            (!m.comparison || m.site.firstPaint.medianMs <= m.comparison.firstPaint.medianMs + 17);
    phoneRounds.push(m);
    for (const [name, f] of Object.entries(m).filter(([, f]) => f && f.firstPaint)) {
      console.log(`2,000-line paste on a phone, CPU 4x slower, round ${phoneRounds.length}, ${name}: first paint ` +
                  `${f.firstPaint.medianMs} ms (${f.firstPaint.minMs}-${f.firstPaint.maxMs}), lines on screen highlighted at ` +
                  `${f.onScreenHighlighted.medianMs} ms (${f.onScreenHighlighted.minMs}-${f.onScreenHighlighted.maxMs}), ` +
                  `all at ${f.allHighlighted.medianMs} ms (${f.allHighlighted.minMs}-${f.allHighlighted.maxMs})`);
    }
  } while (!m.met && phoneRounds.length < 3 && gated());
  metrics.bigPastePhone = { rounds: phoneRounds, cpus, pinned };
  // Load times are gated on machines with room for the browser: on fewer than four processors, or
  // while other work keeps more than half of them busy, they are reported only.
  const busy = os.loadavg()[0];
  if (cpus < 4 || busy > cpus / 2) {
    console.log(`${cpus} processors, load ${busy.toFixed(1)}: load times reported, not gated`);
    return;
  }
  assert.ok(round.firstPaintMedianMs <= round.noScriptFirstPaintMedianMs + 50, JSON.stringify(rounds));
  assert.ok(round.highlightedMedianMs < 1000, JSON.stringify(rounds));
  assert.ok(m.met, JSON.stringify(phoneRounds));
});

test('long texts come in pieces that keep every character, tokens across a cut included', async () => {
  // [language, a text whose token spans the cuts between pieces (every 100 lines), a token class there]
  const filler = n => Array.from({ length: n }, (_, i) => `x${i} = ${i}`).join('\n');
  const cases = [
    ['python', filler(95) + '\ns = """\n' + 'inside the string\n'.repeat(20) + '"""\n' + filler(300) + '\n', 'string'],
    ['markdown', '# Notes\n\n' + 'Some *words* &amp; more.\n'.repeat(95) + '```python\n' + 'def f(): pass\n'.repeat(20) + '```\n' +
                 '<b>x</b> &lt;\n'.repeat(200), 'code'],
    ['php', '<?php\n' + '$a = 1; // one\n'.repeat(98) + '/* a comment\n' + 'more\n'.repeat(10) + '*/\n' + '$b = "<p>";\n'.repeat(150), 'comment'],
    ['markup', '<ul>\n' + '<li title="a &amp; b">x &copy; y</li>\n'.repeat(97) + '<!--\n' + 'gone\n'.repeat(10) + '-->\n' +
               '<p>&lt;tail&gt;</p>\n'.repeat(120), 'comment'],
  ];
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  for (const [lang, content, cls] of cases) {
    const link = writePaste(`${lang.length.toString(16).padStart(2, '0')}${'c'.repeat(14)}`, lang, lang, content);
    for (const hash of ['', '#L300']) {
      await page.goto(link + hash);
      await page.waitForSelector('pre[data-ready] .token');
      assert.equal(await shownCode(page), content, `${lang}${hash}`);
      assert.ok(await page.locator(`pre > code > .piece .token.${cls}`).count() > 0, `${lang}: ${cls}`);
    }
    assert.ok(await page.locator('pre > code > .piece').count() > 2, `${lang} in pieces`);
  }
  await context.close();
});

test('the bytes the browser downloads for the front page and a paste page, cold and warm', async () => {
  const sites = [['site', { scratch, base }]];
  const other = await startBaseSite();
  if (other) sites.push(['comparison', other]);
  // The bytes the server sends, counted on the way by a loopback proxy: every request, the worker's
  // included, headers and bodies as they go over the wire.
  const proxies = [];
  const proxy = async target => {
    let bytes = 0;
    const sockets = new Set();
    const listener = net.createServer(client => {
      const upstream = net.connect(new URL(target).port, '127.0.0.1');
      sockets.add(client).add(upstream);
      client.pipe(upstream);
      upstream.on('data', d => { bytes += d.length; client.write(d); });
      upstream.on('end', () => client.end());
      const drop = () => { client.destroy(); upstream.destroy(); };
      client.on('error', drop).on('close', drop);
      upstream.on('error', drop).on('close', drop);
    });
    await new Promise(r => listener.listen(0, '127.0.0.1', r));
    proxies.push({ listener, sockets });
    return { base: `http://127.0.0.1:${listener.address().port}`, take: () => { const b = bytes; bytes = 0; return b; } };
  };
  const figures = {};
  for (const [name, site] of sites) {
    const paste = writePaste('b000000000000001', 'Fibonacci', 'python', PY, site);
    const second = writePaste('b000000000000002', 'Fibonacci again', 'python', PY, site);
    const f = figures[name] = {};
    const via = await proxy(site.base);
    const at = url => url.replace(site.base, via.base);
    // The front page, cold then warm, then a paste page (its own files cold), then another (warm).
    let context = await newContext({ viewport: { width: 1100, height: 800 } });
    let page = await context.newPage();
    const take = async (url, selector) => {
      await page.goto(at(url), { waitUntil: 'load' });
      if (selector) await page.waitForSelector(selector);
      await page.waitForLoadState('networkidle');
      return via.take();
    };
    f.frontCold = await take(site.base + '/');
    f.frontWarm = await take(site.base + '/');
    f.pasteAfterFront = await take(paste, 'pre[data-ready]');
    f.pasteWarm = await take(second, 'pre[data-ready]');
    await context.close();
    // A paste page opened first, in a fresh browser.
    context = await newContext({ viewport: { width: 1100, height: 800 } });
    page = await context.newPage();
    f.pasteCold = await take(paste, 'pre[data-ready]');
    if (name === 'site') {
      // The QR code's library, fetched the first time a code is asked for.
      await page.click('#qr');
      await page.waitForSelector('#qr-box[open] svg');
      await page.waitForLoadState('networkidle');
      f.qrFirstOpen = via.take();
    }
    await context.close();
  }
  for (const { listener, sockets } of proxies) {
    sockets.forEach(x => x.destroy());
    listener.close();
  }
  metrics.bytes = figures;
  for (const [name, f] of Object.entries(figures)) {
    console.log(`bytes, ${name}: front page ${f.frontCold} cold, ${f.frontWarm} warm; paste page ` +
                `${f.pasteCold} cold, ${f.pasteAfterFront} after the front page, ${f.pasteWarm} warm` +
                (f.qrFirstOpen ? `; the first QR code ${f.qrFirstOpen}` : ''));
  }
  // Warm, the page and revalidations only: less than a tenth of the cold bytes.
  assert.ok(figures.site.pasteWarm < figures.site.pasteCold / 10, JSON.stringify(figures.site));
  assert.ok(figures.site.frontWarm < figures.site.frontCold / 10, JSON.stringify(figures.site));
});

test('screenshots: front page, paste page and a marked range, on desktop and phone, light and dark', async () => {
  const link = await postPaste({ title: 'Fibonacci', lang: 'python', paste: PY });
  const screens = {
    desktop: { viewport: { width: 1100, height: 800 } },
    phone: { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true },
  };
  for (const [screen, options] of Object.entries(screens)) {
    for (const colorScheme of ['light', 'dark']) {
      const context = await newContext({ ...options, colorScheme });
      const page = await context.newPage();
      await page.goto(base + '/');
      await page.screenshot({ path: path.join(outDir, `front-${screen}-${colorScheme}.png`), fullPage: true });
      await page.fill('textarea', '#!/bin/sh\necho "hello"\n');
      await page.fill('input[name=title]', 'Re: a shell script');
      await page.waitForSelector('#guessed:not([hidden])');
      await page.screenshot({ path: path.join(outDir, `front-guessed-${screen}-${colorScheme}.png`) });
      for (const [name, url] of [['paste', link], ['range', link + '#L2-L5']]) {
        await page.goto(url);
        await page.waitForSelector('pre[data-ready] .token.keyword');
        // A phone wraps long lines from the start; a desktop does not.
        assert.equal(await page.locator('pre').evaluate(e => getComputedStyle(e).whiteSpace), screen === 'phone' ? 'pre-wrap' : 'pre');
        await page.screenshot({ path: path.join(outDir, `${name}-${screen}-${colorScheme}.png`), fullPage: true });
      }
      await context.close();
    }
  }
});

test('pages stay readable and usable with JavaScript off', async () => {
  const link = await postPaste({ title: 'No scripts', lang: 'python', paste: PY });
  const context = await newContext({ javaScriptEnabled: false, viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.goto(link);
  assert.equal(await page.locator('h1').textContent(), 'No scripts');
  assert.equal(await shownCode(page), PY);
  for (const b of ['#copy', '#copy-link', '#raw', '#text', '#download']) assert.equal(await page.locator(b).isVisible(), false);
  assert.equal(await page.locator('noscript .hint').isVisible(), true);
  await page.click('label[for=wrap]');
  assert.equal(await page.locator('pre').evaluate(e => getComputedStyle(e).whiteSpace), 'pre-wrap');
  await page.screenshot({ path: path.join(outDir, 'paste-nojs.png'), fullPage: true });

  // The front page's hint says how line ends are sent and how to strip them.
  await page.goto(base + '/');
  const hint = await page.locator('.nojs').first().textContent();
  assert.match(hint.replace(/\s+/g, ' '), /Line ends are sent, stored and given back as CRLF/);
  assert.ok(hint.includes("tr -d '\\r'"), hint);
  assert.equal(await page.locator('.nojs').first().isVisible(), true);
  await page.screenshot({ path: path.join(outDir, 'front-nojs.png'), fullPage: true });

  // The front page's form needs no script either: it answers the link as text, or as a page.
  for (const show of [false, true]) {
    await page.goto(base + '/');
    await page.fill('input[name=title]', 'Without scripts');
    await page.fill('textarea[name=paste]', 'plain words\nsecond line\n');
    await page.setChecked('input[name=show]', show);
    const [reply] = await Promise.all([
      page.waitForResponse(r => r.request().method() === 'POST'),
      page.click('button[type=submit]'),
    ]);
    assert.equal(reply.status(), 200);
    const link = show ? await page.locator('a').getAttribute('href') : (await reply.text()).replace(/\n$/, '');
    assert.match(link, ID_LINK);
    // The browser sends CRLF line ends, and the server keeps them.
    assert.equal(await (await fetch(link + '/text')).text(), 'plain words\r\nsecond line\r\n');
  }
  await context.close();
});

test('markup in the title, language and content runs no script and shows literally', async () => {
  const hostile = {
    title: '<script>window.ran="title"</script><img src=x onerror="window.ran=\'title img\'">{{DATE}}',
    lang: '"><script>window.ran="lang"</script><svg onload=alert(1)>',
    paste: '</code></pre><script>window.ran="content"</script>\n<img src=x onerror="alert(2)">' +
           '<a href="javascript:alert(3)" onmouseover="window.ran=1">x</a>\n{{TITLE}}\n',
  };
  const link = await postPaste(hostile);
  const context = await newContext();
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });

  for (const url of [link, link + '/raw']) {
    await page.goto(url);
    if (url === link) await page.waitForSelector('pre[data-ready]');
    await page.waitForLoadState('networkidle');  // a failed image load would have fired its handler
    await page.mouse.move(10, 10);
    await page.locator('pre').hover();
    assert.equal(await page.evaluate(() => window.ran), undefined, `no script ran on ${url}`);
    assert.equal(await page.locator('img, svg, main script, pre script, a[href^="javascript"]').count(), 0);
    assert.equal(await shownCode(page), hostile.paste);
  }
  // A title holding a later placeholder shows the paste's date there: the fill order of the template.
  await page.goto(link);
  const title = await page.locator('h1').textContent();
  assert.ok(title.startsWith(hostile.title.replace('{{DATE}}', '')), title);
  assert.doesNotMatch(title, /\{\{DATE\}\}/);
  assert.equal(await page.locator('.lang').textContent(), hostile.lang);
  assert.deepEqual(dialogs, []);
  await context.close();
});
