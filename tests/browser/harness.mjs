// What the browser tests share: the built server on the bundled site in a scratch directory, on a
// free loopback port, and headless Chromium (Debian's, never a downloaded one) to drive it, with
// the helpers the tests use. Each test file runs its own server and browser, so the behaviour files
// may run side by side; the file of timing and byte figures runs alone.
//
//   node FILE.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
//
// Screenshots and the measured figures (metrics-NAME.json) land in OUT_DIR. The browser is
// QUIPPA_CHROMIUM, or chromium on PATH.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

if (process.argv.length !== 5) {
  console.error(`usage: node ${path.basename(process.argv[1])} QUIPPA_BINARY SOURCE_DIR OUT_DIR`);
  process.exit(2);
}
export const [binary, sourceDir, outDir] = process.argv.slice(2).map(p => path.resolve(p));

export const ID_LINK = /^http:\/\/127\.0\.0\.1:\d+\/([0-9a-f]{16})$/;
export const PY = [
  '# Fibonacci numbers, the slow way',
  'def fib(n):',
  '    if n < 2:',
  '        return n',
  '    return fib(n - 1) + fib(n - 2)',
  '',
  'print([fib(i) for i in range(10)], "a line long enough to wrap once the reader asks for wrapping, which is what this test checks")',
  '',
].join('\n');

export const DESKTOP = { viewport: { width: 1100, height: 800 } };
export const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

// A host name that the browser maps to 127.0.0.1: a page there is not a secure context, as on a
// plain-http site, unlike one on 127.0.0.1 or localhost.
export const PLAIN_HOST = 'quippa-plain.test';
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
export const jsqrPath = createRequire(import.meta.url).resolve('jsqr/dist/jsQR.js');

export let server, browser, base, plainBase, scratch;
let serverLog = '';
export const cpus = os.availableParallelism();
export const metrics = {};  // written to OUT_DIR/metrics-NAME.json
let pinned = null;
export const pinning = () => pinned;
const pinnedSpawn = (cmd, args, options) => pinned ? spawn(pinned.taskset, ['-c', pinned.server, cmd, ...args], options) : spawn(cmd, args, options);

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

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer().once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitForPort(port, ms, proc, log) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (proc.exitCode !== null || proc.signalCode !== null || !proc.pid) {
      throw new Error(`quippa did not start (${proc.exitCode ?? proc.signalCode}): ${log()}`);
    }
    const ok = await new Promise(r => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); r(true); }).once('error', () => r(false));
    });
    if (ok) return;
    await new Promise(r => setTimeout(r, 50));
  }
  throw new Error(`quippa did not listen on ${port} within ${ms} ms: ${log()}`);
}

// The server on a copy of `site` (tmpl/ and static/) in a scratch directory, with the bundled
// configuration and this run's address appended (later lines win).
async function startServer(site, dir) {
  if (site !== dir) for (const part of ['tmpl', 'static']) fs.cpSync(path.join(site, part), path.join(dir, part), { recursive: true });
  fs.mkdirSync(path.join(dir, 'pastes'), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'quippa.cfg'), fs.readFileSync(path.join(sourceDir, 'site/quippa.cfg'), 'utf8') +
    `\nserver_name=127.0.0.1:${port}\nbind_addr=127.0.0.1\nbind_port=${port}\n`);
  let log = '';
  const proc = pinnedSpawn(binary, ['-c', 'quippa.cfg'], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', d => { log += d; });
  proc.stderr.on('data', d => { log += d; });
  proc.on('error', e => { log += e.message; });
  await waitForPort(port, 10000, proc, () => log);
  return { proc, port, log: () => log };
}

// Starts the server and the browser before the file's tests and stops them after. `pin`: on a
// machine with processors to spare, the browser and the servers run on processors of their own
// (for the timing figures).
export function useSite(name, { pin = false } = {}) {
  before(async () => {
    const site = path.join(sourceDir, 'site');
    for (const f of ['static/vendor/prism-core.min.js', 'static/paste.min.js', 'static/quippa.min.css']) {
      if (!fs.existsSync(path.join(site, f))) throw new Error(`site/${f} is missing: run scripts/site.sh first`);
    }
    const taskset = ['/usr/bin/taskset', '/bin/taskset'].find(p => fs.existsSync(p));
    if (pin && cpus >= 8 && taskset) pinned = { taskset, browser: `${cpus - 4}-${cpus - 1}`, server: `${cpus - 6}-${cpus - 5}` };
    fs.mkdirSync(outDir, { recursive: true });
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), `quippa-browser-${name}-`));
    const started = await startServer(site, scratch);
    server = started.proc;
    serverLog = started.log;
    base = `http://127.0.0.1:${started.port}`;
    plainBase = `http://${PLAIN_HOST}:${started.port}`;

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
    if (Object.keys(metrics).length) {
      fs.writeFileSync(path.join(outDir, `metrics-${name}.json`), JSON.stringify(metrics, null, 2) + '\n');
    }
    await browser?.close();
    server?.kill('SIGTERM');
    if (baseSite) {
      baseSite.server.kill('SIGTERM');
      fs.rmSync(baseSite.scratch, { recursive: true, force: true });
    }
    if (scratch) {
      const log = path.join(scratch, 'quippa.log');
      if (fs.existsSync(log)) fs.copyFileSync(log, path.join(outDir, `quippa-${name}.log`));
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  });
}

