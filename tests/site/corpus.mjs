// Builds the language guesser's corpus from the files that Debian and npm packages ship. Nothing is
// installed and nothing is copied into the repository: `fetchPackages` downloads each package below
// (`apt-get download`, `npm pack`) into build/corpus/ and unpacks it there, where it is kept between
// runs; `buildCorpus` labels the unpacked files by the rules below and cuts each into paste-sized
// pieces (5 to 120 lines, mostly from the middle of a file) at places set by a fixed hash.
//
// Every package has one role. The guesser is tuned and its model trained on the "tune" packages
// only; it is measured on the "report" packages only, so that no file, project or house style of
// what is measured was seen while tuning.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const here = path.dirname(new URL(import.meta.url).pathname);
export const repoRoot = path.resolve(here, '../..');
export const corpusDir = path.join(repoRoot, 'build/corpus');

// Labels by path, tried after a package's own rules; the first match labels a file, null leaves it
// out. Paths are those within the package (for Debian, from its root: /usr/...).
const skip = [/\.min\.(js|css)$/, /\/(vendor|dist\/cjs|esm5|node_modules)\//, /\/(testdata|invalid|fixtures?)\//];
const byExtension = [
  [/\.go$/, 'go'], [/\.rs$/, 'rust'], [/\.java$/, 'java'], [/\.(rb|rake)$/, 'ruby'], [/\.php$/, 'php'],
  [/\.py$/, 'python'], [/\.p[ml]$/, 'perl'], [/\.lua$/, 'lua'], [/\.sql$/, 'sql'], [/\.ya?ml$/, 'yaml'],
  [/\.toml$/, 'toml'], [/\.(diff|patch)$/, 'diff'], [/\/(Dockerfile|Containerfile)[^/]*$/, 'docker'],
  [/\/(GNU)?[Mm]akefile[^/]*$|\.(mk|am)$/, 'makefile'], [/\.c$/, 'c'], [/\.(cc|cpp|cxx|hpp|hh)$/, 'cpp'],
  [/\.md$/, 'markdown'], [/\.json$/, 'json'], [/\.css$/, 'css'], [/\.(m?js|cjs)$/, 'javascript'], [/\.m?ts$/, 'typescript'],
  [/\.(html?|xml)$/, 'markup'], [/\.(service|socket|timer|target|mount|path|slice|ini|cnf)$/, 'ini'], [/\.(sh|bash)$/, 'bash'],
];
// Prose every package ships beside its files: Debian's changelogs, copyright files, READMEs,
// licences. An upstream changelog is left out: Debian installs it as changelog.gz whatever it was
// written in, Markdown or reStructuredText as often as plain text.
const prose = [
  [/^\/usr\/share\/doc\/[^/]+\/changelog(\.gz)?$/, null],
  [/^\/usr\/share\/doc\/[^/]+\/(changelog\.Debian|NEWS(\.Debian)?|README(\.Debian|\.txt)?|copyright|AUTHORS|THANKS|TODO)(\.gz)?$/i, 'text'],
  [/^\/usr\/share\/common-licenses\/[^/]+$/, 'text'],
  [/^\/(LICEN[SC]E|CHANGELOG|HISTORY|AUTHORS)(\.txt)?$/i, 'text'],
];
const shellShebang = /^#!\s*(\/usr)?\/bin\/(env\s+)?(ba|da)?sh\b/;
const shell = ['shebang', shellShebang, 'bash'];

// [source, package, role, version (npm), own rules]. A Debian package's version is the one its
// lists offer today, recorded in the report.
export const sources = [
  // Tuning and training.
  ['debian', 'libc6-dev', 'tune', null, [[/^\/usr\/include\/.*\.h$/, 'c']]],
  ['debian', 'zlib1g-dev', 'tune', null, [[/^\/usr\/include\/.*\.h$/, 'c']]],
  ['debian', 'libssl-dev', 'tune', null, [[/^\/usr\/include\/.*\.h$/, 'c']]],
  ['debian', 'libboost1.81-dev', 'tune', null, [[/\.h$/, 'cpp']]],
  ['debian', 'libstdc++-12-dev', 'tune', null, [[/^\/usr\/include\/c\+\+\/12\/(bits\/)?[a-z_]+(\.h|\.tcc)?$/, 'cpp']]],
  ['debian', 'libfmt-dev', 'tune', null, [[/\.h$/, 'cpp']]],
  ['debian', 'libeigen3-dev', 'tune', null, [[/\/Eigen\/src\/.*\.h$/, 'cpp']]],
  ['debian', 'libpython3.11-stdlib', 'tune', null, []],
  ['debian', 'ansible-core', 'tune', null, [[/\.j2$/, null]]],
  ['debian', 'perl-modules-5.36', 'tune', null, [[/\/(unicore|Locale)\//, null]]],
  ['debian', 'automake', 'tune', null, []],
  ['debian', 'libdbi-perl', 'tune', null, [[/\.h$/, 'c']]],
  ['debian', 'bash-completion', 'tune', null, [[/^\/usr\/share\/bash-completion\/(completions\/[^/]+|bash_completion)$/, 'bash']]],
  ['debian', 'gzip', 'tune', null, [shell]],
  ['debian', 'debianutils', 'tune', null, [shell]],
  ['debian', 'libc-bin', 'tune', null, [shell]],
  ['debian', 'dh-make', 'tune', null, [[/\/rules(\.\w+)?$/, 'makefile'], shell]],
  ['debian', 'libluajit-5.1-common', 'tune', null, []],
  ['debian', 'lua-penlight', 'tune', null, []],
  ['debian', 'fontconfig-config', 'tune', null, [[/\.conf$/, 'markup']]],
  ['debian', 'sphinx-common', 'tune', null, [[/\.css_t$/, 'css']]],
  ['debian', 'udev', 'tune', null, []],
  ['debian', 'systemd-container', 'tune', null, [[/\.policy$/, 'markup']]],
  ['debian', 'php8.2-common', 'tune', null, []],
  ['debian', 'mariadb-server', 'tune', null, []],
  ['debian', 'docker.io', 'tune', null, [shell]],
  ['debian', 'cmake-data', 'tune', null, [[/\.cmake$/, null]]],
  ['debian', 'golang-1.19-src', 'tune', null, [[/\/test\/|\.golden$/, null]]],
  ['debian', 'golang-golang-x-text-dev', 'tune', null, []],
  ['debian', 'golang-github-pelletier-go-toml-dev', 'tune', null, []],
  ['debian', 'librust-tokio-dev', 'tune', null, []],
  ['debian', 'librust-syn-dev', 'tune', null, []],
  ['debian', 'librust-regex-dev', 'tune', null, []],
  ['debian', 'librust-serde-dev', 'tune', null, []],
  ['debian', 'openjdk-17-source', 'tune', null, []],
  ['debian', 'libruby3.1', 'tune', null, []],
  ['debian', 'ruby-activesupport', 'tune', null, []],
  ['debian', 'ruby-i18n', 'tune', null, []],
  ['debian', 'netplan.io', 'tune', null, []],
  ['debian', 'rubocop', 'tune', null, []],
  ['debian', 'php-symfony-console', 'tune', null, []],
  ['debian', 'php-symfony-http-foundation', 'tune', null, []],
  ['debian', 'php-twig', 'tune', null, []],
  ['debian', 'php-league-commonmark', 'tune', null, []],
  ['debian', 'postgresql-15', 'tune', null, []],
  ['debian', 'gcc-12-source', 'tune', null, []],
  ['debian', 'base-files', 'tune', null, []],
  ['debian', 'php8.2-cli', 'tune', null, [[/\/php\.ini-\w+$/, 'ini']]],
  ['debian', 'systemd-timesyncd', 'tune', null, []],
  ['debian', 'systemd-resolved', 'tune', null, [[/^\/etc\/systemd\/[a-z]+\.conf$/, 'ini']]],
  ['debian', 'openssh-server', 'tune', null, []],
  ['debian', 'cron', 'tune', null, []],
  ['debian', 'rsyslog', 'tune', null, []],
  ['debian', 'librust-toml-dev', 'tune', null, []],
  ['debian', 'librust-log-dev', 'tune', null, []],
  ['debian', 'librust-libc-dev', 'tune', null, []],
  ['debian', 'librust-bitflags-dev', 'tune', null, []],
  ['debian', 'librust-futures-dev', 'tune', null, []],
  ['debian', 'librust-itertools-dev', 'tune', null, []],
  ['debian', 'librust-chrono-dev', 'tune', null, []],
  ['debian', 'librust-url-dev', 'tune', null, []],
  ['debian', 'librust-rayon-dev', 'tune', null, []],
  ['debian', 'librust-serde-json-dev', 'tune', null, []],
  ['debian', 'librust-anyhow-dev', 'tune', null, []],
  ['debian', 'librust-thiserror-dev', 'tune', null, []],
  // Config formats, markup and build files, which code libraries ship few of; desktop entries are
  // INI files.
  ['debian', 'librust-toml-edit-dev', 'tune', null, []],
  ['debian', 'golang-github-pelletier-go-toml.v2-dev', 'tune', null, []],
  ...['proc-macro2', 'quote', 'memchr', 'once-cell', 'smallvec', 'indexmap', 'hashbrown', 'bytes', 'tempfile', 'either', 'semver']
    .map((c) => ['debian', `librust-${c}-dev`, 'tune', null, []]),
  ['debian', 'yamllint', 'tune', null, []],
  ['debian', 'ansible-lint', 'tune', null, []],
  ['debian', 'prometheus', 'tune', null, []],
  ['debian', 'cloud-init', 'tune', null, [[/\.tmpl$/, null]]],
  ['debian', 'ruby-railties', 'tune', null, [[/\.tt$/, null]]],
  ['debian', 'ruby-actionview', 'tune', null, []],
  ['debian', 'mkdocs', 'tune', null, []],
  ['debian', 'jekyll', 'tune', null, []],
  ['debian', 'pgbouncer', 'tune', null, []],
  ['debian', 'glance-common', 'tune', null, [[/\.conf$/, 'ini']]],
  ['debian', 'tox', 'tune', null, []],
  ['debian', 'dbus', 'tune', null, [[/\/dbus-1\/.*\.conf$/, 'markup']]],
  ['debian', 'apache2-data', 'tune', null, []],
  ['debian', 'python3-doc', 'tune', null, [[/\/_static\//, null]]],
  ['debian', 'gnulib', 'tune', null, [[/\/tests\//, null]]],
  ['debian', 'cdbs', 'tune', null, []],
  ['debian', 'dpkg-dev', 'tune', null, []],
  ['debian', 'golang-github-urfave-cli-dev', 'tune', null, []],
  ['debian', 'golang-github-prometheus-client-golang-dev', 'tune', null, []],
  ['npm', 'prismjs', 'tune', '1.30.0', [[/\/components\/index\.js$|\/prism\.js$/, null]]],
  ['npm', 'axe-core', 'tune', '4.14.1', [[/\/locales\//, null]]],
  ['npm', 'jquery', 'tune', '3.7.1', []],
  ['npm', 'moment', 'tune', '2.30.1', [[/\/locale\//, null]]],
  ['npm', '@types/node', 'tune', '20.19.43', []],
  ['npm', 'undici-types', 'tune', '6.21.0', []],
  ['npm', 'fp-ts', 'tune', '2.16.11', [[/\/(lib|es6)\//, null]]],
  ['npm', 'bulma', 'tune', '1.0.4', []],
  ['npm', '@tanstack/query-core', 'tune', '5.62.0', [[/\/build\//, null]]],
  ['npm', 'mobx', 'tune', '6.13.5', [[/\/dist\//, null]]],
  ['npm', 'eslint', 'tune', '9.17.0', []],
  ['npm', 'webpack', 'tune', '5.97.1', [[/\/(types\.d\.ts|schemas)\b/, null]]],
  ['npm', 'yargs', 'tune', '17.7.2', []],
  ['npm', '@reduxjs/toolkit', 'tune', '2.5.0', [[/\/dist\//, null]]],
  ['npm', '@trpc/server', 'tune', '10.45.2', [[/\/dist\//, null]]],
  // Measured.
  ['debian', 'libcurl4-doc', 'report', null, []],
  ['debian', 'postgresql-server-dev-15', 'report', null, [[/^\/usr\/include\/.*\.h$/, 'c']]],
  ['debian', 'linux-headers-6.1.0-61-common', 'report', null, [[/\/include\/.*\.h$/, 'c'], [/\/Kbuild$/, 'makefile']]],
  ['debian', 'nlohmann-json3-dev', 'report', null, [[/\.hpp$/, 'cpp']]],
  ['debian', 'libspdlog-dev', 'report', null, [[/\.h$/, 'cpp']]],
  ['debian', 'catch2', 'report', null, []],
  ['debian', 'googletest', 'report', null, [[/\.h$/, 'cpp']]],
  ['debian', 'python3-django', 'report', null, []],
  ['debian', 'python3-requests', 'report', null, []],
  ['debian', 'python3-jinja2', 'report', null, []],
  ['debian', 'python3-click', 'report', null, []],
  ['debian', 'ansible', 'report', null, [[/\.j2$/, null]]],
  ['debian', 'libmojolicious-perl', 'report', null, []],
  ['debian', 'libmoose-perl', 'report', null, []],
  ['debian', 'liburi-perl', 'report', null, []],
  ['debian', 'libwww-perl', 'report', null, []],
  ['debian', 'xdg-utils', 'report', null, [shell]],
  ['debian', 'initramfs-tools-core', 'report', null, [shell, [/\/hook-functions$|\/scripts\/functions$/, 'bash']]],
  ['debian', 'quilt', 'report', null, [shell, [/\/quilt\/scripts\/[^/]+$/, null]]],
  ['debian', 'lua-busted', 'report', null, []],
  ['debian', 'lua-ldoc', 'report', null, []],
  ['debian', 'lua-socket', 'report', null, []],
  ['debian', 'golang-github-spf13-cobra-dev', 'report', null, []],
  ['debian', 'golang-github-sirupsen-logrus-dev', 'report', null, []],
  ['debian', 'golang-github-stretchr-testify-dev', 'report', null, []],
  ['debian', 'golang-github-gorilla-mux-dev', 'report', null, []],
  ['debian', 'golang-github-burntsushi-toml-dev', 'report', null, []],
  ['debian', 'librust-clap-dev', 'report', null, []],
  ['debian', 'librust-rand-dev', 'report', null, []],
  ['debian', 'librust-nom-dev', 'report', null, []],
  ['debian', 'librust-hyper-dev', 'report', null, []],
  ['debian', 'openjfx-source', 'report', null, []],
  ['debian', 'tomcat10-examples', 'report', null, []],
  ['debian', 'ruby-rack', 'report', null, []],
  ['debian', 'ruby-thor', 'report', null, []],
  ['debian', 'ruby-rspec-core', 'report', null, []],
  ['debian', 'ruby-faker', 'report', null, []],
  ['debian', 'php-guzzlehttp-psr7', 'report', null, []],
  ['debian', 'php-monolog', 'report', null, []],
  ['debian', 'php-phpseclib', 'report', null, []],
  ['debian', 'phpmyadmin', 'report', null, [[/\/(js\/vendor|themes)\//, null]]],
  ['debian', 'zabbix-server-pgsql', 'report', null, [[/\/images\.sql/, null]]],
  ['debian', 'icinga2-ido-pgsql', 'report', null, []],
  ['debian', 'mariadb-server-core', 'report', null, [[/\/(fill_help_tables|mysql_test_data_timezone)\.sql$/, null]]],
  ['debian', 'glibc-source', 'report', null, []],
  ['debian', 'binutils-source', 'report', null, []],
  ['debian', 'shared-mime-info', 'report', null, []],
  ['debian', 'iso-codes', 'report', null, []],
  ['debian', 'systemd', 'report', null, [[/\.policy$/, 'markup'], [/^\/etc\/systemd\/[a-z]+\.conf$/, 'ini']]],
  ['npm', 'lodash', 'report', '4.17.21', []],
  ['npm', 'express', 'report', '5.1.0', []],
  ['npm', 'commander', 'report', '14.0.0', []],
  ['npm', 'rxjs', 'report', '7.8.2', [[/\/dist\//, null]]],
  ['npm', 'zod', 'report', '3.25.76', [[/\/(lib|v4|v3\/tests)\//, null]]],
  ['npm', 'immer', 'report', '10.1.1', [[/\/dist\//, null]]],
  ['npm', 'bootstrap', 'report', '5.3.7', [[/\/scss\//, null]]],
  ['npm', 'animate.css', 'report', '4.1.1', []],
].map(([source, pkg, role, version, rules]) => ({ source, pkg, role, version, rules }));

export const tunePackages = sources.filter((s) => s.role === 'tune').map((s) => s.pkg);
export const reportPackages = sources.filter((s) => s.role === 'report').map((s) => s.pkg);

const dirOf = (src) => path.join(corpusDir, 'root', src.source === 'npm' ? `npm-${src.pkg.replace('/', '+')}` : src.pkg);
const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8', timeout: 300000, ...opts });

// Downloads and unpacks what is missing (of the packages of `role`, when given); a package's tree is
// complete once its ".version" file is written. apt-get download needs only the apt lists; they are fetched once when it finds nothing.
export function fetchPackages({ role, log = () => {} } = {}) {
  const debs = path.join(corpusDir, 'debs');
  const tgz = path.join(corpusDir, 'npm');
  fs.mkdirSync(debs, { recursive: true });
  fs.mkdirSync(tgz, { recursive: true });
  const missing = sources.filter((s) => (!role || s.role === role) && !fs.existsSync(path.join(dirOf(s), '.version')));
  const debFile = (pkg) => fs.readdirSync(debs).find((f) => f.startsWith(`${pkg}_`) && f.endsWith('.deb'));
  const wanted = missing.filter((s) => s.source === 'debian' && !debFile(s.pkg)).map((s) => s.pkg);
  if (wanted.length) {
    log(`apt-get download ${wanted.length} packages`);
    const get = () => run('apt-get', ['download', '-q', '-o', 'Acquire::http::Timeout=30', '-o', 'Acquire::Retries=2', ...wanted], { cwd: debs });
    try { get(); } catch {
      log('apt-get update');
      run('apt-get', ['update', '-q', '-o', 'Acquire::http::Timeout=30']);
      get();
    }
  }
  for (const s of missing) {
    const dir = dirOf(s);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    let version = s.version;
    if (s.source === 'debian') {
      const deb = path.join(debs, debFile(s.pkg));
      run('dpkg-deb', ['-x', deb, dir]);
      version = run('dpkg-deb', ['-f', deb, 'Version']).trim();
      // Source archives inside (src.zip of a JDK): unpacked beside, in zip/.
      for (const f of walk(dir)) {
        if (f.endsWith('src.zip')) fs.mkdirSync(path.join(dir, 'zip'), { recursive: true }), run('unzip', ['-q', '-o', f, '-d', path.join(dir, 'zip', path.basename(path.dirname(f)))]);
      }
    } else {
      const name = run('npm', ['pack', '--silent', `${s.pkg}@${s.version}`, '--pack-destination', tgz]).trim().split('\n').pop();
      run('tar', ['-xzf', path.join(tgz, name), '-C', dir, '--strip-components=1']);
    }
    fs.writeFileSync(path.join(dir, '.version'), version + '\n');
    log(`unpacked ${s.pkg} ${version}`);
  }
}

// Pieces must look like something pasted: a piece mostly of comment lines is skipped (comments are
// where one language reads as another, and rarely what is pasted), as is one with a line over 400
// characters (minified code or data). Lines within a Lua long bracket count as such too: a long
// comment's, and a long string's, which is text in whatever language it holds (a stylesheet or a
// template kept in a .lua file), not Lua. So do the lines of markup within a comment, or within a
// style or a script element, whose text is CSS or a script, not markup.
const slashes = /^\s*(\/\/|\/\*|\*)/;
const commentLine = { c: slashes, cpp: slashes, javascript: slashes, typescript: slashes, java: slashes, go: slashes,
                      rust: slashes, php: /^\s*(\/\/|\/\*|\*|#)/, css: /^\s*(\/\*|\*)/, python: /^\s*#/, perl: /^\s*#/,
                      bash: /^\s*#/, ruby: /^\s*#/, makefile: /^\s*#/, yaml: /^\s*#/, toml: /^\s*#/, docker: /^\s*#/,
                      ini: /^\s*[#;]/, lua: /^\s*--/, sql: /^\s*--/, markup: /^\s*<!--/ };
const blockComments = ['c', 'cpp', 'javascript', 'typescript', 'css', 'java', 'go', 'rust', 'php'];
// Which lines of a file are comments, those inside a block comment or a docstring included (read
// from the file's start, so that a piece beginning inside a comment is seen as such).
function commentFlags(lines, lang) {
  const cm = commentLine[lang];
  if (!cm) return lines.map(() => false);
  if (lang === 'lua') return luaFlags(lines, cm);
  if (lang === 'markup') return markupFlags(lines, cm);
  const block = blockComments.includes(lang);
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
    if (lang === 'perl' && /^=[a-z]/.test(l)) { inDoc = !/^=cut/.test(l); return true; }
    if (lang === 'perl' && inDoc) return true;
    return cm.test(l);
  });
}

// Lua: a line that begins within a long bracket (`[[ ... ]]`, `[==[ ... ]==]`, after `--` a long
// comment), read with the short strings and line comments that may hide a bracket's opening.
function luaFlags(lines, cm) {
  const token = /--\[(=*)\[|--|\[(=*)\[|"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'/g;
  let close = null;
  return lines.map((l) => {
    const inside = close !== null;
    let pos = 0;
    for (;;) {
      if (close !== null) {
        const at = l.indexOf(close, pos);
        if (at < 0) break;
        pos = at + close.length;
        close = null;
        continue;
      }
      token.lastIndex = pos;
      const m = token.exec(l);
      if (!m || m[0] === '--') break;
      pos = m.index + m[0].length;
      if (m[1] !== undefined) close = `]${m[1]}]`;
      else if (m[2] !== undefined) close = `]${m[2]}]`;
    }
    return inside || cm.test(l);
  });
}

// Markup: a line that begins within a comment or within the raw text of a style or script element.
function markupFlags(lines, cm) {
  const open = /<!--|<(style|script)\b[^>]*>/gi;
  let close = null;
  return lines.map((l) => {
    const inside = close !== null;
    const lower = l.toLowerCase();
    let pos = 0;
    for (;;) {
      if (close !== null) {
        const at = lower.indexOf(close, pos);
        if (at < 0) break;
        pos = at + close.length;
        close = null;
        continue;
      }
      open.lastIndex = pos;
      const m = open.exec(l);
      if (!m) break;
      pos = m.index + m[0].length;
      close = m[1] ? `</${m[1].toLowerCase()}` : '-->';
    }
    return inside || cm.test(l);
  });
}

const hash = (s) => createHash('sha1').update(s).digest();
const hashNum = (s) => hash(s).readUInt32BE(0);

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
    if (!st.isFile() || st.size > (8 << 20)) return null;
    buf = fs.readFileSync(file);
    if (file.endsWith('.gz')) buf = zlib.gunzipSync(buf);
  } catch { return null; }
  if (buf.includes(0)) return null;
  try { return new TextDecoder('utf-8', { fatal: true }).decode(buf); } catch { return null; }
}

function label(rules, rel, readFirstLine) {
  for (const r of rules) {
    if (r[0] === 'shebang') {
      if (r[1].test(readFirstLine())) return r[2];
    } else if (r[0].test(rel)) return r[1];
  }
  return undefined;
}

// Up to `most` pieces of 5 to 120 lines at places set by the key's hash, one per 100 lines.
function cut(text, key, lang, most) {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  while (lines.length && lines[lines.length - 1] === '') lines.pop();
  if (lines.length < 5) return [];
  const comment = commentFlags(lines, lang);
  const pieces = [];
  const wanted = Math.min(most, 1 + Math.floor(lines.length / 100));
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

// Returns { snippets, packages, missing }: snippets are { lang, text, name, pkg, role, key, line }.
// `role` picks the packages; `perLanguage` caps the snippets of a language (twice that for plain
// text), taken in turn from each package and, within one, from its files; `filesPerPackage` caps the
// files read per package and language, picked by hash.
export function buildCorpus({ role, perLanguage = 80, filesPerPackage = 200, piecesPerFile = 12 } = {}) {
  const packages = [];
  const missing = [];
  const byLang = new Map();   // lang -> pkg -> [file entry]
  for (const src of sources) {
    if (role && src.role !== role) continue;
    const dir = dirOf(src);
    let version;
    try { version = fs.readFileSync(path.join(dir, '.version'), 'utf8').trim(); } catch { missing.push(src.pkg); continue; }
    packages.push({ source: src.source, pkg: src.pkg, role: src.role, version });
    const rules = [...src.rules, ...prose, ...skip.map((re) => [re, null]), ...byExtension,
                   ...(src.role === 'tune' ? [[/\.desktop$/, 'ini']] : [])];
    const buckets = new Map();
    for (const f of walk(dir)) {
      const rel = '/' + path.relative(dir, f).replace(/^zip\/[^/]+\//, '');
      if (rel === '/.version') continue;
      let first;
      const lang = label(rules, rel.replace(/\.gz$/, ''), () => first ??= (readText(f) || '').split('\n', 1)[0]);
      if (!lang) continue;
      if (!buckets.has(lang)) buckets.set(lang, []);
      buckets.get(lang).push({ file: f, rel, key: `${src.pkg}:${rel}` });
    }
    for (const [lang, entries] of buckets) {
      entries.sort((a, b) => hashNum(a.key) - hashNum(b.key));
      if (!byLang.has(lang)) byLang.set(lang, new Map());
      byLang.get(lang).set(src.pkg, entries.slice(0, filesPerPackage).map((e) => ({ ...e, pkg: src.pkg, role: src.role })));
    }
  }
  const snippets = [];
  for (const [lang, perPkg] of [...byLang].sort((a, b) => (a[0] < b[0] ? -1 : 1))) {
    const cap = lang === 'text' ? 2 * perLanguage : perLanguage;
    // Each package's pieces, its files taken in turn; then the packages taken in turn.
    const queues = [...perPkg.values()].map((entries) => {
      const perFile = entries.map((e) => {
        const text = readText(e.file);
        return text == null ? [] : cut(text, e.key, lang, piecesPerFile).map((p) => ({ ...e, ...p }));
      }).filter((l) => l.length);
      const q = [];
      for (let round = 0; perFile.some((l) => l.length > round); round++) for (const l of perFile) if (round < l.length) q.push(l[round]);
      return q;
    });
    const kept = [];
    for (let i = 0; kept.length < cap && queues.some((q) => q.length > i); i++) {
      for (const q of queues) if (i < q.length && kept.length < cap) kept.push(q[i]);
    }
    for (const p of kept) {
      snippets.push({ lang, text: p.text, name: path.basename(p.rel).replace(/\.gz$/, ''), pkg: p.pkg, role: p.role,
                      key: p.key, line: p.start + 1 });
    }
  }
  return { snippets, packages, missing };
}

// `node corpus.mjs fetch` downloads and unpacks; `node corpus.mjs [tune|report]` prints the counts.
if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = process.argv[2];
  if (arg === 'fetch') {
    fetchPackages({ log: (m) => console.log(m) });
  } else {
    const t0 = Date.now();
    const { snippets, packages, missing } = buildCorpus({ role: arg });
    for (const p of packages) console.log(`${p.role}\t${p.source}\t${p.pkg}\t${p.version}`);
    if (missing.length) console.log(`missing (run: node tests/site/corpus.mjs fetch): ${missing.join(' ')}`);
    const counts = {};
    for (const s of snippets) {
      const c = counts[s.lang] ??= { n: 0, pkgs: {} };
      c.n++; c.pkgs[s.pkg] = (c.pkgs[s.pkg] || 0) + 1;
    }
    for (const [l, c] of Object.entries(counts)) console.log(`${l.padEnd(11)} ${String(c.n).padStart(4)}  ${Object.entries(c.pkgs).map(([p, n]) => `${p}:${n}`).join(' ')}`);
    console.log(`total ${snippets.length} in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
}
