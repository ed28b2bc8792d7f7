// Editing like a code editor: Tab indents and Shift+Tab outdents the selected lines; Esc lets the
// next Tab leave the field, so keyboard users are never trapped; Ctrl/Cmd+Enter submits.
const lineStart = (s, i) => s.lastIndexOf('\n', i - 1) + 1;

export function init({ form, area, submit }) {
  let escaped = false;

  // Replaces `from`..`to` with `by` through the editing commands where they exist, so undo works.
  function replaceRange(from, to, by) {
    area.setSelectionRange(from, to);
    if (!document.execCommand || !document.execCommand('insertText', false, by)) {
      area.setRangeText(by, from, to, 'end');
      area.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }

  function indent(outdent) {
    const s = area.value, a = area.selectionStart, b = area.selectionEnd;
    if (!outdent && s.lastIndexOf('\n', b - 1) < a) {
      replaceRange(a, b, '\t');
      return;
    }
    const from = lineStart(s, a);
    const to = b > a && s.charAt(b - 1) === '\n' ? b - 1 : b;
    const lines = s.slice(from, to).split('\n');
    const changed = lines.map(l => (outdent ? l.replace(/^\t/, '') : '\t' + l));
    const block = changed.join('\n');
    if (block === s.slice(from, to)) return;
    const firstShift = changed[0].length - lines[0].length;
    replaceRange(from, to, block);
    area.setSelectionRange(Math.max(from, a + firstShift), b + block.length - (to - from));
  }

  form.addEventListener('keydown', e => {
    if ((e.ctrlKey || e.metaKey) && e.key === 'Enter') {
      e.preventDefault();
      if (form.requestSubmit) form.requestSubmit(); else submit.click();
    }
  });
  area.addEventListener('keydown', e => {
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
  area.addEventListener('blur', () => { escaped = false; });
}
