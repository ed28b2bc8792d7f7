// Copying the text and the link, and "New from this": the front page, filled with this paste's
// text, title and language, which travel in this tab's session storage, never in an address.
import { NAMES } from '../languages.js';
import { own } from '../common.js';

export function init(page) {
  // The Clipboard API exists only in secure contexts; on plain http a selected text area is copied.
  function copyFallback(value, done) {
    const area = document.createElement('textarea');
    area.value = value;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    area.remove();
    page.say(ok ? done : 'Copying failed: select the text instead');
  }

  function copyText(value, done) {
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(value).then(() => page.say(done), () => copyFallback(value, done));
    } else {
      copyFallback(value, done);
    }
  }

  [['copy', () => page.text, 'Copied'], ['copy-link', () => location.href, 'Link copied']].forEach(([id, value, done]) => {
    const button = document.getElementById(id);
    button.hidden = false;
    button.addEventListener('click', () => copyText(value(), done));
  });

  const newFrom = document.getElementById('new-from');
  newFrom.hidden = false;
  newFrom.addEventListener('click', () => {
    try {
      sessionStorage.setItem('quippa.from', JSON.stringify({
        text: page.text, title: page.title, lang: own(NAMES, page.grammar) ? page.grammar : 'text'
      }));
    } catch {
      page.say('This browser keeps no session storage: copy the text instead');
      return;
    }
    location.assign('/');
  });
}
