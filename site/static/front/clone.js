// "New from this": a paste page leaves its text, title and language in this tab's session storage.
// They fill the form and stay there, with the user's edits, across a reload, until the new paste is
// sent or the text is cleared.
const KEY = 'quippa.from';

export function init(page) {
  const { area, title, lang } = page;
  let from = null;
  try { from = JSON.parse(sessionStorage.getItem(KEY)); } catch { from = null; }
  if (!from || typeof from.text !== 'string') return false;

  area.value = from.text;
  title.value = typeof from.title === 'string' ? from.title : '';
  lang.value = page.offered(from.lang) ? from.lang : 'text';
  page.language.choose();  // the language the paste was made with, or the user's since
  area.focus();
  area.setSelectionRange(0, 0);

  let live = true;
  const forget = () => {
    live = false;
    try { sessionStorage.removeItem(KEY); } catch { /* storage off */ }
  };
  const keep = () => {
    if (!live) return;
    if (!area.value) {
      forget();
      return;
    }
    try {
      sessionStorage.setItem(KEY, JSON.stringify({ text: area.value, title: title.value, lang: lang.value }));
    } catch { /* storage full or off: the form keeps what it has */ }
  };
  area.addEventListener('input', keep);
  title.addEventListener('input', keep);
  lang.addEventListener('change', keep);
  page.onSent.push(forget);
  return true;
}
