// Both pages checked by axe-core in every state, on desktop and phone, light and dark, with and
// without scripts; screenshots of each; and the pages without JavaScript.
//
//   node a11y.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  useSite, newContext, postPaste, shownCode, writePaste, watchFailures, axeViolations, seriousViolations,
  axeWithoutScripts, fillForm, useTool, pasteCount, base, plainBase, outDir, sourceDir, metrics, PY, ID_LINK,
  DESKTOP, PHONE, jsqrPath,
} from './harness.mjs';

useSite('a11y');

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
    'paste, QR open': async page => { await useTool(page, '#qr'); await page.waitForSelector('#qr-box[open] svg'); },
    // On a phone, the "More" menu, opened from the keyboard (elsewhere the button is not shown).
    'paste, More menu open': async page => {
      if (!(await page.locator('#more').isVisible())) return;
      await page.locator('#more').focus();
      await page.keyboard.press('ArrowDown');
      await page.waitForSelector('#more-menu:not([hidden])');
    },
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

test('a missing paste: a browser gets the not-found page, axe clean, with its way back; a script keeps the text', async () => {
  const id = '0123456789abcdef';
  for (const [screen, options] of Object.entries({ desktop: DESKTOP, phone: PHONE })) {
    for (const colorScheme of ['light', 'dark']) {
      const context = await newContext({ ...options, colorScheme });
      const page = await context.newPage();
      for (const view of ['', '/raw', '/text']) {
        const response = await page.goto(`${base}/${id}${view}`);
        assert.equal(response.status(), 404, view);
        assert.match(response.headers()['content-type'], /^text\/html; charset=utf-8$/);
        assert.equal(response.headers()['x-content-type-options'], 'nosniff');
        assert.equal(await page.locator('h1').textContent(), 'No paste here');
        assert.equal(await page.locator('main code').textContent(), id);
        const found = await axeViolations(page);
        assert.deepEqual(found.map(v => v.text), [], `${screen} ${colorScheme} ${view}`);
      }
      await page.screenshot({ path: path.join(outDir, `not-found-${screen}-${colorScheme}.png`) });
      await page.getByRole('link', { name: 'New paste' }).click();
      await page.waitForURL(`${base}/`);
      await context.close();
    }
  }
  // fetch asks for */*, as curl does: the one-line text, naming no page.
  const res = await fetch(`${base}/${id}`);
  assert.equal(res.status, 404);
  assert.match(await res.text(), /^open \S+\/0123456789abcdef: no such file or directory\n$/);
});
