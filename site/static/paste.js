// The paste page's behaviour, one module per concept; the page reads fine without it. The
// highlighter starts loading while the page is still being parsed (this module is async); the rest
// waits for the whole page.
import * as highlighting from './paste/highlighting.js';
import { readPage } from './paste/page.js';
import * as gutter from './paste/gutter.js';
import * as copy from './paste/copy.js';
import * as qr from './paste/qr.js';
import * as shortcuts from './paste/shortcuts.js';
import * as menu from './paste/menu.js';

const worker = highlighting.start(import.meta.url);
const start = () => {
  const page = readPage(import.meta.url, worker);
  if (!page) return;
  page.gutter = gutter.init(page);
  [copy, qr, shortcuts, menu, highlighting].forEach(m => m.init(page));
};
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
