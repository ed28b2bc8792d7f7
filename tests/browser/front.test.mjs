// The front page in a real browser: the form posts with fetch, counts bytes, edits like a code editor,
// guesses the language and holds it steady while the text is typed, reads files (converting UTF-16
// and Latin-1), and keeps a "New from this" clone across a reload.
//
//   node front.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  useSite, newContext, postPaste, shownCode, writePaste, watchFailures, axeViolations, seriousViolations,
  axeWithoutScripts, fillForm, useTool, pasteCount, base, plainBase, outDir, sourceDir, metrics, PY, ID_LINK,
  DESKTOP, PHONE, jsqrPath,
} from './harness.mjs';

useSite('front');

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

  // UTF-8 is loaded as it is; UTF-16 with a byte order mark and Latin-1 are converted with a note;
  // binary, a NUL anywhere included, is refused whole: [name, bytes, text loaded or null, note].
  const eight = 8192;
  const utf16 = (text, bigEndian) => {
    const le = Buffer.from('\ufeff' + text, 'utf16le');
    return bigEndian ? Buffer.from(le.map((_, i) => le[i ^ 1])) : le;
  };
  const files = [
    ['nul.bin', Buffer.from('text\0more'), null],
    ['image.png', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 0x49, 0x48, 0x44, 0x52]), null],
    ['late-nul.txt', Buffer.concat([Buffer.from('a'.repeat(4 * eight)), Buffer.from([0])]), null],  // far past the start
    ['controls.dat', Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x01, 0x02]), null],  // not UTF-8, and control bytes
    ['odd-utf16.txt', Buffer.concat([utf16('ab'), Buffer.from([0x00, 0xd8])]), null],  // a lone surrogate
    ['cut.txt', Buffer.from('a'.repeat(eight - 1) + '€'), 'a'.repeat(eight - 1) + '€', false],
    ['latin1.txt', Buffer.from('caf\xe9 cr\xe8me \x80 \x93quoted\x94\r\n', 'latin1'), 'café crème € “quoted”\n', 'Latin-1'],
    ['le.txt', utf16('grüße, 世界\r\nline two\n'), 'grüße, 世界\nline two\n', 'UTF-16'],
    ['be.txt', utf16('big end 😀\n', true), 'big end 😀\n', 'UTF-16'],
  ];
  const fileNote = page.locator('#file-note');
  for (const [name, buffer, loaded, note] of files) {
    await page.fill('input[name=title]', 'kept');
    await area.fill('kept text');
    await page.setInputFiles('#file', { name, mimeType: 'application/octet-stream', buffer });
    if (loaded === null) {
      await page.waitForSelector('#problem:not([hidden])');
      assert.match(await page.locator('#problem-text').textContent(), new RegExp(`“${name.replace('.', '\\.')}” is not a text file`));
      assert.equal(await area.inputValue(), 'kept text', name);
      assert.equal(await page.locator('input[name=title]').inputValue(), 'kept');
      if (name === 'nul.bin') await page.screenshot({ path: path.join(outDir, 'front-not-text.png') });
    } else {
      await page.waitForFunction(n => document.querySelector('input[name=title]').value === n, name);
      assert.equal(await area.inputValue(), loaded, name);
      assert.equal(await page.locator('#problem').isVisible(), false);
      assert.equal(await fileNote.isVisible(), !!note, name);
      if (note) {
        assert.equal(await fileNote.textContent(), `“${name}” was read as ${note === 'Latin-1' ? 'Latin-1 (Windows-1252)' : note} and converted to UTF-8.`);
        if (name === 'le.txt') {
          await page.screenshot({ path: path.join(outDir, 'front-converted.png') });
          assert.deepEqual(await seriousViolations(page), [], 'with the note');
        }
      }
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

test('"New from this" opens the front page filled with the paste, kept across a reload until sent or cleared; nothing travels in the address', async () => {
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
    // Kept, with the edits made since, across a reload until the paste is sent or the text cleared.
    await page.locator('textarea').press('End');
    await page.keyboard.type('# edited');
    await page.reload();
    assert.equal(await page.locator('textarea').inputValue(), PY.replace('\n', '# edited\n'));
    assert.equal(await page.locator('input[name=title]').inputValue(), 'Fibonacci');
    assert.equal(await page.locator('select[name=lang]').inputValue(), 'python');
    if (how === 'key') {
      await page.fill('textarea', '');
      await page.reload();
      assert.equal(await page.locator('textarea').inputValue(), '');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('quippa.from')), null);
      await page.goto(link);
      await page.waitForSelector('pre[data-ready]');
      await Promise.all([page.waitForURL(base + '/'), page.keyboard.press('n')]);
    }
  }
  assert.ok(urls.every(u => !u.includes('Fibonacci') && !u.includes('fib(')), urls.join('\n'));
  // The new paste is a new one; the old one stays.
  await page.fill('input[name=title]', 'Fibonacci, fixed');
  await Promise.all([page.waitForURL(ID_LINK), page.click('button[type=submit]')]);
  assert.notEqual(page.url(), link);
  assert.equal(await (await fetch(link + '/text')).text(), PY);
  // Sent: the clone is gone, and the front page is empty again.
  await page.goto(base + '/');
  assert.equal(await page.locator('textarea').inputValue(), '');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quippa.from')), null);
  await context.close();
});

