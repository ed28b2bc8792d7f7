// The paste page's behaviour: highlighting, links to single lines (#L12), line wrapping, copying and
// the link to the bare view. The page reads fine without it. Pasted text is only ever handled as
// text (textContent, value): nothing here parses it as markup.
(function () {
  'use strict';

  var code = document.querySelector('.code pre > code');
  if (!code) return;
  var pre = code.parentNode;
  var wrap = document.getElementById('wrap');
  var copy = document.getElementById('copy');
  var raw = document.getElementById('raw');
  var status = document.getElementById('status');

  // The code block opens with a line break after <code>, which is not part of the paste.
  var first = code.firstChild;
  if (first && first.nodeType === Node.TEXT_NODE && first.data.charAt(0) === '\n') {
    first.data = first.data.slice(1);
  }
  var text = code.textContent;

  if (!document.querySelector('.title').textContent) document.title = 'Untitled · Quippa';

  raw.href = location.pathname.replace(/\/+$/, '') + '/raw';
  raw.hidden = false;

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

  function copyFallback() {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
    document.body.removeChild(area);
    say(ok ? 'Copied' : 'Copying failed: select the text instead');
  }

  copy.hidden = false;
  copy.addEventListener('click', function () {
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(function () { say('Copied'); }, copyFallback);
    } else {
      copyFallback();
    }
  });

  // Line numbers: the plugin draws one empty span per line; each becomes the anchor of its line.
  function rows() {
    var r = code.querySelector('.line-numbers-rows');
    return r ? r.children : [];
  }

  function markLine(scroll) {
    var old = code.querySelector('.line-mark');
    if (old) old.parentNode.removeChild(old);
    var prev = code.querySelector('.line-numbers-rows > .marked');
    if (prev) prev.classList.remove('marked');

    var m = /^#L(\d+)$/.exec(location.hash);
    var row = m && rows()[Number(m[1]) - 1];
    if (!row) return;
    row.classList.add('marked');
    var mark = document.createElement('div');
    mark.className = 'line-mark';
    mark.style.top = row.offsetTop + 'px';
    mark.style.height = row.offsetHeight + 'px';
    code.appendChild(mark);
    if (scroll) row.scrollIntoView({ block: 'center' });
  }

  function resize() {
    var r = rows();
    if (!wrap.checked) {
      // The plugin sizes rows only for wrapping blocks, so their heights are cleared here.
      for (var i = 0; i < r.length; i++) r[i].style.height = '';
    } else if (window.Prism && Prism.plugins.lineNumbers) {
      Prism.plugins.lineNumbers.resize(pre);
    }
    markLine(false);
  }

  code.addEventListener('click', function (e) {
    var row = e.target;
    if (!row.parentNode || !row.parentNode.classList || !row.parentNode.classList.contains('line-numbers-rows')) return;
    var n = Array.prototype.indexOf.call(row.parentNode.children, row) + 1;
    history.replaceState(null, '', '#L' + n);
    markLine(false);
  });
  window.addEventListener('hashchange', function () { markLine(true); });

  try { wrap.checked = localStorage.getItem('quippa.wrap') === '1'; } catch (e) { /* storage off */ }
  wrap.addEventListener('change', function () {
    try { localStorage.setItem('quippa.wrap', wrap.checked ? '1' : '0'); } catch (e) { /* storage off */ }
    resize();
  });
  window.addEventListener('resize', function () { markLine(false); });

  if (!window.Prism) return;
  var jumped = false;
  Prism.hooks.add('line-numbers', function (env) {
    if (env.element !== code) return;
    var r = rows();
    for (var i = 0; i < r.length; i++) r[i].title = 'Link to line ' + (i + 1);
    markLine(!jumped && /^#L\d+$/.test(location.hash));
    jumped = true;
    pre.setAttribute('data-ready', '');
  });
  Prism.highlightElement(code);
}());
