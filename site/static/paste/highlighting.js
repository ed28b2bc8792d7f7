// Highlighting, off the main thread: a worker highlights the whole text and answers with its markup
// in pieces of whole lines; those on screen go in at once, the others a few at a time between frames,
// so the page stays responsive and the reader sees colour where they look first. On a long text the
// lines on screen are also highlighted here at once, with the same files, while the worker reads the
// whole. The grammar files come from the site's fixed list, never from an address built from the
// stored language; the highlighter's markup, which escapes every character of the text, is the one
// thing put in as markup.
import { GRAMMARS } from '../languages.js';
import { afterPaint, assetUrl, own } from '../common.js';

// The worker, started while the page is parsed; null where there is none. One that fails before the
// page is parsed is not used.
export function start(scriptUrl) {
  let worker = null;
  try {
    if (window.Worker) worker = new Worker(assetUrl(scriptUrl, 'highlight.js'));
  } catch { worker = null; }
  if (worker) worker.onerror = () => { worker.terminate(); worker = null; };
  return worker;
}

export function init(page) {
  const { code, pre, text, lines, grammar, wrap, worker } = page;
  const gutter = page.gutter;
  const lineHeight = parseFloat(getComputedStyle(pre).lineHeight) || 24;
  const screenful = Math.ceil(window.innerHeight / lineHeight) + 4;
  // On a long text the column of line numbers waits a little for the lines on screen.
  const partFirst = lines.length > 3 * screenful;
  gutter.finishAfterPaint(partFirst ? 500 : 0);
  let finished = false;
  let part = null;  // the lines on screen, highlighted here, until the worker's pieces come

  function linesOnScreen() {
    const box = code.getBoundingClientRect();
    const top = Math.max(0, -box.top), bottom = Math.min(box.height, window.innerHeight - box.top);
    if (bottom <= top) return [0, 0];
    // The line at a point: the text before the caret there, counted from the code's start.
    const at = y => {
      const hit = document.caretRangeFromPoint && document.caretRangeFromPoint(box.left + 1, box.top + y);
      if (!hit || hit.startContainer.nodeType !== Node.TEXT_NODE || !code.contains(hit.startContainer) ||
          gutter.element.contains(hit.startContainer)) return -1;
      const before = document.createRange();
      before.setStart(code, 0);
      before.setEnd(hit.startContainer, hit.startOffset);
      return before.toString().split('\n').length - 1;
    };
    let a = at(top + 1), b = at(bottom - 1);
    // Without a hit (a browser without the call, a blank spot), unwrapped rows bound the range.
    if (a < 0) a = wrap.checked ? 0 : Math.floor(top / lineHeight);
    if (b < 0) b = Math.ceil(bottom / lineHeight);
    return [a, b];
  }

  function ready() {
    gutter.markLines(false);
    pre.setAttribute('data-ready', '');
    if (window.performance && performance.mark) performance.mark('quippa-highlighted');
  }

  function finish(pieces) {
    finished = true;
    gutter.finish();
    if (!pieces) {
      ready();
      return;
    }
    // The plain text, cut into the same pieces, stands in until each piece's markup goes in.
    const spans = [], visible = linesOnScreen();
    let at = 0, first = 0, line = 0;
    if (part) part.remove();
    const frag = document.createDocumentFragment();
    pieces.forEach((p, i) => {
      let end = at;
      for (let k = 0; k < p.lines; k++) {
        const j = text.indexOf('\n', end);
        if (j < 0) break;
        end = j + 1;
      }
      if (i === pieces.length - 1) end = text.length;
      const span = document.createElement('span');
      span.className = 'piece';
      span.textContent = text.slice(at, end);
      frag.appendChild(span);
      spans.push(span);
      if (line <= visible[0]) first = i;
      at = end;
      line += p.lines;
    });
    Array.from(code.childNodes).forEach(n => { if (n.nodeType === Node.TEXT_NODE) n.remove(); });
    code.insertBefore(frag, code.firstChild);
    pre.classList.add('language-' + grammar);
    // On screen first, then onwards from there, then what lies above.
    const order = [];
    for (let i = first; i < spans.length; i++) order.push(i);
    for (let i = first - 1; i >= 0; i--) order.push(i);
    let onScreen = 0;
    for (let i = 0, l = 0; i < pieces.length; l += pieces[i].lines, i++) {
      if (i >= first && l <= visible[1]) onScreen++;
    }
    const put = i => { spans[i].innerHTML = pieces[i].html; };
    order.slice(0, onScreen).forEach(put);
    const rest = order.slice(onScreen);
    (function more() {
      const until = performance.now() + 40;
      while (rest.length && performance.now() < until) put(rest.shift());
      if (rest.length) setTimeout(more, 0);
      else ready();
    })();
  }
  const finishAfterPaint = pieces => afterPaint(() => finish(pieces));

  function showPart(p) {
    const plain = code.firstChild;
    if (!plain || plain.nodeType !== Node.TEXT_NODE || plain.data.length !== text.length) return;
    plain.splitText(p.to);
    const middle = plain.splitText(p.from);
    part = document.createElement('span');
    part.className = 'piece';
    part.innerHTML = p.html;
    code.replaceChild(part, middle);
  }

  if (!lines.length || !own(GRAMMARS, grammar) || !worker) {
    if (worker) worker.postMessage(null);  // it ends itself once loaded: nothing is cut off mid-way
    finishAfterPaint(null);
    return;
  }
  worker.onmessage = e => {
    worker.terminate();
    finishAfterPaint(e.data.pieces);
  };
  worker.onerror = () => {
    worker.terminate();
    finishAfterPaint(null);
  };
  worker.postMessage({ files: GRAMMARS[grammar], grammar, text, size: 100 });
  if (!partFirst) return;

  // The files are fetched at once (the worker's, from the browser's cache) and run after the first
  // paint, which they would hold up.
  const files = [page.vendor('prism-core.min.js'), ...GRAMMARS[grammar].map(f => page.vendor(`components/prism-${f}.min.js`))];
  files.forEach(f => {
    const l = document.createElement('link');
    l.rel = 'preload';
    l.as = 'script';
    l.href = f;
    document.head.appendChild(l);
  });
  afterPaint(() => {
    if (finished) return;
    window.Prism = window.Prism || { manual: true, disableWorkerMessageHandler: true };
    let left = files.length;
    files.forEach(f => {
      const s = document.createElement('script');
      s.src = f;
      s.async = false;  // in order
      s.onload = () => { if (--left === 0) afterPaint(onScreen); };
      document.head.appendChild(s);
    });
  });
  function onScreen() {
    const g = window.Prism && window.Prism.languages && window.Prism.languages[grammar];
    if (finished || !g) return;
    // Around the marked lines, else those in view (the page is not yet scrolled to a mark).
    const marked = page.range();
    const span = marked ? [Math.max(0, marked[0] - 1 - screenful), marked[1] + screenful] : linesOnScreen();
    const a = Math.max(0, span[0] - 2), b = Math.min(lines.length, span[1] + 2, a + 3 * screenful);
    let from = 0, i = 0;
    for (; i < a; i++) from = text.indexOf('\n', from) + 1;
    let to = from;
    for (; i < b && to >= 0; i++) to = text.indexOf('\n', to) + 1;
    if (to <= 0) to = text.length;
    showPart({ from, to, html: window.Prism.highlight(text.slice(from, to), g, grammar) });
    setTimeout(gutter.finish, 0);
  }
}
