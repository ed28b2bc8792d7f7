// The front page's behaviour, one module per concept; without it the form posts as a plain form.
// The language guesser, a classic script of its own, loads after the first paint.
import * as form from './front/form.js';
import * as language from './front/language.js';
import * as clone from './front/clone.js';
import * as editor from './front/editor.js';
import * as file from './front/file.js';
import { assetUrl, afterPaint } from './common.js';

const page = form.init();
if (page) {
  language.init(page);
  clone.init(page);
  editor.init(page);
  file.init(page);
  page.noteTitle();
  page.recount();
  afterPaint(() => {
    const s = document.createElement('script');
    s.src = assetUrl(import.meta.url, 'guess.js');
    s.onload = () => { if (page.area.value) page.language.guess(true); };
    document.head.appendChild(s);
  });
}
