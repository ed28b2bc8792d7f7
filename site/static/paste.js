// The paste page's behaviour: line numbers that link their lines (#L12, #L3-L7), highlighting off the
// main thread, line wrapping, copying, and the links to the other views. The page reads fine without
// it. Pasted text is only ever handled as text (textContent, value); the highlighter's markup, which
// escapes every character of the text, is the one thing put in as markup.
(function () {
  'use strict';

  // The highlighter starts loading while the page is still being parsed (this script is async); the
  // rest waits for the whole page.
  var script = document.currentScript;
  var worker = null;
  try {
    if (window.Worker && script) worker = new Worker(new URL('highlight.js', script.src));
  } catch (e) { worker = null; }
  // A highlighter that fails before the page is parsed is not used.
  if (worker) worker.onerror = function () { worker.terminate(); worker = null; };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();

  function start() {
    var code = document.querySelector('.code pre > code');
    if (!code) {
      if (worker) worker.postMessage(null);
      return;
    }
    var pre = code.parentNode;
    var wrap = document.getElementById('wrap');
    var status = document.getElementById('status');

    // The grammar files of each language the site offers, in load order (the site installs exactly
    // these), and the other names of those languages. Nothing else is ever loaded.
    var GRAMMARS = {
      bash: ['bash'], c: ['clike', 'c'], cpp: ['clike', 'c', 'cpp'], csharp: ['clike', 'csharp'],
      css: ['css'], diff: ['diff'], docker: ['docker'], go: ['clike', 'go'], markup: ['markup'],
      ini: ['ini'], java: ['clike', 'java'], javascript: ['clike', 'javascript'], json: ['json'],
      kotlin: ['clike', 'kotlin'], lua: ['lua'], makefile: ['makefile'], markdown: ['markup', 'markdown'],
      perl: ['perl'], php: ['markup', 'markup-templating', 'php'], python: ['python'],
      ruby: ['clike', 'ruby'], rust: ['rust'], sql: ['sql'], swift: ['swift'], toml: ['toml'],
      typescript: ['clike', 'javascript', 'typescript'], yaml: ['yaml']
    };
    var ALIASES = {
      sh: 'bash', shell: 'bash', cs: 'csharp', dockerfile: 'docker', html: 'markup', xml: 'markup',
      svg: 'markup', js: 'javascript', kt: 'kotlin', md: 'markdown', py: 'python', rb: 'ruby', rs: 'rust',
      ts: 'typescript', yml: 'yaml'
    };
    var own = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };

    // The code block opens with a line break after <code>, which is not part of the paste.
    var first = code.firstChild;
    if (first && first.nodeType === Node.TEXT_NODE && first.data.charAt(0) === '\n') {
      first.data = first.data.slice(1);
    }
    var text = code.textContent;
    var lines = text === '' ? [] : text.replace(/\n$/, '').split('\n');

    var heading = document.querySelector('.title');
    if (!heading.textContent) {
      heading.textContent = 'Untitled';
      heading.classList.add('untitled');
      document.title = 'Untitled · Quippa';
    }
    if (!lines.length) pre.classList.add('empty');

    // The other views, from this page's own address.
    var here = location.pathname.replace(/\/+$/, '');
    [['raw', '/raw'], ['text', '/text'], ['download', '/text?download']].forEach(function (v) {
      var a = document.getElementById(v[0]);
      a.href = here + v[1];
      a.hidden = false;
    });

    // The date as stored is exact but long; show its first part and keep the whole in a tooltip.
    var date = document.querySelector('.date');
    var d = date && /^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\S* \S+ (\S+)/.exec(date.textContent);
    if (d) {
      date.title = date.textContent;
      date.textContent = d[1] + ' ' + d[2];
    }

    function say(message) {
      status.textContent = message;
      clearTimeout(say.timer);
      say.timer = setTimeout(function () { status.textContent = ''; }, 2000);
    }

    // The Clipboard API exists only in secure contexts; on plain http a selected text area is copied.
    function copyFallback(value, done) {
      var area = document.createElement('textarea');
      area.value = value;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
      document.body.removeChild(area);
      say(ok ? done : 'Copying failed: select the text instead');
    }

    function copyText(value, done) {
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(value).then(function () { say(done); },
                                                  function () { copyFallback(value, done); });
      } else {
        copyFallback(value, done);
      }
    }

    [['copy', function () { return text; }, 'Copied'],
     ['copy-link', function () { return location.href; }, 'Link copied']].forEach(function (c) {
      var button = document.getElementById(c[0]);
      button.hidden = false;
      button.addEventListener('click', function () { copyText(c[1](), c[2]); });
    });

    // Line numbers: one link per line, numbered by a counter in the style sheet. The column's room is
    // taken at once; its links come after the first paint, which they would hold up on long pastes.
    var gutter = document.createElement('span');
    gutter.className = 'line-numbers-rows';
    var rows = gutter.children;
    code.classList.remove('line-numbers');
    pre.classList.add('line-numbers');
    code.appendChild(gutter);
    function fillGutter() {
      var links = [];
      for (var i = 1; i <= lines.length; i++) links.push('<a href="#L' + i + '" aria-label="line ' + i + '"></a>');
      gutter.innerHTML = links.join('');
    }

    // The marked lines from the address: #L12 or #L3-L7, limited to the paste's lines.
    function range() {
      var m = /^#L(\d+)(?:-L?(\d+))?$/.exec(location.hash);
      if (!m) return null;
      var a = Number(m[1]), b = m[2] ? Number(m[2]) : a;
      if (a > b) { var t = a; a = b; b = t; }
      if (a < 1 || a > lines.length) return null;
      return [a, Math.min(b, lines.length)];
    }

    var anchor = 0;  // where a shift-click extends from
    function markLines(scroll) {
      var old = code.querySelector('.line-mark');
      if (old) old.parentNode.removeChild(old);
      Array.prototype.slice.call(gutter.querySelectorAll('.marked')).forEach(function (e) {
        e.classList.remove('marked');
        e.removeAttribute('aria-current');
      });
      var r = range();
      if (!r || !rows.length) return;
      if (!anchor) anchor = r[0];
      for (var i = r[0]; i <= r[1]; i++) rows[i - 1].classList.add('marked');
      rows[r[0] - 1].setAttribute('aria-current', 'location');
      var top = rows[r[0] - 1].offsetTop;
      var last = rows[r[1] - 1];
      var mark = document.createElement('div');
      mark.className = 'line-mark';
      mark.style.top = top + 'px';
      mark.style.height = (last.offsetTop + last.offsetHeight - top) + 'px';
      code.appendChild(mark);
      if (scroll) {
        var tall = mark.offsetHeight > window.innerHeight * 0.8;
        rows[r[0] - 1].scrollIntoView({ block: tall ? 'start' : 'center' });
        if (!tall && r[1] > r[0]) mark.scrollIntoView({ block: 'center' });
      }
    }

    gutter.addEventListener('click', function (e) {
      var a = e.target.closest && e.target.closest('a');
      if (!a || e.ctrlKey || e.metaKey || e.altKey || e.button) return;
      e.preventDefault();
      var n = Array.prototype.indexOf.call(rows, a) + 1;
      if (!e.shiftKey || !anchor) anchor = n;
      var from = Math.min(anchor, n), to = Math.max(anchor, n);
      history.replaceState(null, '', from === to ? '#L' + from : '#L' + from + '-L' + to);
      markLines(false);
    });
    window.addEventListener('hashchange', function () { anchor = 0; markLines(true); });

    // Wrapped lines take several rows; each line number is then as tall as its line, measured on a
    // hidden copy of the lines.
    function sizeRows() {
      var i;
      if (!wrap.checked) {
        for (i = 0; i < rows.length; i++) rows[i].style.height = '';
      } else if (rows.length) {
        var sizer = document.createElement('span');
        sizer.className = 'line-sizer';
        sizer.setAttribute('aria-hidden', 'true');
        for (i = 0; i < lines.length; i++) {
          var s = document.createElement('span');
          s.textContent = lines[i] || ' ';
          sizer.appendChild(s);
        }
        code.appendChild(sizer);
        var heights = Array.prototype.map.call(sizer.children, function (s) { return s.getBoundingClientRect().height; });
        code.removeChild(sizer);
        for (i = 0; i < rows.length; i++) rows[i].style.height = heights[i] + 'px';
      }
      markLines(false);
    }

    // Wrapping: the reader's last choice, else on for narrow screens.
    var stored = null;
    try { stored = localStorage.getItem('quippa.wrap'); } catch (e) { /* storage off */ }
    wrap.checked = stored === null ? window.matchMedia('(max-width: 40rem)').matches : stored === '1';
    wrap.addEventListener('change', function () {
      try { localStorage.setItem('quippa.wrap', wrap.checked ? '1' : '0'); } catch (e) { /* storage off */ }
      sizeRows();
    });
    var resizing = 0;
    window.addEventListener('resize', function () {
      cancelAnimationFrame(resizing);
      resizing = requestAnimationFrame(function () { if (wrap.checked) sizeRows(); else markLines(false); });
    });

    // The gutter's links go in after the first paint, while the highlighter works; the highlighted
    // text when it answers (and after the first paint too).
    var gutterDone = false;
    function finishGutter() {
      if (gutterDone) return;
      gutterDone = true;
      fillGutter();
      if (wrap.checked) sizeRows();
      markLines(!!range());
    }
    function afterPaint(f) {
      if (performance.getEntriesByName('first-paint').length) f();
      else requestAnimationFrame(function () { setTimeout(f, 0); });
    }
    afterPaint(finishGutter);

    function finish(html) {
      finishGutter();
      if (html != null) {
        code.innerHTML = html;
        code.appendChild(gutter);
        pre.classList.add('language-' + grammar);
        markLines(false);
      }
      pre.setAttribute('data-ready', '');
      if (window.performance && performance.mark) performance.mark('quippa-highlighted');
    }

    // Highlighting runs in a worker, so the page is painted and usable while it works; the grammar
    // comes from the list above, never from an address built from the stored language.
    var m = /(?:^|\s)language-(\S+)/.exec(code.className);
    var name = m ? m[1].toLowerCase() : '';
    var grammar = own(ALIASES, name) ? ALIASES[name] : name;
    function finishAfterPaint(html) { afterPaint(function () { finish(html); }); }
    if (!lines.length || !own(GRAMMARS, grammar) || !worker) {
      if (worker) worker.postMessage(null);  // it ends itself once loaded: nothing is cut off mid-way
      finishAfterPaint(null);
      return;
    }
    worker.onmessage = function (e) {
      worker.terminate();
      finishAfterPaint(e.data.html);
    };
    worker.onerror = function () {
      worker.terminate();
      finishAfterPaint(null);
    };
    worker.postMessage({ files: GRAMMARS[grammar], grammar: grammar, text: text });
  }
}());
