// The paste page's behaviour: line numbers that link their lines (#L12, #L3-L7) and take one Tab stop,
// highlighting off the main thread (the lines on screen first), line wrapping, copying, the links to
// the other views, "New from this", a QR code of the address, and keyboard shortcuts. The page reads
// fine without it. Pasted text is only ever handled as text (textContent, value); the highlighter's markup, which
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
    // The code block scrolls itself; its line numbers take the focus.
    pre.parentNode.removeAttribute('tabindex');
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
    // The names the front page's language list gives.
    var NAMES = {
      text: 'Plain text', bash: 'Shell', c: 'C', cpp: 'C++', csharp: 'C#', css: 'CSS', diff: 'Diff',
      docker: 'Dockerfile', go: 'Go', markup: 'HTML / XML', ini: 'INI', java: 'Java', javascript: 'JavaScript',
      json: 'JSON', kotlin: 'Kotlin', lua: 'Lua', makefile: 'Makefile', markdown: 'Markdown', perl: 'Perl',
      php: 'PHP', python: 'Python', ruby: 'Ruby', rust: 'Rust', sql: 'SQL', swift: 'Swift', toml: 'TOML',
      typescript: 'TypeScript', yaml: 'YAML'
    };
    var own = function (o, k) { return Object.prototype.hasOwnProperty.call(o, k); };

    // The code block opens with a line break after <code>, which is not part of the paste.
    var first = code.firstChild;
    if (first && first.nodeType === Node.TEXT_NODE && first.data.charAt(0) === '\n') {
      first.data = first.data.slice(1);
    }
    var text = code.textContent;
    var lines = text === '' ? [] : text.replace(/\n$/, '').split('\n');

    // The stored language, by the name the form gives it.
    var m = /(?:^|\s)language-(\S+)/.exec(code.className);
    var name = m ? m[1].toLowerCase() : '';
    var grammar = own(ALIASES, name) ? ALIASES[name] : name;
    var pill = document.querySelector('.meta .lang');
    var pillName = pill ? pill.textContent.toLowerCase() : '';
    if (own(ALIASES, pillName)) pillName = ALIASES[pillName];
    if (pill && own(NAMES, pillName)) pill.textContent = NAMES[pillName];

    var heading = document.querySelector('.title');
    var untitled = !heading.textContent;
    if (untitled) {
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

    // "New from this": the front page, filled with this paste's text, title and language. They travel
    // in this tab's session storage, never in an address.
    var newFrom = document.getElementById('new-from');
    newFrom.hidden = false;
    newFrom.addEventListener('click', function () {
      try {
        sessionStorage.setItem('quippa.from', JSON.stringify({
          text: text, title: untitled ? '' : heading.textContent, lang: own(NAMES, grammar) ? grammar : 'text'
        }));
      } catch (e) {
        say('This browser keeps no session storage: copy the text instead');
        return;
      }
      location.assign('/');
    });

    // Dialogs: the QR code and the shortcuts' help.
    Array.prototype.forEach.call(document.querySelectorAll('dialog .close'), function (b) {
      b.addEventListener('click', function () { b.closest('dialog').close(); });
    });

    // The QR code of the address as it stands (a marked range included), drawn here as SVG; its
    // library loads the first time it is asked for.
    var qrButton = document.getElementById('qr');
    var qrBox = document.getElementById('qr-box');
    var qrLib = null;
    qrButton.hidden = false;
    qrButton.addEventListener('click', function () {
      var address = location.href;
      if (!qrLib) {
        var at = function (f) { return new URL('vendor/' + f, script.src).href; };
        qrLib = Promise.all([import(at('lean-qr.js')), import(at('lean-qr-svg.js'))]);
      }
      qrLib.then(function (lib) {
        var svg = lib[1].toSvg(lib[0].generate(address), document, { on: '#000', off: '#fff', pad: 4 });
        svg.setAttribute('class', 'qr-code');
        svg.setAttribute('role', 'img');
        svg.setAttribute('aria-label', 'QR code of ' + address);
        var box = document.getElementById('qr-code');
        while (box.firstChild) box.removeChild(box.firstChild);
        box.appendChild(svg);
        document.getElementById('qr-address').textContent = address;
        if (!qrBox.open) qrBox.showModal();
      }, function () {
        qrLib = null;
        say('The QR code could not be drawn');
      });
    });

    // Shortcuts, listed by "?"; none while a field has the focus or with Ctrl, Alt or Meta held.
    var help = document.getElementById('help');
    var keysButton = document.getElementById('keys');
    keysButton.hidden = false;
    keysButton.addEventListener('click', function () { help.showModal(); });
    var click = function (id) { return function () { document.getElementById(id).click(); }; };
    var SHORTCUTS = {
      c: click('copy'), l: click('copy-link'), t: click('text'), d: click('download'), w: click('wrap'),
      n: click('new-from'), q: click('qr'), '?': function () { if (!help.open) help.showModal(); }
    };
    document.addEventListener('keydown', function (e) {
      if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented || e.isComposing) return;
      if (!own(SHORTCUTS, e.key) || document.querySelector('dialog[open]')) return;
      var t = e.target;
      if (t && t.closest && (t.isContentEditable || t.closest('textarea, select') ||
                             (t.closest('input') && !/^(checkbox|radio|button)$/.test(t.type)))) return;
      e.preventDefault();
      SHORTCUTS[e.key]();
    });

    // The link past the code moves the focus there without touching the address's marked lines.
    var textEnd = document.getElementById('text-end');
    document.querySelector('.skip').addEventListener('click', function (e) {
      e.preventDefault();
      textEnd.focus();
    });

    // Line numbers: one link per line, numbered by a counter in the style sheet. The column's room is
    // taken at once; its links come after the first paint, which they would hold up on long pastes.
    // The column is one Tab stop: the arrows, Page Up/Down and Home/End move between its links.
    var gutter = document.createElement('span');
    gutter.className = 'line-numbers-rows';
    var rows = gutter.children;
    code.classList.remove('line-numbers');
    pre.classList.add('line-numbers');
    code.appendChild(gutter);
    var stop = 0;  // the line whose link takes the Tab stop
    function fillGutter() {
      var links = [];
      for (var i = 1; i <= lines.length; i++) {
        links.push('<a href="#L' + i + '" aria-label="line ' + i + '" tabindex="-1"></a>');
      }
      gutter.innerHTML = links.join('');
      var r = range();
      setStop(r ? r[0] : 1);
    }
    function setStop(n) {
      if (!rows.length) return;
      if (stop && rows[stop - 1]) rows[stop - 1].tabIndex = -1;
      stop = n;
      rows[n - 1].tabIndex = 0;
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

    // Marks line n, or with `extend` the lines from the one marked last to n.
    function mark(n, extend) {
      if (!extend || !anchor) anchor = n;
      var from = Math.min(anchor, n), to = Math.max(anchor, n);
      history.replaceState(null, '', from === to ? '#L' + from : '#L' + from + '-L' + to);
      setStop(n);
      markLines(false);
    }
    gutter.addEventListener('click', function (e) {
      var a = e.target.closest && e.target.closest('a');
      if (!a || e.ctrlKey || e.metaKey || e.altKey || e.button) return;
      e.preventDefault();
      mark(Array.prototype.indexOf.call(rows, a) + 1, e.shiftKey);
    });
    gutter.addEventListener('keydown', function (e) {
      var a = e.target.closest && e.target.closest('a');
      if (!a || e.ctrlKey || e.metaKey || e.altKey) return;
      var n = Array.prototype.indexOf.call(rows, a) + 1;
      var page = Math.max(1, Math.floor(window.innerHeight / (a.offsetHeight || 20)) - 1);
      var to = { ArrowDown: n + 1, ArrowUp: n - 1, PageDown: n + page, PageUp: n - page, Home: 1, End: rows.length }[e.key];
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
    window.addEventListener('hashchange', function () {
      anchor = 0;
      var r = range();
      if (r) setStop(r[0]);
      markLines(true);
    });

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
    // On a long text the lines on screen are highlighted first (below), and the column waits for them
    // a little while.
    var lineHeight = parseFloat(getComputedStyle(pre).lineHeight) || 24;
    var screenful = Math.ceil(window.innerHeight / lineHeight) + 4;
    var partFirst = lines.length > 3 * screenful;
    afterPaint(function () { setTimeout(finishGutter, partFirst ? 500 : 0); });

    // The highlighted pieces: those on screen go in at once, the others a few at a time between
    // frames, so the page stays responsive and the reader sees colour where they look first.
    function linesOnScreen() {
      var box = code.getBoundingClientRect();
      var top = Math.max(0, -box.top), bottom = Math.min(box.height, window.innerHeight - box.top);
      if (bottom <= top) return [0, 0];
      // The line at a point: the text before the caret there, counted from the code's start.
      var at = function (y) {
        var hit = document.caretRangeFromPoint && document.caretRangeFromPoint(box.left + 1, box.top + y);
        if (!hit || hit.startContainer.nodeType !== Node.TEXT_NODE || !code.contains(hit.startContainer) ||
            gutter.contains(hit.startContainer)) return -1;
        var before = document.createRange();
        before.setStart(code, 0);
        before.setEnd(hit.startContainer, hit.startOffset);
        return before.toString().split('\n').length - 1;
      };
      var a = at(top + 1), b = at(bottom - 1);
      // Without a hit (a browser without the call, a blank spot), unwrapped rows bound the range.
      if (a < 0) a = wrap.checked ? 0 : Math.floor(top / lineHeight);
      if (b < 0) b = Math.ceil(bottom / lineHeight);
      return [a, b];
    }

    var finished = false;
    function finish(pieces) {
      finished = true;
      finishGutter();
      if (!pieces) {
        ready();
        return;
      }
      // The plain text, cut into the same pieces, stands in until each piece's markup goes in.
      var spans = [], at = 0, visible = linesOnScreen(), first = 0, line = 0;
      if (part) code.removeChild(part);
      var frag = document.createDocumentFragment();
      pieces.forEach(function (p, i) {
        var end = at;
        for (var k = 0; k < p.lines; k++) {
          var j = text.indexOf('\n', end);
          if (j < 0) break;
          end = j + 1;
        }
        if (i === pieces.length - 1) end = text.length;
        var span = document.createElement('span');
        span.className = 'piece';
        span.textContent = text.slice(at, end);
        frag.appendChild(span);
        spans.push(span);
        if (line <= visible[0]) first = i;
        at = end;
        line += p.lines;
      });
      Array.prototype.slice.call(code.childNodes).forEach(function (n) {
        if (n.nodeType === Node.TEXT_NODE) code.removeChild(n);
      });
      code.insertBefore(frag, code.firstChild);
      pre.classList.add('language-' + grammar);
      // On screen first, then onwards from there, then what lies above.
      var order = [];
      for (var i = first; i < spans.length; i++) order.push(i);
      for (i = first - 1; i >= 0; i--) order.push(i);
      var onScreen = 0;
      for (line = 0, i = 0; i < pieces.length; line += pieces[i].lines, i++) {
        if (i >= first && line <= visible[1]) onScreen++;
      }
      var put = function (i) { spans[i].innerHTML = pieces[i].html; };
      order.slice(0, onScreen).forEach(put);
      var rest = order.slice(onScreen);
      (function more() {
        var until = performance.now() + 40;
        while (rest.length && performance.now() < until) put(rest.shift());
        if (rest.length) setTimeout(more, 0);
        else ready();
      })();
    }
    // The lines on screen, highlighted on their own, stand in for their plain text until the pieces come.
    var part = null;
    function showPart(p) {
      var plain = code.firstChild;
      if (!plain || plain.nodeType !== Node.TEXT_NODE || plain.data.length !== text.length) return;
      plain.splitText(p.to);
      var middle = plain.splitText(p.from);
      part = document.createElement('span');
      part.className = 'piece';
      part.innerHTML = p.html;
      code.replaceChild(part, middle);
    }
    function ready() {
      markLines(false);
      pre.setAttribute('data-ready', '');
      if (window.performance && performance.mark) performance.mark('quippa-highlighted');
    }

    // Highlighting runs in a worker, so the page is painted and usable while it works; the grammar
    // comes from the list above, never from an address built from the stored language.
    function finishAfterPaint(pieces) { afterPaint(function () { finish(pieces); }); }
    if (!lines.length || !own(GRAMMARS, grammar) || !worker) {
      if (worker) worker.postMessage(null);  // it ends itself once loaded: nothing is cut off mid-way
      finishAfterPaint(null);
      return;
    }
    worker.onmessage = function (e) {
      worker.terminate();
      finishAfterPaint(e.data.pieces);
    };
    worker.onerror = function () {
      worker.terminate();
      finishAfterPaint(null);
    };
    worker.postMessage({ files: GRAMMARS[grammar], grammar: grammar, text: text, size: 100 });
    // A long text: the lines on screen are highlighted here at once, with the same files (from the
    // browser's cache), while the worker reads the whole. The files are fetched at once and run after
    // the first paint, which they would hold up.
    var files = ['prism-core.min.js'].concat((GRAMMARS[grammar] || []).map(function (f) {
      return new URL('vendor/components/prism-' + f + '.min.js', script.src).href;
    }));
    files[0] = new URL('vendor/' + files[0], script.src).href;
    if (partFirst) {
      files.forEach(function (f) {
        var l = document.createElement('link');
        l.rel = 'preload';
        l.as = 'script';
        l.href = f;
        document.head.appendChild(l);
      });
      afterPaint(highlightOnScreen);
    }
    function highlightOnScreen() {
      if (finished) return;
      window.Prism = window.Prism || { manual: true, disableWorkerMessageHandler: true };
      var left = files.length;
      files.forEach(function (f) {
        var s = document.createElement('script');
        s.src = f;
        s.async = false;  // in order
        s.onload = function () { if (--left === 0) afterPaint(onScreen); };
        document.head.appendChild(s);
      });
      function onScreen() {
        var g = window.Prism && Prism.languages && Prism.languages[grammar];
        if (finished || !g) return;
        // Around the marked lines, else those in view (the page is not yet scrolled to a mark).
        var marked = range();
        var span = marked ? [Math.max(0, marked[0] - 1 - screenful), marked[1] + screenful] : linesOnScreen();
        var a = Math.max(0, span[0] - 2), b = Math.min(lines.length, span[1] + 2, a + 3 * screenful);
        var from = 0, to;
        for (var i = 0; i < a; i++) from = text.indexOf('\n', from) + 1;
        to = from;
        for (; i < b && to >= 0; i++) to = text.indexOf('\n', to) + 1;
        if (to <= 0) to = text.length;
        showPart({ from: from, to: to, html: Prism.highlight(text.slice(from, to), g, grammar) });
        setTimeout(finishGutter, 0);
      }
    }
  }
}());
