// The paste page in a real browser: highlighting, line numbers, marks and ranges, wrapping, copying,
// the other views, the QR code and the shortcuts.
//
//   node paste.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  useSite, newContext, postPaste, shownCode, writePaste, watchFailures, axeViolations, seriousViolations,
  axeWithoutScripts, fillForm, useTool, pasteCount, base, plainBase, outDir, sourceDir, metrics, PY, ID_LINK,
  DESKTOP, PHONE, jsqrPath,
} from './harness.mjs';

useSite('paste');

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
      await (colorScheme === 'light' ? useTool(page, '#qr') : page.keyboard.press('q'));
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
        // A download is named after the paste's title.
        assert.equal(download.suggestedFilename(), 'Fibonacci.py');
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

test('the paste page\'s list of grammars covers every language offered, with files the site installs', async () => {
  const site = path.join(sourceDir, 'site');
  const { GRAMMARS, ALIASES, NAMES } = await import(path.join(site, 'static/languages.js'));
  const offered = [...fs.readFileSync(path.join(site, 'tmpl/index.html'), 'utf8').matchAll(/<option value="([^"]+)"/g)].map(m => m[1]);
  for (const lang of offered.filter(l => l !== 'text')) assert.ok(Object.hasOwn(GRAMMARS, lang), `${lang} has grammar files`);
  for (const target of Object.values(ALIASES)) assert.ok(Object.hasOwn(GRAMMARS, target), target);
  // The pill names a language as the form's list does.
  const labels = Object.fromEntries([...fs.readFileSync(path.join(site, 'tmpl/index.html'), 'utf8')
    .matchAll(/<option value="([^"]+)"[^>]*>([^<]+)</g)].map(m => [m[1], m[2].replace(/&amp;/g, '&')]));
  assert.deepEqual(NAMES, labels);
  for (const file of new Set(Object.values(GRAMMARS).flat())) {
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
  assert.equal(download.suggestedFilename(), 'Bytes.py');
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
