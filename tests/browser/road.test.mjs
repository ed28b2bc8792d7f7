// The road of one paste in a real browser: headless Chromium (Debian's, never a downloaded one) uses the
// bundled site on the built server, from the front page's form to the highlighted page and the bare view.
//
//   node road.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
//
// The server runs in a scratch copy of SOURCE_DIR/site on a free loopback port. Screenshots and the
// measured figures (metrics.json) land in OUT_DIR. The browser is QUIPPA_CHROMIUM, or chromium on PATH.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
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

let server, serverLog = '', browser, base, scratch;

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
  // The bundled configuration, with the address of this run appended (later lines win).
  fs.writeFileSync(path.join(scratch, 'quippa.cfg'), fs.readFileSync(path.join(site, 'quippa.cfg'), 'utf8') +
    `\nserver_name=127.0.0.1:${port}\nbind_addr=127.0.0.1\nbind_port=${port}\n`);

  server = spawn(binary, ['-c', 'quippa.cfg'], { cwd: scratch, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', d => { serverLog += d; });
  server.stderr.on('data', d => { serverLog += d; });
  server.on('error', e => { serverLog += e.message; });
  await waitForPort(port, 10000);

  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-gpu', '--disable-quic',
    ],
  });
});

after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
  if (scratch) {
    const log = path.join(scratch, 'quippa.log');
    if (fs.existsSync(log)) fs.copyFileSync(log, path.join(outDir, 'quippa.log'));
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('the front page form posts a paste, with and without show, and its link leads to the paste', async () => {
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.goto(base + '/');

  const form = page.locator('form');
  assert.equal(await form.getAttribute('method'), 'post');
  assert.equal(await form.getAttribute('action'), '/');
  assert.equal(await form.getAttribute('enctype'), 'application/x-www-form-urlencoded');
  const langs = await page.locator('select[name=lang] option').evaluateAll(os => os.map(o => o.value));
  for (const l of ['text', 'python', 'c', 'javascript', 'bash']) assert.ok(langs.includes(l), `language ${l} offered`);
  await page.screenshot({ path: path.join(outDir, 'front.png'), fullPage: true });

  async function submit(title, show) {
    await page.goto(base + '/');
    await page.fill('input[name=title]', title);
    await page.selectOption('select[name=lang]', 'python');
    await page.fill('textarea[name=paste]', PY);
    await page.setChecked('input[name=show]', show);
    const [reply] = await Promise.all([
      page.waitForResponse(r => r.request().method() === 'POST'),
      page.click('button[type=submit]'),
    ]);
    await page.waitForLoadState();
    assert.equal(reply.status(), 200);
    return reply;
  }

  // Without show the answer is the bare link, as plain text.
  const plain = await submit('Fibonacci', false);
  assert.match(plain.headers()['content-type'], /^text\/plain/);
  const link = (await plain.text()).replace(/\n$/, '');
  assert.match(link, ID_LINK);
  await page.goto(link);
  assert.equal(await page.locator('h1').textContent(), 'Fibonacci');

  // With show the answer is a page holding the link; following it shows the paste.
  await submit('Fibonacci, shown', true);
  const anchor = page.locator('a');
  assert.match(await anchor.getAttribute('href'), ID_LINK);
  await Promise.all([page.waitForURL(ID_LINK), anchor.click()]);
  await page.waitForSelector('pre.line-numbers[data-ready] .token.keyword');
  assert.equal(await page.locator('h1').textContent(), 'Fibonacci, shown');
  assert.equal(await page.locator('.lang').textContent(), 'python');
  assert.equal(await shownCode(page), PY);
  await context.close();
});

test('a paste page highlights with line numbers, links lines, wraps, copies and links the bare view', async () => {
  // The short name "py" loads the python grammar.
  const link = await postPaste({ title: 'Fibonacci', lang: 'py', paste: PY });
  const context = await newContext({ viewport: { width: 1100, height: 800 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const page = await context.newPage();
  await page.goto(link);
  await page.waitForSelector('pre.line-numbers[data-ready] .token.keyword');

  assert.equal(await page.locator('pre > code').getAttribute('class'), 'language-py');
  assert.ok(await page.locator('.token.function').count() > 0, 'function names highlighted');
  const lines = PY.replace(/\n$/, '').split('\n').length;
  assert.equal(await page.locator('.line-numbers-rows > span').count(), lines);
  assert.equal(await shownCode(page), PY);
  assert.match(await page.locator('.date').textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+$/);
  await page.screenshot({ path: path.join(outDir, 'paste.png'), fullPage: true });

  // A line number is a link to its line, and such a link marks the line when opened.
  await page.locator('.line-numbers-rows > span').nth(2).click();
  assert.equal(new URL(page.url()).hash, '#L3');
  assert.equal(await page.locator('.line-mark').count(), 1);
  await page.goto(link + '#L4');
  await page.waitForSelector('pre[data-ready] .line-numbers-rows > span.marked');
  assert.equal(await page.locator('.line-numbers-rows > span').nth(3).getAttribute('class'), 'marked');

  // Wrapping: the long line then takes several rows, and its line number grows with it.
  const rowHeight = () => page.locator('.line-numbers-rows > span').nth(6).evaluate(e => e.getBoundingClientRect().height);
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

  // The bare view: the fixed page with only the code block.
  assert.equal(await page.locator('#raw').getAttribute('href'), new URL(link).pathname + '/raw');
  await Promise.all([page.waitForURL(link + '/raw'), page.click('#raw')]);
  assert.equal(await page.locator('pre > code').getAttribute('class'), 'language-text line-numbers');
  assert.equal(await page.locator('link, script').count(), 0);
  assert.equal(await shownCode(page), PY);

  // First paint and the page's static assets, measured in fresh contexts (empty caches), the median of
  // five loads, side by side with the bare view (no styles, no scripts) as the anchor. The assets are
  // counted as sent, before any compression.
  const firstPaint = async (url, ready) => {
    const fresh = await newContext();
    const timed = await fresh.newPage();
    const seen = [];
    timed.on('response', r => { if (new URL(r.url()).pathname.startsWith('/static/')) seen.push(r); });
    await timed.goto(url, { waitUntil: 'load' });
    if (ready) await timed.waitForSelector(ready);
    const ms = await timed.evaluate(() => new Promise(resolve => new PerformanceObserver((list, observer) => {
      const e = list.getEntries().find(e => e.name === 'first-paint');
      if (e) { observer.disconnect(); resolve(e.startTime); }
    }).observe({ type: 'paint', buffered: true })));
    const files = await Promise.all(seen.map(async r => [new URL(r.url()).pathname, (await r.body()).length]));
    await fresh.close();
    return { ms, files };
  };
  const pagePaints = [], barePaints = [];
  let assets = [];
  for (let i = 0; i < 5; i++) {
    const p = await firstPaint(link, 'pre[data-ready] .token.keyword');
    pagePaints.push(p.ms);
    assets = p.files;
    barePaints.push((await firstPaint(link + '/raw')).ms);
  }
  const median = xs => Math.round([...xs].sort((a, b) => a - b)[2] * 10) / 10;
  const bytes = assets.reduce((sum, [, n]) => sum + n, 0);
  const metrics = { firstPaintMedianMs: median(pagePaints), bareViewFirstPaintMedianMs: median(barePaints),
                    firstPaintMs: pagePaints.map(Math.round), bareViewFirstPaintMs: barePaints.map(Math.round),
                    staticAssets: Object.fromEntries(assets), staticBytes: bytes };
  fs.writeFileSync(path.join(outDir, 'metrics.json'), JSON.stringify(metrics, null, 2) + '\n');
  console.log(`paste page: first paint ${metrics.firstPaintMedianMs} ms (bare view ` +
              `${metrics.bareViewFirstPaintMedianMs} ms), ${assets.length} static files, ${bytes} bytes`);
  assert.ok(bytes < 60 * 1024, `the paste page's static assets stay under 60 KiB (${bytes} bytes)`);

  // The dark theme follows the reader's preference.
  const dark = await newContext({ viewport: { width: 1100, height: 800 }, colorScheme: 'dark' });
  const darkPage = await dark.newPage();
  await darkPage.goto(link + '#L2');
  await darkPage.waitForSelector('pre[data-ready] .token.keyword');
  const bg = await darkPage.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  assert.notEqual(bg, await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor));
  await darkPage.screenshot({ path: path.join(outDir, 'paste-dark.png'), fullPage: true });
  await darkPage.goto(base + '/');
  await darkPage.screenshot({ path: path.join(outDir, 'front-dark.png'), fullPage: true });
  await dark.close();
  await context.close();
});

test('pages stay readable and usable with JavaScript off', async () => {
  const link = await postPaste({ title: 'No scripts', lang: 'python', paste: PY });
  const context = await newContext({ javaScriptEnabled: false, viewport: { width: 1100, height: 800 } });
  const page = await context.newPage();
  await page.goto(link);
  assert.equal(await page.locator('h1').textContent(), 'No scripts');
  assert.equal(await shownCode(page), PY);
  assert.equal(await page.locator('#copy').isVisible(), false);
  assert.equal(await page.locator('noscript .hint').isVisible(), true);
  await page.click('label[for=wrap]');
  assert.equal(await page.locator('pre').evaluate(e => getComputedStyle(e).whiteSpace), 'pre-wrap');
  await page.screenshot({ path: path.join(outDir, 'paste-nojs.png'), fullPage: true });

  // The front page's form needs no script either.
  await page.goto(base + '/');
  await page.fill('textarea[name=paste]', 'plain words\n');
  await page.setChecked('input[name=show]', false);
  const [reply] = await Promise.all([
    page.waitForResponse(r => r.request().method() === 'POST'),
    page.click('button[type=submit]'),
  ]);
  assert.match((await reply.text()).trim(), ID_LINK);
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
