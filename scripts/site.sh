#!/usr/bin/env bash
# Prepares the bundled site: installs the npm packages from the lock file when they are missing, then
# copies the highlighting files the site uses into site/static/vendor/ (git-ignored, rebuilt each run):
# the core and one grammar (with the grammars it needs) for each language offered on the front page,
# and the QR code generator with its SVG drawing (ES modules the paste page imports when asked for a
# code). The paste page's script names the same files in its own fixed list.
set -euo pipefail
cd "$(dirname "$0")/.."

# The stamp is the lock file that node_modules was last installed from.
if ! cmp -s package-lock.json node_modules/.quippa-lock 2>/dev/null; then
  # playwright-core ships no browser; the tests drive Debian's Chromium.
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.quippa-lock
fi

prism=node_modules/prismjs
out=site/static/vendor
rm -rf "$out.new"
mkdir -p "$out.new/components"
cp "$prism/LICENSE" "$out.new/LICENSE-prism"
cp "$prism/components/prism-core.min.js" "$out.new/"
qr=node_modules/lean-qr
cp "$qr/LICENSE" "$out.new/LICENSE-lean-qr"
cp "$qr/index.mjs" "$out.new/lean-qr.js"
cp "$qr/extras/svg.mjs" "$out.new/lean-qr-svg.js"

# The languages are the values of the front page's language list.
langs=$(grep -o '<option value="[a-z0-9_-]*"' site/tmpl/index.html | sed 's/.*value="\(.*\)"/\1/')
node - "$prism" "$out.new/components" $langs <<'EOF'
const fs = require('fs');
const path = require('path');
const [prism, dest, ...wanted] = process.argv.slice(2);
const { languages } = JSON.parse(fs.readFileSync(path.join(prism, 'components.json'), 'utf8'));
const core = new Set(['plain', 'plaintext', 'text', 'txt']);
const done = new Set();
function add(lang) {
  if (core.has(lang) || done.has(lang)) return;
  const entry = languages[lang];
  if (!entry) throw new Error(`no grammar named ${lang}`);
  done.add(lang);
  [].concat(entry.require || []).forEach(add);
  fs.copyFileSync(path.join(prism, 'components', `prism-${lang}.min.js`), path.join(dest, `prism-${lang}.min.js`));
}
wanted.forEach(add);
EOF

rm -rf "$out"
mv "$out.new" "$out"