test('while a Go file is typed the select holds still: a new guess must lead clearly and hold twice', async () => {
  const GO = [
    'package main', '', 'import (', '\t"fmt"', '\t"strings"', ')', '',
    '// Greeter says hello to the names it is given.', 'type Greeter struct {', '\tprefix string', '}', '',
    'func (g *Greeter) Greet(names []string) string {', '\tout := make([]string, 0, len(names))',
    '\tfor _, n := range names {', '\t\tout = append(out, g.prefix+n)', '\t}',
    '\treturn strings.Join(out, ", ")', '}', '', 'func main() {', '\tg := &Greeter{prefix: "hi "}',
    '\tfmt.Println(g.Greet([]string{"ann", "bob"}))', '}',
  ];
  const context = await newContext(DESKTOP);
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.waitForFunction(() => window.quippaGuess);
  // Every value the select takes, as it takes it.
  await page.evaluate(() => {
    const select = document.querySelector('select[name=lang]');
    window.__values = [select.value];
    setInterval(() => { if (window.__values.at(-1) !== select.value) window.__values.push(select.value); }, 10);
  });
  await page.locator('textarea').focus();
  for (const line of GO) {
    await page.keyboard.type(line, { delay: 5 });
    await page.keyboard.press('Enter');
    await page.waitForTimeout(200);  // a pause long enough for a guess
  }
  await page.waitForFunction(() => document.querySelector('select[name=lang]').value === 'go', null, { timeout: 3000 });
  const values = await page.evaluate(() => window.__values);
  console.log(`the select while a Go file is typed: ${values.join(' → ')}`);
  // No flip back: a language left is never taken again.
  assert.equal(new Set(values).size, values.length, values.join(' → '));
  assert.ok(values.length <= 3, values.join(' → '));

  // With a ranking, a guess that does not lead the runner-up clearly leaves the select as it is,
  // and one that does lead must come out of two guesses in a row.
  await page.goto(base + '/');
  await page.waitForFunction(() => window.quippaGuess);
  await page.evaluate(() => {
    window.__ranks = [];
    window.quippaGuess = {
      guess: () => window.__ranks[0]?.[0].lang ?? null,
      rank: () => window.__ranks.shift() || [],
    };
  });
  const select = page.locator('select[name=lang]');
  const step = async (ranking, keys = 'x') => {
    await page.evaluate(r => { window.__ranks = [r]; }, ranking);
    await page.locator('textarea').press(keys === 'x' ? 'x' : keys);
    await page.waitForTimeout(250);
    return select.inputValue();
  };
  const go = { lang: 'go', score: 20 }, cpp = { lang: 'cpp', score: 12 }, close = { lang: 'cpp', score: 19 };
  assert.equal(await step([go, cpp]), 'text', 'one guess is not enough');
  assert.equal(await step([go, cpp]), 'go', 'two in a row');
  assert.equal(await step([{ lang: 'cpp', score: 20 }, { lang: 'go', score: 19 }]), 'go', 'a narrow lead');
  assert.equal(await step([{ lang: 'cpp', score: 20 }, { lang: 'go', score: 19 }]), 'go', 'a narrow lead, twice');
  assert.equal(await step([{ lang: 'cpp', score: 20 }, go]), 'go');
  assert.equal(await step([go, close]), 'go', 'interrupted: the count starts again');
  assert.equal(await step([{ lang: 'cpp', score: 30 }, go]), 'go');
  assert.equal(await step([{ lang: 'cpp', score: 30 }, go]), 'cpp');
  // Never while the user is choosing: the select has the focus.
  await select.focus();
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => {
      window.__ranks = [[{ lang: 'rust', score: 40 }, { lang: 'go', score: 1 }]];
      const area = document.querySelector('textarea');
      area.value += 'y';
      area.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText' }));
    });
    await page.waitForTimeout(250);
  }
  assert.equal(await select.inputValue(), 'cpp');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'lang');
  // A pasted text is guessed at once.
  await page.locator('textarea').focus();
  await page.evaluate(() => {
    window.__ranks = [[{ lang: 'rust', score: 40 }, { lang: 'go', score: 1 }]];
    const area = document.querySelector('textarea');
    area.value = 'fn main() {}\n';
    area.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
  });
  await page.waitForTimeout(250);
  assert.equal(await select.inputValue(), 'rust');
  await context.close();
});
