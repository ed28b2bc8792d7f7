// The form: it posts with fetch and goes straight to the new paste, counts the bytes against the
// size limit (data-max-size, the server's max_size) and cuts only when the user agrees, shows this
// site's own address in the shell help, and shows a title as the paste page will. Without scripts
// it posts as a plain form. Text is only ever handled as text.

// The longest start of `bytes` that is at most `limit` bytes and ends on a whole code point.
export function cutLength(bytes, limit) {
  if (bytes.length <= limit) return bytes.length;
  let n = limit;
  while (n > 0 && (bytes[n] & 0xc0) === 0x80) n--;
  return n;
}

// The title as the paste page will show it: a stored title ends at its first ":" and loses the
// blanks (not tabs) at its ends.
export const shownTitle = t => t.split(':')[0].replace(/^ +| +$/g, '');

// The page the other front modules share, or null when it has no form.
export function init() {
  const form = document.querySelector('form.new');
  if (!form) return null;
  const area = form.elements.paste, title = form.elements.title, lang = form.elements.lang;
  const submit = form.querySelector('button[type=submit]');
  const count = document.getElementById('count');
  const problem = document.getElementById('problem');
  const problemText = document.getElementById('problem-text');
  const cut = document.getElementById('cut');
  const titleNote = document.getElementById('title-note');
  let max = Number(form.getAttribute('data-max-size'));
  if (!(max >= 0)) max = 4096;
  const encoder = new TextEncoder();

  document.querySelectorAll('.origin').forEach(e => { e.textContent = location.origin; });
  document.querySelectorAll('.nojs').forEach(e => { e.hidden = true; });
  // The fetch path always goes to the paste itself, so the choice of answer has no use here.
  document.getElementById('show').hidden = true;
  document.getElementById('editor-help').hidden = false;
  count.hidden = false;

  const page = {
    form, area, title, lang, submit,
    // The text as it will be sent: line ends as LF.
    text: () => area.value.replace(/\r\n?/g, '\n'),
    offered: l => typeof l === 'string' && Array.prototype.some.call(lang.options, o => o.value === l),
    showProblem(message, offerCut) {
      problemText.textContent = message;
      cut.hidden = !offerCut;
      if (offerCut) cut.textContent = 'Cut to ' + max + ' bytes and create paste';
      problem.hidden = false;
    },
    hideProblem() { problem.hidden = true; },
    recount() {
      const n = encoder.encode(page.text()).length;
      count.textContent = n + ' / ' + max + ' bytes' + (n > max ? ' · ' + (n - max) + ' over the limit' : '');
      count.classList.toggle('over', n > max);
      return n;
    },
    noteTitle() {
      const t = title.value;
      titleNote.hidden = t.indexOf(':') < 0;
      if (titleNote.hidden) return;
      const shown = shownTitle(t);
      titleNote.textContent = shown
        ? 'The paste page will show the title as \u201c' + shown + '\u201d: a title ends at its first \u201c:\u201d.'
        : 'The paste page will show \u201cUntitled\u201d: a title ends at its first \u201c:\u201d.';
    },
    // Set by the other modules: what a sent paste ends.
    onSent: [],
  };
  title.addEventListener('input', page.noteTitle);
  area.addEventListener('input', () => { page.recount(); page.hideProblem(); });

  let busy = false;
  const idle = () => { busy = false; submit.disabled = false; };
  function send(content) {
    busy = true;
    submit.disabled = true;
    page.hideProblem();
    const body = new URLSearchParams();
    body.set('title', title.value);
    body.set('lang', lang.value);
    body.set('paste', content);
    fetch(form.action, { method: 'POST', body }).then(reply => reply.text().then(answer => {
      const link = answer.replace(/\n$/, '');
      const type = reply.headers.get('Content-Type') || '';
      if (reply.ok && /^text\/plain/.test(type) && /^https?:\/\/[^\s/]+\/[0-9a-f]{16}$/.test(link)) {
        page.onSent.forEach(f => f());
        location.assign(link);
        return;
      }
      if (/^text\/plain/.test(type) && answer.trim()) {
        page.showProblem('The paste was not stored: ' + answer.trim());
      } else {
        page.showProblem('The paste was not stored: the server did not accept the form (status ' + reply.status + ').');
      }
      idle();
    })).catch(() => {
      page.showProblem('The paste was not stored: the server could not be reached.');
      idle();
    });
  }

  // A page brought back from the history cache is ready for another paste.
  window.addEventListener('pageshow', () => {
    idle();
    page.noteTitle();
  });

  form.addEventListener('submit', e => {
    e.preventDefault();
    if (busy) return;
    const n = page.recount();
    if (n > max) {
      page.showProblem('The text is ' + n + ' bytes, ' + (n - max) + ' over the limit of ' + max +
                       ' bytes. Shorten it, or cut it at the limit.', true);
      return;
    }
    send(page.text());
  });

  cut.addEventListener('click', () => {
    const bytes = encoder.encode(page.text());
    const kept = new TextDecoder().decode(bytes.subarray(0, cutLength(bytes, max)));
    area.value = kept;
    page.recount();
    send(kept);
  });
  return page;
}
