// The "More" menu: on a narrow screen the toolbar keeps Copy, Copy link and Text, and the rest (the
// style sheet hides them there) are reached through one menu button, by pointer or keyboard: Enter,
// Space or the arrows open it, the arrows, Home and End move in it, Esc closes it, Tab leaves it.
export function init(page) {
  const button = document.getElementById('more');
  const list = document.getElementById('more-menu');
  if (!button || !list) return;
  const extras = Array.from(document.querySelectorAll('.toolbar .more-item'));
  const items = extras.map(original => {
    const item = document.createElement('button');
    item.type = 'button';
    item.tabIndex = -1;
    item.textContent = original.textContent.trim();
    const box = original.htmlFor && document.getElementById(original.htmlFor);
    item.setAttribute('role', box ? 'menuitemcheckbox' : 'menuitem');
    item.addEventListener('click', () => {
      close(true);
      original.click();
    });
    list.appendChild(item);
    return { item, box };
  });
  button.hidden = false;
  button.closest('.toolbar').classList.add('with-more');

  const isOpen = () => button.getAttribute('aria-expanded') === 'true';
  function open(at) {
    for (const { item, box } of items) if (box) item.setAttribute('aria-checked', String(box.checked));
    list.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    focusItem(at);
  }
  function close(refocus) {
    if (!isOpen()) return;
    list.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    if (refocus) button.focus();
  }
  function focusItem(i) {
    const n = items.length;
    items[((i % n) + n) % n].item.focus();
  }
  const current = () => items.findIndex(({ item }) => item === document.activeElement);

  button.addEventListener('click', () => { if (isOpen()) close(false); else open(0); });
  button.addEventListener('keydown', e => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    open(e.key === 'ArrowDown' ? 0 : items.length - 1);
  });
  list.addEventListener('keydown', e => {
    const i = current();
    const to = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: items.length - 1 }[e.key];
    if (to !== undefined) {
      e.preventDefault();
      focusItem(to);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      close(true);
    } else if (e.key === 'Tab') {
      close(false);
    }
  });
  document.addEventListener('pointerdown', e => {
    if (isOpen() && !list.contains(e.target) && !button.contains(e.target)) close(false);
  });
  list.addEventListener('focusout', e => {
    if (isOpen() && !list.contains(e.relatedTarget) && e.relatedTarget !== button && e.relatedTarget) close(false);
  });
  // On a wide screen, where every button shows, the menu has no use.
  window.matchMedia('(min-width: 30.0625rem)').addEventListener('change', () => close(false));
  page.menu = { open, close };
}
