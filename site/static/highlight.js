// Highlights a paste's text off the page's main thread. The page sends the names of the grammar files
// to load (from its own fixed list), the grammar to use and the text; the answer is the highlighted
// markup, in which the highlighter has escaped every character of the text.
self.Prism = { disableWorkerMessageHandler: true };
importScripts('vendor/prism-core.min.js');

self.onmessage = function (e) {
  var m = e.data;
  if (!m) {
    self.close();
    return;
  }
  var files = m.files.filter(function (f) { return /^[a-z-]+$/.test(f); });
  importScripts.apply(self, files.map(function (f) { return 'vendor/components/prism-' + f + '.min.js'; }));
  var grammar = Prism.languages[m.grammar];
  self.postMessage(grammar ? { html: Prism.highlight(m.text, grammar, m.grammar) } : { html: null });
};
