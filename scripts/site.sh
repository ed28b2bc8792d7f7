#!/usr/bin/env bash
# Prepares the bundled site: installs the npm packages from the lock file when they are missing,
# writes what site/languages.json gives (scripts/languages.mjs), copies the highlighting files the
# site uses into site/static/vendor/ (git-ignored, rebuilt each run): the core and one grammar (with
# the grammars it needs) for each language offered, and the QR code generator with its SVG drawing
# (ES modules the paste page imports when asked for a code); then minifies the site's own scripts
# and styles into the *.min.js and *.min.css files the templates load (git-ignored, with source
# maps that point at the readable sources beside them).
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

# The languages: site/languages.json gives the page scripts' table and the front page's options,
# and the grammars to install.
node scripts/languages.mjs
for lang in $(node scripts/languages.mjs --grammars); do
  cp "$prism/components/prism-$lang.min.js" "$out.new/components/"
done

rm -rf "$out"
mv "$out.new" "$out"

# The served forms: each page's modules bundled into one minified module, the highlighting worker and
# the guesser (classic scripts) and the style sheets minified alone. The sources stay as they are.
static=site/static
esbuild=node_modules/.bin/esbuild
common=(--minify --sourcemap --sources-content=false --log-level=warning --target=es2020)
"$esbuild" "${common[@]}" --bundle --format=esm "$static/paste.js" "$static/front.js" \
  --outdir="$static" --out-extension:.js=.min.js
"$esbuild" "${common[@]}" "$static/highlight.js" "$static/guess.js" --outdir="$static" --out-extension:.js=.min.js
"$esbuild" "${common[@]}" "$static/quippa.css" "$static/noscript.css" --outdir="$static" \
  --out-extension:.css=.min.css

# Last, after everything above has written the served forms: precompressed siblings (FILE.br,
# FILE.zst, FILE.gz) of the site's text files and the front page, which the server sends to a
# client that takes the coding. Each is made from the file as it now stands and given its time, so
# none is older than its file; a file smaller than 1 KiB is not worth one and has its siblings
# removed, as has a file whose coded form would not be smaller.
for f in $(find site/static site/tmpl/index.html -type f \
             \( -name '*.js' -o -name '*.css' -o -name '*.svg' -o -name '*.html' -o -name '*.json' \
                -o -name '*.txt' -o -name '*.map' \)); do
  rm -f "$f.gz" "$f.br" "$f.zst"
  [ "$(stat -c %s "$f")" -ge 1024 ] || continue
  gzip -9 -n -c "$f" >"$f.gz"
  brotli -q 11 -c "$f" >"$f.br"
  zstd -q -19 -c "$f" >"$f.zst"
  for s in "$f.gz" "$f.br" "$f.zst"; do
    if [ "$(stat -c %s "$s")" -ge "$(stat -c %s "$f")" ]; then rm -f "$s"; else touch -r "$f" "$s"; fi
  done
done