export const serverOutput = () => serverLog();

// The comparison site for the figures, served by the same binary in a scratch directory of its own
// with this site's vendored files (the same library versions): the directory QUIPPA_BASE_SITE
// names (an earlier checkout's site/, prepared by its own scripts/site.sh), else the site as it
// stood in commit QUIPPA_BASE_COMMIT (by default c6df848, before the page scripts were modules and
// minified) when SOURCE_DIR's history holds it, else none.
let baseSite = null;
let baseSiteTried = false;
export async function startBaseSite() {
  if (baseSiteTried) return baseSite;
  baseSiteTried = true;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quippa-browser-base-'));
  if (process.env.QUIPPA_BASE_SITE) {
    const site = path.resolve(process.env.QUIPPA_BASE_SITE);
    for (const part of ['tmpl', 'static']) fs.cpSync(path.join(site, part), path.join(dir, part), { recursive: true });
  } else {
    const commit = process.env.QUIPPA_BASE_COMMIT || 'c6df848';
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
  const started = await startServer(dir, dir);
  baseSite = { server: started.proc, base: `http://127.0.0.1:${started.port}`, scratch: dir };
  return baseSite;
}

// A browser context whose waits give up after 10 s rather than Playwright's 30 s.
export async function newContext(options = {}) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(10000);
  return context;
}

// Posts a form the way the front page does and returns the link the server answers with.
export async function postPaste(fields) {
  const reply = await fetch(base + '/', { method: 'POST', body: new URLSearchParams(fields) });
  assert.equal(reply.status, 200);
  const link = (await reply.text()).trim();
  assert.match(link, ID_LINK);
  return link;
}

// The pasted text as the page shows it: the code block without the line-number column.
export const shownCode = page => page.evaluate(() => {
  const code = document.querySelector('pre > code').cloneNode(true);
  code.querySelectorAll('.line-numbers-rows, .line-mark').forEach(e => e.remove());
  return code.textContent.replace(/^\n/, '');
});

export const pasteCount = () => fs.readdirSync(path.join(scratch, 'pastes')).length;

// Places a paste file in the server's directory directly, for pastes larger than the form takes.
export function writePaste(id, title, lang, content, site = { scratch, base }) {
  fs.writeFileSync(path.join(site.scratch, 'pastes', id),
                   `# Title: ${title}\n# Date: 2026-12-20 12:00:00 +0000 UTC m=+1.000000000\n# Language: ${lang}\n${content}`);
  return `${site.base}/${id}`;
}

// The requests of a context that failed or were answered with an error status.
export function watchFailures(context) {
  const failed = [];
  context.on('requestfailed', r => failed.push(`${r.url()}: ${r.failure()?.errorText}`));
  context.on('response', r => { if (r.status() >= 400) failed.push(`${r.url()}: ${r.status()}`); });
  return failed;
}

// axe-core's violations on the page as it stands, as "rule (impact): targets" texts.
export async function axeViolations(page) {
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document));
  return result.violations.map(v => ({ impact: v.impact,
                                       text: `${v.id} (${v.impact}): ${v.nodes.map(n => n.target.join(' ')).join(', ')}` }));
}

// The serious and critical ones only.
export const seriousViolations = async page =>
  (await axeViolations(page)).filter(v => v.impact === 'serious' || v.impact === 'critical').map(v => v.text);

// axe-core's violations on a page as it reads without scripts: the page's own scripts are kept from
// loading (their requests are refused) while axe itself runs.
export async function axeWithoutScripts(url, options, colorScheme) {
  const context = await newContext({ ...options, colorScheme });
  await context.route(/\.js$/, r => r.abort());
  const page = await context.newPage();
  await page.goto(url);
  // The no-script style sheet, as the browser applies it with scripts off.
  const sheet = await page.evaluate(() => !!document.querySelector('noscript'));
  if (sheet) await page.addStyleTag({ url: '/static/noscript.min.css' });
  try {
    return await axeViolations(page);
  } finally {
    await context.close();
  }
}

// Fills the front page's form.
export async function fillForm(page, { title = '', lang = 'text', paste }) {
  await page.fill('input[name=title]', title);
  await page.selectOption('select[name=lang]', lang);
  await page.fill('textarea[name=paste]', paste);
}

// Runs a control of the paste page's toolbar: directly where it shows, else from the "More" menu.
export async function useTool(page, selector) {
  const control = page.locator(selector);
  if (await control.isVisible()) return control.click();
  const name = (await control.textContent()).trim();
  await page.click('#more');
  await page.locator('#more-menu [role^=menuitem]', { hasText: name }).click();
}
