// Highlights a paste's text off the page's main thread. The page sends the names of the grammar files
// to load (from its own fixed list), the grammar to use, the text and how many lines to put in each
// piece; the answer is the highlighted markup cut into pieces of whole lines ({html, lines} each, in
// order), in which the highlighter has escaped every character of the text. A token that spans a cut
// is closed at the end of one piece and opened again at the start of the next, so the page can put in
// the pieces on screen first and the others later.
self.Prism = { disableWorkerMessageHandler: true };
importScripts('vendor/prism-core.min.js');

// The start tag of a token, as the highlighter writes it (its "wrap" hooks included), and whether a
// hook has replaced the token's content, which is then kept whole.
function openTag(token, language) {
  var env = {
    type: token.type, content: '', tag: 'span', classes: ['token', token.type], attributes: {},
    language: language
  };
  if (token.alias) env.classes = env.classes.concat(token.alias);
  var hooks = Prism.hooks.all.wrap;
  var content = null;
  if (hooks && hooks.length) {
    env.content = content = Prism.Token.stringify(token.content, language);
    Prism.hooks.run('wrap', env);
  }
  var attributes = '';
  for (var name in env.attributes) {
    attributes += ' ' + name + '="' + (env.attributes[name] || '').replace(/"/g, '&quot;') + '"';
  }
  return {
    open: '<' + env.tag + ' class="' + env.classes.join(' ') + '"' + attributes + '>',
    close: '</' + env.tag + '>',
    whole: content !== null && env.content !== content ? env.content : null
  };
}

function pieces(text, grammar, language, size) {
  var env = { code: text, grammar: grammar, language: language };
  Prism.hooks.run('before-tokenize', env);
  env.tokens = Prism.tokenize(env.code, env.grammar);
  Prism.hooks.run('after-tokenize', env);

  var out = [], html = '', lines = 0, open = [];
  function cut() {
    for (var k = open.length - 1; k >= 0; k--) html += open[k].close;
    out.push({ html: html, lines: lines });
    html = open.map(function (t) { return t.open; }).join('');
    lines = 0;
  }
  function text_(s) {
    var start = 0, i;
    while ((i = s.indexOf('\n', start)) >= 0) {
      html += Prism.util.encode(s.slice(start, i + 1));
      start = i + 1;
      if (++lines >= size) cut();
    }
    html += Prism.util.encode(s.slice(start));
  }
  function walk(o) {
    if (typeof o === 'string') return text_(o);
    if (Array.isArray(o)) { o.forEach(walk); return; }
    var tag = openTag(o, language);
    if (tag.whole !== null) {
      // Kept whole: its lines count in this piece.
      html += tag.open + tag.whole + tag.close;
      lines += (Prism.util.type(o.content) === 'String' ? o.content : Prism.Token.stringify(o.content, language))
        .split('\n').length - 1;
      return;
    }
    html += tag.open;
    open.push(tag);
    walk(o.content);
    open.pop();
    html += tag.close;
  }
  walk(env.tokens);
  if (lines || html || !out.length) cut();
  return out;
}

self.onmessage = function (e) {
  var m = e.data;
  if (!m) {
    self.close();
    return;
  }
  var files = m.files.filter(function (f) { return /^[a-z-]+$/.test(f); });
  importScripts.apply(self, files.map(function (f) { return 'vendor/components/prism-' + f + '.min.js'; }));
  var grammar = Prism.languages[m.grammar];
  self.postMessage(grammar ? { pieces: pieces(m.text, grammar, m.grammar, m.size || 100) } : { pieces: null });
};
