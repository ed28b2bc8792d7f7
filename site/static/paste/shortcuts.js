// Keyboard shortcuts, listed by "?"; none while a field has the focus, a dialog is open, or with
// Ctrl, Alt or Meta held.
export function init() {
  const help = document.getElementById('help');
  const button = document.getElementById('keys');
  button.hidden = false;
  button.addEventListener('click', () => help.showModal());
  const click = id => () => document.getElementById(id).click();
  const keys = {
    c: click('copy'), l: click('copy-link'), t: click('text'), d: click('download'), w: click('wrap'),
    n: click('new-from'), q: click('qr'), '?': () => { if (!help.open) help.showModal(); }
  };
  document.addEventListener('keydown', e => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented || e.isComposing) return;
    if (!Object.prototype.hasOwnProperty.call(keys, e.key) || document.querySelector('dialog[open]')) return;
    const t = e.target;
    if (t && t.closest && (t.isContentEditable || t.closest('textarea, select') ||
                           (t.closest('input') && !/^(checkbox|radio|button)$/.test(t.type)))) return;
    e.preventDefault();
    keys[e.key]();
  });
}
