// The timing and byte figures: load times of a long paste on desktop and on a phone, and the bytes
// each page downloads, against the previous site where one is at hand. It runs alone (not beside
// the other browser tests) and pins the browser and the servers where there are processors to spare.
//
//   node figures.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import os from 'node:os';
import zlib from 'node:zlib';
import {
  useSite, newContext, postPaste, shownCode, writePaste, watchFailures, axeViolations, seriousViolations,
  axeWithoutScripts, fillForm, useTool, pasteCount, base, plainBase, outDir, sourceDir, metrics, PY, ID_LINK,
  DESKTOP, PHONE, jsqrPath, startBaseSite, cpus, pinning, scratch,
} from './harness.mjs';

useSite('figures', { pin: true });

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
  metrics.bigPastePhone = { rounds: phoneRounds, cpus, pinned: pinning() };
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
    f.pastePageBody = (await (await fetch(second)).arrayBuffer()).byteLength;
    await context.close();
    // A paste page opened first, in a fresh browser.
    context = await newContext({ viewport: { width: 1100, height: 800 } });
    page = await context.newPage();
    f.pasteCold = await take(paste, 'pre[data-ready]');
    await context.close();
    // A phone's cold paste page, and the front page up to its first paint: the bytes as sent today
    // and as they would go gzipped (bodies of 1 KiB or more), each response's head included.
    for (const [key, url, options] of [['phonePasteCold', paste, PHONE], ['frontBeforePaint', site.base + '/', PHONE]]) {
      context = await newContext(options);
      page = await context.newPage();
      const responses = [];
      page.on('response', r => responses.push(r));
      await page.goto(at(url), { waitUntil: 'load' });
      if (url === paste) await page.waitForSelector('pre[data-ready]');
      await page.waitForLoadState('networkidle');
      via.take();
      // The first paint as the page's paint timeline gives it: a busy machine may record it only
      // after the load, so it is awaited (buffered) rather than read once.
      const paint = await page.evaluate(() => new Promise(resolve => {
        new PerformanceObserver(list => resolve(Math.min(...list.getEntries().map(e => e.startTime))))
          .observe({ type: 'paint', buffered: true });
        setTimeout(() => resolve(Infinity), 10000);
      }));
      assert.ok(Number.isFinite(paint), `no first paint recorded for ${url}`);
      const timing = Object.fromEntries(await page.evaluate(() => performance.getEntriesByType('resource')
        .map(e => [e.name, e.responseEnd]).concat([[location.href, 0]])));
      let sent = 0, gzipped = 0;
      for (const r of responses) {
        if (key === 'frontBeforePaint' && !(timing[r.url()] <= paint)) continue;
        const body = Buffer.from(await (await fetch(r.url().replace(via.base, site.base))).arrayBuffer());
        const head = (await r.request().sizes()).responseHeadersSize;
        sent += head + body.length;
        gzipped += head + (body.length >= 1024 ? zlib.gzipSync(body, { level: 9 }).length : body.length);
      }
      f[key] = { sent, gzipped };
      await context.close();
    }
    context = await newContext({ viewport: { width: 1100, height: 800 } });
    page = await context.newPage();
    await take(paste, 'pre[data-ready]');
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
    console.log(`bytes, ${name}: a phone's cold paste page ${f.phonePasteCold.sent} sent (${f.phonePasteCold.gzipped} gzipped); ` +
                `the front page before its first paint ${f.frontBeforePaint.sent} sent (${f.frontBeforePaint.gzipped} gzipped)`);
  }
  // The server sends its files as they are; coded (as a precompressed file would go), a phone's cold
  // paste page and the front page up to its first paint each take at most 20 KB.
  assert.ok(figures.site.phonePasteCold.gzipped <= 20000, JSON.stringify(figures.site));
  assert.ok(figures.site.frontBeforePaint.gzipped <= 20000, JSON.stringify(figures.site));
  // Warm, the page itself and revalidations only (its heads and a few 304s).
  assert.ok(figures.site.pasteWarm < figures.site.pastePageBody + 1024, JSON.stringify(figures.site));
  assert.ok(figures.site.frontWarm < figures.site.frontCold / 10, JSON.stringify(figures.site));
});
