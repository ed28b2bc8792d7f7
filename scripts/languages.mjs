// The site's languages are listed once, in site/languages.json; this writes what the pages need
// from that list: site/static/languages.js (the names, grammar files, other names and file names
// the page scripts use) and the language options of site/tmpl/index.html. scripts/site.sh runs it
// after installing the npm packages (the grammars' load order comes from the highlighter's own
// list of components).
//
//   node scripts/languages.mjs [--check] [--grammars]
//
// --check writes nothing and fails when a written file differs from what the list gives;
// --grammars prints the grammar files to install, one a line.
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
export const listPath = path.join(root, 'site/languages.json');
export const modulePath = path.join(root, 'site/static/languages.js');
export const frontPath = path.join(root, 'site/tmpl/index.html');

export function readLanguages() {
  return JSON.parse(fs.readFileSync(listPath, 'utf8'));
}

// The grammar files a grammar loads, in load order: the ones it requires first.
export function grammarFiles(prism, components) {
  const files = [];
  const add = name => {
    if (files.includes(name)) return;
    const entry = components.languages[name];
    if (!entry) throw new Error(`the highlighter has no grammar named ${name}`);
    [].concat(entry.require || []).forEach(add);
    files.push(name);
  };
  add(prism);
  return files;
}

export function readComponents() {
  return JSON.parse(fs.readFileSync(path.join(root, 'node_modules/prismjs/components.json'), 'utf8'));
}

const table = (name, entries) =>
  `export const ${name} = {\n` + entries.map(([k, v]) => `  ${JSON.stringify(k)}: ${JSON.stringify(v)}`).join(',\n') +
  '\n};\n';

export function moduleText(languages, components) {
  const coded = languages.filter(l => l.prism);
  return [
    '// Written by scripts/languages.mjs from site/languages.json (scripts/site.sh runs it): edit the list',
    '// there. The languages the site offers: their names on the page, the grammar files each loads in',
    '// order (the site installs exactly these), the other names a stored language may give them, and the',
    '// file names and extensions that name them.',
    table('NAMES', languages.map(l => [l.value, l.label])),
    table('GRAMMARS', coded.map(l => [l.value, grammarFiles(l.prism, components)])),
    table('ALIASES', languages.flatMap(l => l.aliases.map(a => [a, l.value]))),
    table('BY_FILE_NAME', languages.flatMap(l => [...l.names, ...l.extensions.map(e => '.' + e)].map(n => [n, l.value]))),
  ].join('\n');
}

const OPTIONS = /(<select id="lang"[^>]*>\n)([\s\S]*?)(\s*<\/select>)/;

export function optionsText(languages) {
  return languages.map(l => `          <option value="${l.value}"${l.value === 'text' ? ' selected' : ''}>` +
                            `${l.label.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</option>`).join('\n');
}

export function frontText(languages, current) {
  if (!OPTIONS.test(current)) throw new Error(`${frontPath} has no <select id="lang"> to fill`);
  return current.replace(OPTIONS, (_, open, _old, close) => open + optionsText(languages) + close);
}

function main(args) {
  const languages = readLanguages();
  const components = readComponents();
  if (args.includes('--grammars')) {
    const files = new Set(languages.filter(l => l.prism).flatMap(l => grammarFiles(l.prism, components)));
    process.stdout.write([...files].join('\n') + '\n');
    return 0;
  }
  const outputs = [
    [modulePath, moduleText(languages, components)],
    [frontPath, frontText(languages, fs.readFileSync(frontPath, 'utf8'))],
  ];
  let stale = 0;
  for (const [file, text] of outputs) {
    const now = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
    if (now === text) continue;
    if (args.includes('--check')) {
      console.error(`${path.relative(root, file)} is not what site/languages.json gives: run scripts/site.sh`);
      stale++;
    } else {
      fs.writeFileSync(file, text);
    }
  }
  return stale ? 1 : 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === path.resolve(new URL(import.meta.url).pathname)) {
  process.exitCode = main(process.argv.slice(2));
}
