// The front page's behaviour: the form posts with fetch and goes straight to the new paste, counts the
// bytes against the size limit (data-max-size, the server's max_size) and cuts only when the user
// agrees, edits like a code editor (Tab, Ctrl+Enter, files), and shows this site's own address in the
// shell help, guesses the language until the user picks one, and shows a title as the paste page will.
// Without it the form posts as a plain form. Text is only ever handled as text.
(function () {
  'use strict';

  var form = document.querySelector('form.new');
  if (!form) return;
  var area = form.elements.paste;
  var title = form.elements.title;
  var lang = form.elements.lang;
  var submit = form.querySelector('button[type=submit]');
  var count = document.getElementById('count');
  var problem = document.getElementById('problem');
  var problemText = document.getElementById('problem-text');
  var cut = document.getElementById('cut');
  var file = document.getElementById('file');
  var guessed = document.getElementById('guessed');
  var titleNote = document.getElementById('title-note');
  var max = Number(form.getAttribute('data-max-size'));
  if (!(max >= 0)) max = 4096;
  var encoder = new TextEncoder();

  // What the shell help and the size hint say for scripts off.
  Array.prototype.forEach.call(document.querySelectorAll('.origin'), function (e) {
    e.textContent = location.origin;
  });
  Array.prototype.forEach.call(document.querySelectorAll('.nojs'), function (e) { e.hidden = true; });
  // The fetch path always goes to the paste itself, so the choice of answer has no use here.
  document.getElementById('show').hidden = true;
  document.getElementById('editor-help').hidden = false;
  file.parentNode.hidden = false;
  count.hidden = false;

  // The text as it will be sent: line ends as LF.
  function text() { return area.value.replace(/\r\n?/g, '\n'); }

  // The longest start of `bytes` that is at most `limit` bytes and ends on a whole code point.
  function cutLength(bytes, limit) {
    if (bytes.length <= limit) return bytes.length;
    var n = limit;
    while (n > 0 && (bytes[n] & 0xc0) === 0x80) n--;
    return n;
  }

  function showProblem(message, offerCut) {
    problemText.textContent = message;
    cut.hidden = !offerCut;
    if (offerCut) cut.textContent = 'Cut to ' + max + ' bytes and create paste';
    problem.hidden = false;
  }

  function hideProblem() { problem.hidden = true; }

  function recount() {
    var n = encoder.encode(text()).length;
    count.textContent = n + ' / ' + max + ' bytes' + (n > max ? ' · ' + (n - max) + ' over the limit' : '');
    count.classList.toggle('over', n > max);
    return n;
  }

  function store(key, value) {
    try { localStorage.setItem(key, value); } catch (e) { /* storage off */ }
  }
  function offered(l) {
    return typeof l === 'string' && Array.prototype.some.call(lang.options, function (o) { return o.value === l; });
  }

  // The title as the paste page will show it: a stored title ends at its first ":" and loses the
  // blanks (not tabs) at its ends.
  function shownTitle(t) { return t.split(':')[0].replace(/^ +| +$/g, ''); }
  function noteTitle() {
    var t = title.value;
    titleNote.hidden = t.indexOf(':') < 0;
    if (titleNote.hidden) return;
    var shown = shownTitle(t);
    titleNote.textContent = shown
      ? 'The paste page will show the title as \u201c' + shown + '\u201d: a title ends at its first \u201c:\u201d.'
      : 'The paste page will show \u201cUntitled\u201d: a title ends at its first \u201c:\u201d.';
  }
  title.addEventListener('input', noteTitle);

  // The language: a choice made here is the user's, kept and remembered as the next default. Until
  // then it is guessed from the text (and a file's name) as they type, paste or load a file, and says
  // so; a guess that finds nothing goes back to the default.
  var chosen = false;
  var fallback = 'text';
  var fileName = null;
  try {
    var last = localStorage.getItem('quippa.lang');
    if (offered(last)) fallback = last;
  } catch (e) { /* storage off */ }
  // A value the browser brought back (Back, a reload) is kept as it was.
  if (lang.value === 'text') lang.value = fallback;

  function choose(l) {
    chosen = true;
    guessed.hidden = true;
    store('quippa.lang', l);
  }
  lang.addEventListener('change', function () { choose(lang.value); });
  guessed.addEventListener('click', function () { choose(lang.value); lang.focus(); });

  function guess() {
    if (chosen) return;
    var text = area.value;
    if (!text || title.value !== fileName) fileName = null;  // the file's name counts while it titles the text
    var g = null;
    try {
      if (window.quippaGuess) g = window.quippaGuess.guess(text, fileName);
    } catch (e) { g = null; }
    if (!offered(g) || g === 'text') g = fileName ? languageOf(fileName) : null;
    if (g && g !== 'text') {
      lang.value = g;
      guessed.hidden = false;
    } else {
      lang.value = g || fallback;
      guessed.hidden = true;
    }
  }
  var guessing = 0;
  function guessSoon() {
    clearTimeout(guessing);
    guessing = setTimeout(guess, 150);
  }

  area.addEventListener('input', function () { recount(); hideProblem(); guessSoon(); });

  // "New from this" on a paste page leaves the paste's text, title and language for this page.
  var from = null;
  try {
    from = JSON.parse(sessionStorage.getItem('quippa.from'));
    sessionStorage.removeItem('quippa.from');
  } catch (e) { from = null; }
  if (from && typeof from.text === 'string') {
    area.value = from.text;
    title.value = typeof from.title === 'string' ? from.title : '';
    lang.value = offered(from.lang) ? from.lang : 'text';
    chosen = true;  // the language the paste was made with
    area.focus();
    area.setSelectionRange(0, 0);
  } else if (area.value) {
    guess();
  }
  noteTitle();
  recount();

  var busy = false;
  function send(content) {
    busy = true;
    submit.disabled = true;
    hideProblem();
    var body = new URLSearchParams();
    body.set('title', title.value);
    body.set('lang', lang.value);
    body.set('paste', content);
    fetch(form.action, { method: 'POST', body: body }).then(function (reply) {
      return reply.text().then(function (answer) {
        var link = answer.replace(/\n$/, '');
        var type = reply.headers.get('Content-Type') || '';
        if (reply.ok && /^text\/plain/.test(type) && /^https?:\/\/[^\s/]+\/[0-9a-f]{16}$/.test(link)) {
          location.assign(link);
          return;
        }
        if (/^text\/plain/.test(type) && answer.trim()) {
          showProblem('The paste was not stored: ' + answer.trim());
        } else {
          showProblem('The paste was not stored: the server did not accept the form (status ' + reply.status + ').');
        }
        busy = false;
        submit.disabled = false;
      });
    }).catch(function () {
      showProblem('The paste was not stored: the server could not be reached.');
      busy = false;
      submit.disabled = false;
    });
  }

  // A page brought back from the history cache is ready for another paste.
  window.addEventListener('pageshow', function () {
    busy = false;
    submit.disabled = false;
    noteTitle();
  });

  form.addEventListener('submit', function (e) {
    e.preventDefault();
    if (busy) return;
    var n = recount();
    if (n > max) {
      showProblem('The text is ' + n + ' bytes, ' + (n - max) + ' over the limit of ' + max +
                  ' bytes. Shorten it, or cut it at the limit.', true);
      return;
    }
    send(text());
  });

  cut.addEventListener('click', function () {
    var bytes = encoder.encode(text());
    var kept = new TextDecoder().decode(bytes.subarray(0, cutLength(bytes, max)));
    area.value = kept;
    recount();
    send(kept);
  });

  // Editing: Tab indents and Shift+Tab outdents the selected lines; Esc lets the next Tab leave the
  // field, so keyboard users are never trapped; Ctrl/Cmd+Enter submits.
  var escaped = false;
  function lineStart(s, i) { return s.lastIndexOf('\n', i - 1) + 1; }

  // Replaces `from`..`to` with `by` through the editing commands where they exist, so undo works.
  function replaceRange(from, to, by) {
    area.setSelectionRange(from, to);
    if (!document.execCommand || !document.execCommand('insertText', false, by)) {
      area.setRangeText(by, from, to, 'end');
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }

  function indent(outdent) {
    var s = area.value, a = area.selectionStart, b = area.selectionEnd;
    if (!outdent && s.lastIndexOf('\n', b - 1) < a) {
      replaceRange(a, b, '\t');
      return;
    }
    var from = lineStart(s, a);
    var to = b > a && s.charAt(b - 1) === '\n' ? b - 1 : b;
    var lines = s.slice(from, to).split('\n');
    var changed = lines.map(function (l) { return outdent ? l.replace(/^\t/, '') : '\t' + l; });
    var block = changed.join('\n');
    if (block === s.slice(from, to)) return;
    var firstShift = changed[0].length - lines[0].length;
    replaceRange(from, to, block);
    area.setSelectionRange(Math.max(from, a + firstShift), b + block.length - (to - from));
  }

  form.addEventListener('keydown', function (e) {
    if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') {
      e.preventDefault();
      if (form.requestSubmit) form.requestSubmit(); else submit.click();
    }
  });
  area.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') { escaped = true; return; }
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) return;
    if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) {
      if (e.key !== 'Shift') escaped = false;
      return;
    }
    if (escaped) { escaped = false; return; }
    e.preventDefault();
    indent(e.shiftKey);
  });
  area.addEventListener('blur', function () { escaped = false; });

  // A file, dropped on the text or chosen, fills the text, the title and, unless the user has chosen
  // one, the language guessed from its name and text. It is read here; the form sends only its fields.
  // A file that is not text (a NUL byte, or not UTF-8 in its first 8 KiB) is refused whole.
  var byExtension = {
    sh: 'bash', bash: 'bash', zsh: 'bash', c: 'c', h: 'c', cc: 'cpp', cpp: 'cpp', cxx: 'cpp', hh: 'cpp',
    hpp: 'cpp', hxx: 'cpp', cs: 'csharp', css: 'css', diff: 'diff', patch: 'diff', dockerfile: 'docker',
    go: 'go', html: 'markup', htm: 'markup', xml: 'markup', svg: 'markup', ini: 'ini', cfg: 'ini',
    java: 'java', js: 'javascript', mjs: 'javascript', cjs: 'javascript', json: 'json', kt: 'kotlin',
    kts: 'kotlin', lua: 'lua', mk: 'makefile', makefile: 'makefile', md: 'markdown', markdown: 'markdown',
    pl: 'perl', pm: 'perl', php: 'php', py: 'python', rb: 'ruby', rs: 'rust', sql: 'sql', swift: 'swift',
    toml: 'toml', ts: 'typescript', yaml: 'yaml', yml: 'yaml', txt: 'text', log: 'text'
  };

  function languageOf(name) {
    var lower = name.toLowerCase();
    var dot = lower.lastIndexOf('.');
    var key = dot > 0 ? lower.slice(dot + 1) : lower;  // "Makefile", "Dockerfile" name their language
    if (!Object.prototype.hasOwnProperty.call(byExtension, key)) return null;
    var l = byExtension[key];
    return offered(l) ? l : null;
  }

  function isText(bytes) {
    if (bytes.indexOf(0) >= 0) return false;
    try {
      new TextDecoder('utf-8', { fatal: true }).decode(bytes, { stream: true });  // a cut character waits
      return true;
    } catch (e) {
      return false;
    }
  }

  function load(f) {
    f.slice(0, 8192).arrayBuffer().then(function (head) {
      if (!isText(new Uint8Array(head))) {
        showProblem('\u201c' + f.name + '\u201d is not a text file (it holds NUL bytes or is not UTF-8), ' +
                    'so nothing was loaded.');
        return null;
      }
      return f.text().then(function (content) {
        area.value = content.replace(/\r\n?/g, '\n');
        title.value = f.name;
        fileName = f.name;
        guess();
        noteTitle();
        recount();
        hideProblem();
        area.focus();
      });
    }).catch(function () {
      showProblem('The file could not be read.');
    });
  }

  file.addEventListener('change', function () {
    if (file.files.length) load(file.files[0]);
    file.value = '';
  });

  function carriesFiles(e) {
    return e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types, 'Files') >= 0;
  }
  area.addEventListener('dragover', function (e) {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    area.classList.add('dropping');
  });
  area.addEventListener('dragleave', function () { area.classList.remove('dropping'); });
  area.addEventListener('drop', function (e) {
    area.classList.remove('dropping');
    if (!e.dataTransfer || !e.dataTransfer.files.length) return;
    e.preventDefault();
    load(e.dataTransfer.files[0]);
  });
}());
