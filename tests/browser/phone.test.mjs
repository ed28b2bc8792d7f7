// The site on a phone's first screen: the paste page shows its first code line within the top third,
// with Copy, Copy link and Text in view and the rest behind one "More" menu (by touch and by
// keyboard, axe clean while open); ranges of lines marked by two taps; the front page's "Create
// paste" in view with the keyboard closed, and no keyboard hint on a touch screen.
//
//   node phone.test.mjs QUIPPA_BINARY SOURCE_DIR OUT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  useSite, newContext, postPaste, seriousViolations, base, outDir, PY, DESKTOP, PHONE,
} from './harness.mjs';

useSite('phone');

const LONG = Array.from({ length: 60 }, (_, i) => `line_${i + 1} = ${i + 1}  # a short line`).join('\n') + '\n';
const inView = (page, selector) => page.locator(selector).evaluate(e => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
});

test('a phone\'s first screen shows the paste: its first line in the top third, three buttons and "More"', async () => {
  const link = await postPaste({ title: 'A title long enough to take two lines on a phone screen, or nearly', lang: 'python', paste: LONG });
  for (const width of [320, 390, 480]) {
    const context = await newContext({ ...PHONE, viewport: { width, height: 844 } });
    const page = await context.newPage();
    await page.goto(link);
    await page.waitForSelector('pre[data-ready] .token');
    const firstLine = await page.locator('.line-numbers-rows > a').first().boundingBox();
    assert.ok(firstLine.y + firstLine.height <= 844 / 3, `${width} px: the first line ends at ${firstLine.y + firstLine.height} px`);
    for (const id of ['copy', 'copy-link', 'text', 'more']) assert.ok(await inView(page, '#' + id), `${width} px: #${id} in view`);
    for (const id of ['raw', 'download', 'new-from', 'qr', 'keys']) assert.equal(await page.locator('#' + id).isVisible(), false, id);
    assert.equal(await page.locator('label[for=wrap]').isVisible(), false);
    if (width === 390) await page.screenshot({ path: path.join(outDir, 'phone-first-screen.png') });
    await context.close();
  }
  // Wider, every button shows and "More" does not.
  const context = await newContext({ ...DESKTOP, viewport: { width: 481, height: 844 } });
  const page = await context.newPage();
  await page.goto(link);
  await page.waitForSelector('pre[data-ready]');
  assert.equal(await page.locator('#more').isVisible(), false);
  for (const id of ['raw', 'download', 'new-from', 'qr', 'keys']) assert.equal(await page.locator('#' + id).isVisible(), true, id);
  await context.close();
});

test('the "More" menu opens by tap and by keyboard, moves with the arrows, closes with Esc, and runs its items', async () => {
  const link = await postPaste({ title: 'Menu', lang: 'python', paste: PY });
  for (const colorScheme of ['light', 'dark']) {
    const context = await newContext({ ...PHONE, colorScheme });
    const page = await context.newPage();
    await page.goto(link);
    await page.waitForSelector('pre[data-ready]');
    const more = page.locator('#more');
    const focused = () => page.evaluate(() => document.activeElement.textContent.trim());
    assert.equal(await more.getAttribute('aria-expanded'), 'false');
    assert.equal(await more.getAttribute('aria-haspopup'), 'menu');
    await more.focus();
    await page.keyboard.press('Enter');
    assert.equal(await more.getAttribute('aria-expanded'), 'true');
    const items = await page.locator('#more-menu [role^=menuitem]').evaluateAll(es => es.map(e => e.textContent));
    assert.deepEqual(items, ['Wrap lines', 'Bare view', 'Download', 'New from this', 'QR code', 'Shortcuts']);
    assert.equal(await page.locator('#more-menu [role=menuitemcheckbox]').getAttribute('aria-checked'), 'true', 'a phone wraps');
    assert.equal(await focused(), 'Wrap lines');
    for (const [key, name] of [['ArrowDown', 'Bare view'], ['End', 'Shortcuts'], ['ArrowDown', 'Wrap lines'],
                               ['ArrowUp', 'Shortcuts'], ['Home', 'Wrap lines'], ['ArrowDown', 'Bare view']]) {
      await page.keyboard.press(key);
      assert.equal(await focused(), name, key);
    }
    assert.deepEqual(await seriousViolations(page), [], `menu open, ${colorScheme}`);
    const strict = (await seriousViolations(page)).length;
    assert.equal(strict, 0);
    await page.screenshot({ path: path.join(outDir, `phone-more-${colorScheme}.png`) });
    await page.keyboard.press('Escape');
    assert.equal(await more.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.locator('#more-menu').isVisible(), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'more');
    // ArrowUp opens at the last item; an item runs its button and closes the menu.
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'Shortcuts');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#help[open]');
    assert.equal(await more.getAttribute('aria-expanded'), 'false');
    await page.keyboard.press('Escape');
    // By touch: the wrap item turns wrapping off, and a tap elsewhere closes the menu.
    await more.tap();
    await page.locator('#more-menu [role=menuitemcheckbox]').tap();
    assert.equal(await page.locator('pre').evaluate(e => getComputedStyle(e).whiteSpace), 'pre');
    await more.tap();
    assert.equal(await page.locator('#more-menu [role=menuitemcheckbox]').getAttribute('aria-checked'), 'false');
    await page.locator('h1').tap();
    assert.equal(await page.locator('#more-menu').isVisible(), false);
    await context.close();
  }
});

test('on a touch screen a tap marks a line and a second tap on another number in view extends to it', async () => {
  const link = await postPaste({ title: 'Taps', lang: 'python', paste: LONG });
  const context = await newContext(PHONE);
  const page = await context.newPage();
  await page.goto(link);
  await page.waitForSelector('pre[data-ready] .line-numbers-rows > a');
  const row = n => page.locator('.line-numbers-rows > a').nth(n - 1);
  const hash = () => page.evaluate(() => location.hash);
  await row(3).tap();
  assert.equal(await hash(), '#L3');
  await page.waitForSelector('#status:has-text("Tap another line number")');
  await row(7).tap();
  assert.equal(await hash(), '#L3-L7');
  assert.equal(await page.locator('.line-numbers-rows > a.marked').count(), 5);
  await page.screenshot({ path: path.join(outDir, 'phone-touch-range.png') });
  // The range done, the next tap starts a new mark; upwards works too.
  await row(9).tap();
  assert.equal(await hash(), '#L9');
  await row(4).tap();
  assert.equal(await hash(), '#L4-L9');
  // A first tap that has scrolled out of view is not extended from.
  await row(2).tap();
  assert.equal(await hash(), '#L2');
  await row(60).scrollIntoViewIfNeeded();
  await row(60).tap();
  assert.equal(await hash(), '#L60');
  await context.close();
});

test('the front page on a phone: "Create paste" in view with the keyboard closed, and no keyboard hint', async () => {
  for (const [options, coarse] of [[PHONE, true], [{ ...DESKTOP, viewport: { width: 390, height: 844 } }, false]]) {
    const context = await newContext(options);
    const page = await context.newPage();
    await page.goto(base + '/');
    await page.waitForSelector('#count:not([hidden])');
    assert.ok(await inView(page, 'button[type=submit]'), '"Create paste" in view');
    assert.equal(await page.locator('button[type=submit]').textContent(), 'Create paste');
    assert.equal(await page.locator('#editor-help').isVisible(), !coarse, coarse ? 'no hint on touch' : 'the hint with a mouse');
    if (coarse) await page.screenshot({ path: path.join(outDir, 'phone-front.png') });
    await context.close();
  }
});
