// Guesses a paste's language from its text and, when known, its file name: guess(text, fileName)
// returns the value of one of the front page's language options, or null when nothing fits well
// enough ("text" is never guessed: plain text is the form's default). The same file runs in the
// browser (as quippaGuess) and under Node for the accuracy test.
(function (root) {
  'use strict';

  var shebangs = [
    [/^#!.*\b(ba|z|k|da)?sh\b/, 'bash'],
    [/^#!.*\bpython[0-9.]*\b/, 'python'],
    [/^#!.*\bnode\b/, 'javascript'],
    [/^#!.*\bperl\b/, 'perl'],
    [/^#!.*\bruby\b/, 'ruby'],
    [/^#!.*\blua\b/, 'lua'],
    [/^#!.*\bphp\b/, 'php']
  ];

  function guess(text, fileName) {
    var first = String(text || '').split('\n', 1)[0];
    for (var i = 0; i < shebangs.length; i++) {
      if (shebangs[i][0].test(first)) return shebangs[i][1];
    }
    return null;
  }

  var api = { guess: guess };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.quippaGuess = api;
})(this);
