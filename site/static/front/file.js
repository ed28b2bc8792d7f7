// A file, dropped on the text or chosen, fills the text, the title and, unless the user has chosen
// one, the language guessed from its name and text. It is read here; the form sends only its fields.
// UTF-8 is read as it is; UTF-16 with a byte order mark, and Latin-1 (its bytes 0x80-0x9F as
// Windows-1252) without NUL or control bytes other than tab, CR and LF, are converted to UTF-8 with
// a note. Anything else, and any file with a NUL byte anywhere, is binary and refused whole.

// The text of `bytes` and the encoding it was converted from ('' for UTF-8), or null for binary.
export function decode(bytes) {
  const read = (encoding, b) => {
    try { return new TextDecoder(encoding, { fatal: true }).decode(b); } catch { return null; }
  };
  let text, from = '';
  if (bytes.length >= 2 && ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff))) {
    text = read(bytes[0] === 0xff ? 'utf-16le' : 'utf-16be', bytes);
    from = 'UTF-16';
  } else if (bytes.indexOf(0) >= 0) {
    return null;
  } else if ((text = read('utf-8', bytes)) === null) {
    if (bytes.some(b => b < 0x20 && b !== 0x09 && b !== 0x0a && b !== 0x0d)) return null;
    text = read('windows-1252', bytes);
    from = 'Latin-1 (Windows-1252)';
  }
  if (text === null || text.indexOf('\0') >= 0) return null;
  return { text, from };
}

export function init(page) {
  const { area, title } = page;
  const file = document.getElementById('file');
  const note = document.getElementById('file-note');
  file.parentNode.hidden = false;

  function load(f) {
    f.arrayBuffer().then(buffer => {
      const got = decode(new Uint8Array(buffer));
      if (!got) {
        page.showProblem('\u201c' + f.name + '\u201d is not a text file, so nothing was loaded.');
        return;
      }
      area.value = got.text.replace(/\r\n?/g, '\n');
      title.value = f.name;
      note.hidden = !got.from;
      note.textContent = got.from ? `\u201c${f.name}\u201d was read as ${got.from} and converted to UTF-8.` : '';
      page.language.fromFile(f.name);
      page.noteTitle();
      page.recount();
      page.hideProblem();
      area.focus();
    }).catch(() => {
      page.showProblem('The file could not be read.');
    });
  }

  file.addEventListener('change', () => {
    if (file.files.length) load(file.files[0]);
    file.value = '';
  });
  const carriesFiles = e => e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types, 'Files') >= 0;
  area.addEventListener('dragover', e => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    area.classList.add('dropping');
  });
  area.addEventListener('dragleave', () => { area.classList.remove('dropping'); });
  area.addEventListener('drop', e => {
    area.classList.remove('dropping');
    if (!e.dataTransfer || !e.dataTransfer.files.length) return;
    e.preventDefault();
    load(e.dataTransfer.files[0]);
  });
}
