// Builds the language guesser's corpus from files that installed Debian and npm packages ship: each
// source below names its package and the written rules that label its files by type; every file is
// cut into paste-sized pieces (5 to 120 lines) in place, and nothing is copied into the repository.
// Each snippet records its package and version, and its half ("tune" or "report", from a hash of the
// file's path, so one file's pieces never land in both halves).
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

// Label rules, tried in order on a file's path; the first match labels it, no match leaves it out.
// A "shebang" rule labels by the script's first line instead. Headers: those under a C++ library's
// include tree are C++, the C library's and C libraries' own are C.
const shellShebang = /^#!\s*(\/usr)?\/bin\/(env\s+)?(ba|da)?sh\b/;
export const debianSources = [
  { pkg: 'libc6-dev', rules: [[/^\/usr\/include\/.*\.h$/, 'c']] },
  { pkg: 'libssl-dev', rules: [[/^\/usr\/include\/openssl\/.*\.h$/, 'c']] },
  { pkg: 'zlib1g-dev', rules: [[/^\/usr\/include\/.*\.h$/, 'c']] },
  { pkg: 'libboost1.81-dev', rules: [[/^\/usr\/include\/boost\/.*\.[hi]pp$/, 'cpp']] },
  { pkg: 'libstdc++-12-dev', rules: [[/^\/usr\/include\/c\+\+\/12\/(bits\/)?[a-z_]+(\.h|\.tcc)?$/, 'cpp']] },
  { pkg: 'libfmt-dev', rules: [[/^\/usr\/include\/fmt\/.*\.h$/, 'cpp']] },
  { pkg: 'libgtest-dev', rules: [[/^\/usr\/include\/gtest\/.*\.h$/, 'cpp']] },
  { pkg: 'libbenchmark-dev', rules: [[/^\/usr\/include\/benchmark\/.*\.h$/, 'cpp'], [/\.md$/, 'markdown']] },
  { pkg: 'googletest', rules: [[/\.(cc|h)$/, 'cpp'], [/\.py$/, 'python'], [/\.md$/, 'markdown']] },
  { pkg: 'libpython3.11-stdlib', rules: [[/^\/usr\/lib\/python3\.11\/.*\.py$/, 'python']] },
  // Perl's Unicode tables (unicore/, the collation locales) are data in .pl files, not Perl to paste.
  { pkg: 'perl-modules-5.36', rules: [[/\/(unicore|Locale)\//, null], [/^\/usr\/share\/perl\/5\.36[.0-9]*\/.*\.p[ml]$/, 'perl']] },
  { pkg: 'bash-completion', rules: [[/^\/usr\/share\/bash-completion\/(completions\/[^/]+|bash_completion)$/, 'bash']] },
  { pkg: 'gzip', rules: [['shebang', shellShebang, 'bash']] },
  { pkg: 'libc-bin', rules: [['shebang', shellShebang, 'bash']] },
  { pkg: 'debianutils', rules: [['shebang', shellShebang, 'bash']] },
  { pkg: 'libluajit-5.1-common', rules: [[/\.lua$/, 'lua']] },
  { pkg: 'fontconfig-config', rules: [[/\.conf$/, 'markup']] },
  { pkg: 'systemd', rules: [[/\/systemd\/(system|user|network)\/[^/]+\.(service|socket|timer|target|mount|path|slice|network|link)$/, 'ini'],
                            [/^\/etc\/systemd\/[a-z]+\.conf$/, 'ini'], [/\.policy$/, 'markup']] },
  { pkg: 'cmake-data', rules: [[/\.json$/, 'json']] },
  // Plain text: licences, and the Debian changelogs and copyright files of the packages above.
  { pkg: 'base-files', rules: [[/^\/usr\/share\/common-licenses\/[^/]+$/, 'text']] },
];
// Prose every package ships beside its files.
const docRules = [[/^\/usr\/share\/doc\/[^/]+\/(changelog\.Debian\.gz|copyright|NEWS\.Debian\.gz|README\.Debian)$/, 'text']];
export const npmSources = [
  { pkg: 'prismjs', rules: [[/\.min\.js$/, null], [/\.js$/, 'javascript'], [/\.css$/, 'css'], [/\.json$/, 'json'], [/\.md$/, 'markdown']] },
  { pkg: 'axe-core', rules: [[/\.min\.js$/, null], [/\.d\.ts$/, 'typescript'], [/\.js$/, 'javascript'], [/\.json$/, 'json'], [/\.md$/, 'markdown']] },
  { pkg: 'playwright-core', rules: [[/\/(vite|assets)\/|Bundle\.js$/, null], [/\.d\.ts$/, 'typescript'], [/\.js$/, 'javascript'],
                                    [/\.md$/, 'markdown'], [/\.sh$/, 'bash'], [/\.html$/, 'markup'], [/\.json$/, 'json']] },
  { pkg: '@types/node', rules: [[/\.d\.ts$/, 'typescript'], [/\.json$/, 'json'], [/\.md$/, 'markdown']] },
  { pkg: 'undici-types', rules: [[/\.d\.ts$/, 'typescript'], [/\.md$/, 'markdown']] },
];
// Logs this machine keeps (present on any Debian system that has installed a package).
const logFiles = ['/var/log/dpkg.log', '/var/log/apt/history.log', '/var/log/apt/term.log', '/var/log/alternatives.log',
                  '/var/log/fontconfig.log'];

// Pieces must look like something pasted: a piece mostly of comment lines is skipped (comments are
// where one language reads as another, and rarely what is pasted), as is one with a line over 400
// characters (minified code).
const commentLine = { c: /^\s*(\/\/|\/\*|\*)/, cpp: /^\s*(\/\/|\/\*|\*)/, javascript: /^\s*(\/\/|\/\*|\*)/,
                      typescript: /^\s*(\/\/|\/\*|\*)/, css: /^\s*(\/\*|\*)/, python: /^\s*#/, perl: /^\s*#/, bash: /^\s*#/,
                      makefile: /^\s*#/, ini: /^\s*[#;]/, lua: /^\s*--/, markup: /^\s*<!--/ };
// Which lines of a file are comments, those inside a block comment or a docstring included (read
// from the file's start, so that a piece beginning inside a comment is seen as such).
function commentFlags(lines, lang) {
  const cm = commentLine[lang];
  if (!cm) return lines.map(() => false);
  const block = ['c', 'cpp', 'javascript', 'typescript', 'css'].includes(lang);
  let inBlock = false, inDoc = false;
  return lines.map((l) => {
    if (inBlock) { inBlock = !l.includes('*/'); return true; }
    if (block && /^\s*\/\*/.test(l)) { inBlock = !l.includes('*/'); return true; }
    if (lang === 'python') {
      const q = (l.match(/"""|'''/g) || []).length;
      const was = inDoc;
      if (q % 2) inDoc = !inDoc;
      if (q || was) return true;
    }
    return cm.test(l);
  });
}
const maxFilesPerSource = 60;   // files read per package and language, picked by hash
const maxPiecesPerFile = 3;
const maxPerLanguage = 70;      // snippets kept per label, spread over files (plain text: twice as many)

const hash = (s) => createHash('sha1').update(s).digest();
const hashNum = (s) => hash(s).readUInt32BE(0);

function dpkgVersion(pkg) {
  try {
    const out = execFileSync('dpkg-query', ['-W', '-f=${db:Status-Abbrev}\t${Version}', pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    const [status, version] = out.split('\t');
    return status.startsWith('ii') ? version : null;
  } catch { return null; }
}

function dpkgFiles(pkg) {
  return execFileSync('dpkg', ['-L', pkg], { encoding: 'utf8', maxBuffer: 64 << 20 }).split('\n').filter(Boolean);
}

function walk(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(p));
    else if (e.isFile()) out.push(p);
  }
  return out;
}

function readText(file) {
  let buf;
  try {
    const st = fs.statSync(file);
    if (!st.isFile() || st.size > (4 << 20)) return null;
    buf = fs.readFileSync(file);
    if (file.endsWith('.gz')) buf = zlib.gunzipSync(buf);
  } catch { return null; }
  if (buf.includes(0)) return null;
  try { return new TextDecoder('utf-8', { fatal: true }).decode(buf); } catch { return null; }
}

function label(rules, file, readFirstLine) {
  for (const r of rules) {
    if (r[0] === 'shebang') {
      if (r[1].test(readFirstLine())) return r[2];
    } else if (r[0].test(file)) return r[1];
  }
  return undefined;
}

// Up to maxPiecesPerFile pieces of 5 to 120 lines at places set by the path's hash.
function cut(text, key, lang) {
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  if (lines.length < 5) return [];
  const comment = commentFlags(lines, lang);
  const pieces = [];
  const wanted = Math.min(maxPiecesPerFile, 1 + Math.floor(lines.length / 150));
  for (let k = 0; k < 4 * wanted && pieces.length < wanted; k++) {
    const h = hash(`${key}#${k}`);
    const len = Math.min(lines.length, 5 + (h.readUInt16BE(0) % 116));
    const start = h.readUInt32BE(2) % (lines.length - len + 1);
    if (pieces.some((p) => start < p.start + p.len && p.start < start + len)) continue;
    const piece = lines.slice(start, start + len);
    const filled = piece.filter((l) => l.trim() !== '');
    if (filled.length < 3) continue;
    if (piece.some((l) => l.length > 400)) continue;
    const comments = piece.filter((l, i) => l.trim() !== '' && comment[start + i]).length;
    if (comments > filled.length / 2) continue;
    pieces.push({ start, len, text: piece.join('\n') + '\n' });
  }
  return pieces;
}

// Returns { snippets, packages, skipped }: snippets are { lang, text, file (its key), name, pkg, version,
// half, line }.
export function buildCorpus({ nodeModules }) {
  const packages = [];
  const skipped = [];
  const byLang = new Map();
  // A file's key is its path, or for an npm package's file the package and the path within it, so
  // that the pieces and the halves are the same in every checkout.
  const add = (lang, file, pkg, version, key = file) => {
    if (!byLang.has(lang)) byLang.set(lang, []);
    byLang.get(lang).push({ file, pkg, version, key });
  };
  const collect = (pkg, version, files, rules, keyOf = (f) => f) => {
    const buckets = new Map();
    for (const f of files) {
      let first;
      const lang = label(rules, f, () => first ??= (readText(f) || '').split('\n', 1)[0]);
      if (!lang) continue;
      if (!buckets.has(lang)) buckets.set(lang, []);
      buckets.get(lang).push(f);
    }
    for (const [lang, fs_] of buckets) {
      fs_.sort((a, b) => hashNum(keyOf(a)) - hashNum(keyOf(b)));
      for (const f of fs_.slice(0, maxFilesPerSource)) add(lang, f, pkg, version, keyOf(f));
    }
  };
  for (const src of debianSources) {
    const version = dpkgVersion(src.pkg);
    if (!version) { skipped.push(`${src.pkg} (Debian package not installed)`); continue; }
    packages.push({ source: 'debian', pkg: src.pkg, version });
    const files = dpkgFiles(src.pkg).filter((f) => { try { return fs.lstatSync(f).isFile(); } catch { return false; } });
    collect(src.pkg, version, files, [...src.rules, ...docRules]);
  }
  for (const src of npmSources) {
    const dir = path.join(nodeModules, src.pkg);
    let version;
    try { version = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).version; } catch { }
    if (!version) { skipped.push(`${src.pkg} (npm package not installed)`); continue; }
    packages.push({ source: 'npm', pkg: src.pkg, version });
    collect(src.pkg, version, walk(dir), src.rules, (f) => `npm:${src.pkg}/${path.relative(dir, f)}`);
  }
  const logs = logFiles.filter((f) => fs.existsSync(f));
  if (logs.length) packages.push({ source: 'log', pkg: 'this machine\'s logs', version: '-' });
  for (const f of logs) add('text', f, 'log', '-');

  const snippets = [];
  for (const [lang, entries] of [...byLang].sort()) {
    // Round-robin over the files so that no one file fills a language's share.
    const perFile = entries.map((e) => {
      const text = readText(e.file);
      return text == null ? [] : cut(text, e.key, lang).map((p) => ({ ...e, ...p }));
    }).filter((l) => l.length);
    const kept = [];
    const cap = lang === 'text' ? 2 * maxPerLanguage : maxPerLanguage;
    for (let round = 0; kept.length < cap && perFile.some((l) => l.length > round); round++) {
      for (const l of perFile) if (round < l.length && kept.length < cap) kept.push(l[round]);
    }
    for (const p of kept) {
      snippets.push({ lang, text: p.text, file: p.key, name: path.basename(p.file).replace(/\.gz$/, ''),
                      pkg: p.pkg, version: p.version, line: p.start + 1, half: hash(p.key)[19] & 1 ? 'report' : 'tune' });
    }
  }
  return { snippets, packages, skipped };
}

// Run alone, it prints the corpus's counts per language and half.
if (import.meta.url === `file://${process.argv[1]}`) {
  const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
  const { snippets, packages, skipped } = buildCorpus({ nodeModules: path.join(root, 'node_modules') });
  for (const p of packages) console.log(`${p.source}\t${p.pkg}\t${p.version}`);
  for (const s of skipped) console.log(`skipped: ${s}`);
  const counts = {};
  for (const s of snippets) {
    const c = counts[s.lang] ??= { tune: 0, report: 0, files: new Set() };
    c[s.half]++; c.files.add(s.file);
  }
  for (const [l, c] of Object.entries(counts)) console.log(`${l.padEnd(11)} tune ${c.tune}\treport ${c.report}\tfiles ${c.files.size}`);
  console.log(`total ${snippets.length}`);
}
