// Line numbers: one link per line (#L12, #L3-L7), numbered by a counter in the style sheet. The
// column's room is taken at once; its links come after the first paint, which they would hold up on
// long pastes. The column is one Tab stop: the arrows, Page Up/Down and Home/End move between its
// links. A click marks a line and Shift+click extends the mark; on a touch screen a second tap on
// another number in view extends it. Wrapped lines take several rows, and each number is then as
// tall as its line.
import { afterPaint } from '../common.js';

export function init(page) {
  const { code, pre, lines, wrap } = page;
  const gutter = document.createElement('span');
  gutter.className = 'line-numbers-rows';
  const rows = gutter.children;
  code.classList.remove('line-numbers');
  pre.classList.add('line-numbers');
  code.appendChild(gutter);
  let stop = 0;    // the line whose link takes the Tab stop
  let anchor = 0;  // where a shift-click extends from
  let tapped = 0;  // the line a touch marked last, which a second tap extends from
  let touch = false;
  let done = false;

  function setStop(n) {
    if (!rows.length) return;
    if (stop && rows[stop - 1]) rows[stop - 1].tabIndex = -1;
    stop = n;
    rows[n - 1].tabIndex = 0;
  }

  function fill() {
    const links = [];
    for (let i = 1; i <= lines.length; i++) links.push(`<a href="#L${i}" aria-label="line ${i}" tabindex="-1"></a>`);
    gutter.innerHTML = links.join('');
    const r = page.range();
    setStop(r ? r[0] : 1);
  }

  function markLines(scroll) {
    const old = code.querySelector('.line-mark');
    if (old) old.remove();
    gutter.querySelectorAll('.marked').forEach(e => {
      e.classList.remove('marked');
      e.removeAttribute('aria-current');
    });
    const r = page.range();
    if (!r || !rows.length) return;
    if (!anchor) anchor = r[0];
    for (let i = r[0]; i <= r[1]; i++) rows[i - 1].classList.add('marked');
    rows[r[0] - 1].setAttribute('aria-current', 'location');
    const top = rows[r[0] - 1].offsetTop;
    const last = rows[r[1] - 1];
    const mark = document.createElement('div');
    mark.className = 'line-mark';
    mark.style.top = top + 'px';
    mark.style.height = (last.offsetTop + last.offsetHeight - top) + 'px';
    code.appendChild(mark);
    if (scroll) {
      const tall = mark.offsetHeight > window.innerHeight * 0.8;
      rows[r[0] - 1].scrollIntoView({ block: tall ? 'start' : 'center' });
      if (!tall && r[1] > r[0]) mark.scrollIntoView({ block: 'center' });
    }
  }

  // Marks line n, or with `extend` the lines from the one marked last to n.
  function mark(n, extend) {
    if (!extend || !anchor) anchor = n;
    const from = Math.min(anchor, n), to = Math.max(anchor, n);
    history.replaceState(null, '', from === to ? '#L' + from : '#L' + from + '-L' + to);
    setStop(n);
    markLines(false);
  }

  // A tap extends from the line tapped before while that line is still in view.
  function inView(n) {
    const box = rows[n - 1] && rows[n - 1].getBoundingClientRect();
    return !!box && box.bottom > 0 && box.top < window.innerHeight;
  }
  function tap(n) {
    if (tapped && tapped !== n && inView(tapped)) {
      anchor = tapped;
      tapped = 0;
      mark(n, true);
      return;
    }
    tapped = n;
    mark(n, false);
    page.say('Tap another line number to mark the lines up to it');
  }

  gutter.addEventListener('pointerdown', e => { touch = e.pointerType === 'touch' || e.pointerType === 'pen'; });
  gutter.addEventListener('click', e => {
    const a = e.target.closest && e.target.closest('a');
    if (!a || e.ctrlKey || e.metaKey || e.altKey || e.button) return;
    e.preventDefault();
    const n = Array.prototype.indexOf.call(rows, a) + 1;
    if (touch && !e.shiftKey) tap(n);
    else mark(n, e.shiftKey);
    touch = false;
  });
  gutter.addEventListener('keydown', e => {
    const a = e.target.closest && e.target.closest('a');
    if (!a || e.ctrlKey || e.metaKey || e.altKey) return;
    const n = Array.prototype.indexOf.call(rows, a) + 1;
    const step = Math.max(1, Math.floor(window.innerHeight / (a.offsetHeight || 20)) - 1);
    const to = { ArrowDown: n + 1, ArrowUp: n - 1, PageDown: n + step, PageUp: n - step, Home: 1, End: rows.length }[e.key];
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      mark(n, e.shiftKey);
      return;
    }
    if (to === undefined) return;
    e.preventDefault();
    setStop(Math.min(Math.max(to, 1), rows.length));
    rows[stop - 1].focus();
  });
  window.addEventListener('hashchange', () => {
    anchor = 0;
    tapped = 0;
    const r = page.range();
    if (r) setStop(r[0]);
    markLines(true);
  });

  // Each number as tall as its line, measured on a hidden copy of the lines.
  function sizeRows() {
    if (!wrap.checked) {
      for (const row of rows) row.style.height = '';
    } else if (rows.length) {
      const sizer = document.createElement('span');
      sizer.className = 'line-sizer';
      sizer.setAttribute('aria-hidden', 'true');
      for (const line of lines) {
        const s = document.createElement('span');
        s.textContent = line || ' ';
        sizer.appendChild(s);
      }
      code.appendChild(sizer);
      const heights = Array.prototype.map.call(sizer.children, s => s.getBoundingClientRect().height);
      sizer.remove();
      for (let i = 0; i < rows.length; i++) rows[i].style.height = heights[i] + 'px';
    }
    markLines(false);
  }

  // Wrapping: the reader's last choice, else on for narrow screens.
  let stored = null;
  try { stored = localStorage.getItem('quippa.wrap'); } catch { /* storage off */ }
  wrap.checked = stored === null ? window.matchMedia('(max-width: 40rem)').matches : stored === '1';
  wrap.addEventListener('change', () => {
    try { localStorage.setItem('quippa.wrap', wrap.checked ? '1' : '0'); } catch { /* storage off */ }
    sizeRows();
  });
  let resizing = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(resizing);
    resizing = requestAnimationFrame(() => { if (wrap.checked) sizeRows(); else markLines(false); });
  });

  // The links go in once, after the first paint (`delay` ms after it, while the highlighter works).
  function finish() {
    if (done) return;
    done = true;
    fill();
    if (wrap.checked) sizeRows();
    markLines(!!page.range());
  }
  return {
    element: gutter,
    finish,
    finishAfterPaint: delay => afterPaint(() => { setTimeout(finish, delay); }),
    markLines,
  };
}
