// The paste page as the other modules see it: the code block and its text, the stored language,
// the status line, and the few things every part of the page shows the same way (the title, the
// language's name, the date, the links to the other views). Pasted text is only ever handled as
// text (textContent, value).
import { ALIASES, NAMES } from '../languages.js';
import { own } from '../common.js';

// The page, or null when it holds no paste. `scriptUrl` is the page script's address: the static
// files (the worker, the vendored libraries) lie beside it.
export function readPage(scriptUrl, worker) {
  const code = document.querySelector('.code pre > code');
  if (!code) {
    if (worker) worker.postMessage(null);
    return null;
  }
  const pre = code.parentNode;
  // The code block scrolls itself; its line numbers take the focus.
  pre.parentNode.removeAttribute('tabindex');

  // The code block opens with a line break after <code>, which is not part of the paste.
  const first = code.firstChild;
  if (first && first.nodeType === Node.TEXT_NODE && first.data.charAt(0) === '\n') first.data = first.data.slice(1);
  const text = code.textContent;
  const lines = text === '' ? [] : text.replace(/\n$/, '').split('\n');
  if (!lines.length) pre.classList.add('empty');

  // The stored language, by the name the form gives it.
  const m = /(?:^|\s)language-(\S+)/.exec(code.className);
  const name = m ? m[1].toLowerCase() : '';
  const grammar = own(ALIASES, name) ? ALIASES[name] : name;
  const pill = document.querySelector('.meta .lang');
  let pillName = pill ? pill.textContent.toLowerCase() : '';
  if (own(ALIASES, pillName)) pillName = ALIASES[pillName];
  if (pill && own(NAMES, pillName)) pill.textContent = NAMES[pillName];

  const heading = document.querySelector('.title');
  const untitled = !heading.textContent;
  if (untitled) {
    heading.textContent = 'Untitled';
    heading.classList.add('untitled');
    document.title = 'Untitled · Quippa';
  }

  // The other views, from this page's own address.
  const here = location.pathname.replace(/\/+$/, '');
  [['raw', '/raw'], ['text', '/text'], ['download', '/text?download']].forEach(([id, path]) => {
    const a = document.getElementById(id);
    a.href = here + path;
    a.hidden = false;
  });

  // The date as stored is exact but long; show its first part and keep the whole in a tooltip.
  const date = document.querySelector('.date');
  const d = date && /^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\S* \S+ (\S+)/.exec(date.textContent);
  if (d) {
    date.title = date.textContent;
    date.textContent = d[1] + ' ' + d[2];
  }

  // The link past the code moves the focus there without touching the address's marked lines.
  const textEnd = document.getElementById('text-end');
  document.querySelector('.skip').addEventListener('click', e => {
    e.preventDefault();
    textEnd.focus();
  });
  document.querySelectorAll('dialog .close').forEach(b => {
    b.addEventListener('click', () => { b.closest('dialog').close(); });
  });

  const status = document.getElementById('status');
  let sayTimer = 0;
  const root = new URL('.', scriptUrl);
  return {
    code, pre, text, lines, grammar, worker,
    title: untitled ? '' : heading.textContent,
    wrap: document.getElementById('wrap'),
    vendor: file => new URL('vendor/' + file, root).href,
    say(message) {
      status.textContent = message;
      clearTimeout(sayTimer);
      sayTimer = setTimeout(() => { status.textContent = ''; }, 2000);
    },
    // The marked lines from the address: #L12 or #L3-L7, limited to the paste's lines.
    range() {
      const r = /^#L(\d+)(?:-L?(\d+))?$/.exec(location.hash);
      if (!r) return null;
      let a = Number(r[1]), b = r[2] ? Number(r[2]) : a;
      if (a > b) [a, b] = [b, a];
      if (a < 1 || a > lines.length) return null;
      return [a, Math.min(b, lines.length)];
    },
  };
}
