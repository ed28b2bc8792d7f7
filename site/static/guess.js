// Guesses a paste's language from its text and, when known, its file name: guess(text, fileName)
// returns the value of one of the front page's language options, or null when nothing fits well
// enough ("text" is never guessed: plain text is the form's default). The same file runs in the
// browser (as quippaGuess) and under Node for the accuracy test.
//
// In order: a file name that says the language (its extension or a name such as Makefile); the
// shebang; then the text itself, scored per language by hand-written weighted patterns, with plain
// text (prose, logs) scored as a language of its own so that it can win. Only the first 16 KiB are
// read, and of each line its first 256 characters; no pattern reaches past the end of a line, so a
// guess takes a few milliseconds on any paste.
(function (root) {
  'use strict';

  var LIMIT = 16384;

  var names = {
    makefile: 'makefile', gnumakefile: 'makefile', dockerfile: 'docker', containerfile: 'docker',
    gemfile: 'ruby', rakefile: 'ruby', vagrantfile: 'ruby', 'cargo.lock': 'toml', pipfile: 'toml',
    '.bashrc': 'bash', '.bash_profile': 'bash', '.profile': 'bash', '.zshrc': 'bash', pkgbuild: 'bash',
    '.gitconfig': 'ini', '.editorconfig': 'ini'
  };
  // 'text' here means the name says plain text: no guess at all. '' means the text decides.
  var exts = {
    sh: 'bash', bash: 'bash', zsh: 'bash', ksh: 'bash', c: 'c', h: '', cc: 'cpp', cpp: 'cpp', cxx: 'cpp',
    'c++': 'cpp', hh: 'cpp', hpp: 'cpp', hxx: 'cpp', ipp: 'cpp', tcc: 'cpp', cs: 'csharp', csx: 'csharp',
    css: 'css', diff: 'diff', patch: 'diff', dockerfile: 'docker', go: 'go', html: 'markup', htm: 'markup',
    xhtml: 'markup', xml: 'markup', svg: 'markup', xsl: 'markup', xslt: 'markup', xsd: 'markup',
    rss: 'markup', atom: 'markup', plist: 'markup', policy: 'markup', ini: 'ini', service: 'ini',
    socket: 'ini', timer: 'ini', target: 'ini', mount: 'ini', desktop: 'ini', java: 'java',
    js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascript', json: 'json',
    jsonc: 'json', webmanifest: 'json', kt: 'kotlin', kts: 'kotlin', lua: 'lua', mk: 'makefile',
    mak: 'makefile', md: 'markdown', markdown: 'markdown', pl: 'perl', pm: 'perl', pod: 'perl',
    php: 'php', py: 'python', pyw: 'python', pyi: 'python', rb: 'ruby', gemspec: 'ruby', rs: 'rust',
    sql: 'sql', swift: 'swift', toml: 'toml', ts: 'typescript', mts: 'typescript', cts: 'typescript',
    tsx: 'typescript', yml: 'yaml', yaml: 'yaml', txt: 'text', text: 'text', log: 'text'
  };

  var shebangs = [
    [/^#!.*\b(ba|z|k|da|a)?sh\b/, 'bash'],
    [/^#!.*\bpython[0-9.]*\b/, 'python'],
    [/^#!.*\b(ts-node|deno|tsx)\b/, 'typescript'],
    [/^#!.*\b(node|nodejs|bun)\b/, 'javascript'],
    [/^#!.*\bperl[0-9.]*\b/, 'perl'],
    [/^#!.*\bruby\b/, 'ruby'],
    [/^#!.*\b(lua|luajit)[0-9.]*\b/, 'lua'],
    [/^#!.*\bphp\b/, 'php'],
    [/^#!.*\bmake\b/, 'makefile']
  ];

  // What JavaScript and TypeScript share.
  var jsLike = [
    [1, /=>\s*[{(\w]/], [1, /\b(console|document|window|JSON|Object|Array|Promise|Math)\.\w+/], [1, /(^|[^=!<>\n])(===|!==)(?!=)/],
    [1, /\bthis\.\w+/], [1, /\b(async|await)\b/], [1, /\bundefined\b/], [1, /\b(null|true|false)\b/],
    [2, /^[ \t]*import .* from ['"]|^[ \t]*export (default|const|function|class|async)\b/]
  ];

  // [weight, pattern] per language; a pattern scores once per match, at most 12 times.
  var P = {
    bash: [
      [3, /^[ \t]*(el)?if \[\[? .*\]\]?\s*(;|&&|\|\|)/], [2, /^[ \t]*(then|fi|done|esac|else)\s*(;.*)?$/],
      [2, /;;[ \t]*$/], [1, /\$\{[#!]?\w+[^}\n]*\}/], [1, /\$\((?!(shell|call|if|filter|patsubst|subst|wildcard|foreach|strip|word|addprefix|addsuffix|notdir|dir|basename|eval|error|warning|info|origin|sort|findstring|firstword|lastword|value|or|and|filter-out)\s)[a-z]/],
      [1, /"\$(\{?\w+\}?|[@*#?])"/], [2, /^[ \t]*local\s+(-\w+\s+)?\w+(=\S|[ \t]*$|(\s+\w+)+[ \t]*$)/],
      [2, /^[ \t]*export\s+[A-Za-z_]\w*=/], [3, /^[ \t]*(function\s+)?[\w-]+\s*\(\)\s*\{?[ \t]*$/], [1, /^[ \t]*echo\b/],
      [2, /(2>&1|>\s*\/dev\/null|2>\s*\/dev\/null)/], [2, /\[\[?\s+!?\s*-[a-zA-Z]\s+\S/], [2, /\s-(eq|ne|lt|gt|le|ge)\s/],
      [2, /\b(COMPREPLY|compgen|_init_completion|complete\s+-F)\b/], [1, /\|\|\s*(exit|return)\b/],
      [3, /^[ \t]*case\s+.+\s+in[ \t]*$/], [3, /^[ \t]*(for|while|until)\s+.*;\s*do[ \t]*$/], [2, /^[ \t]*set\s+[-+][euxo]/],
      [1, /^[ \t]*(\.|source)\s+\S+[ \t]*$/], [2, /\[\[ /], [1, /^[ \t]*[a-z_][a-z0-9_]*=(\S*|"[^"\n]*")[ \t]*$/],
      [1, /\$[1-9#?@]/], [1, /^[ \t]*[a-z][\w-]*\)[ \t]*$|^[ \t]*\*\)/], [1, /\b(sed|grep|awk|printf|test|exit|shift)\b/]
    ],
    c: [
      [1, /^[ \t]*#\s*(include|define|if|ifdef|ifndef|endif|else|elif|undef)\b/], [0.5, /;[ \t]*$/],
      [1, /\b(unsigned|int|char|void|long|short|size_t|const|static|struct|union|enum|typedef)\b/],
      [2, /\b(__BEGIN_DECLS|__END_DECLS|__THROW|__wur|__nonnull|__attribute__|__restrict|__extension__|__inline)\b/],
      [2, /\btypedef\s+(struct|union|enum)\b/], [3, /#\s*if(def|\s+defined)?\s*\(?\s*__cplusplus/], [2, /\b(malloc|calloc|free|memcpy|memset|strlen|printf|fprintf)\s*\(/],
      [1, /#\s*include\s*[<"][\w\/.-]+\.h[>"]/], [1, /\w\s*\*\s*\w+\s*[,;)=]/], [1, /^[ \t]*\*|\/\*|\*\//], [1, /\w+->\w+/],
      [1, /\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b/], [1, /\b\w+_t\b/]
    ],
    cpp: [
      [1, /^[ \t]*#\s*(include|define|if|ifdef|ifndef|endif|else|elif|undef)\b/], [0.5, /;[ \t]*$/],
      [0.8, /\b(unsigned|int|char|void|long|short|size_t|const|static|struct|union|enum|typedef)\b/],
      [3, /\bnamespace\s+[\w:]+|\bnamespace\s*\{/], [3, /\btemplate\s*</], [1, /\w::~?\w/], [2, /\bstd::/],
      [3, /^[ \t]*(public|private|protected)\s*:/], [2, /\b(class|struct)\s+\w+\s*(final\s*)?:\s*(public|private|protected|virtual)?\s*[\w:]/],
      [2, /\b(constexpr|nullptr|noexcept|typename|decltype|static_assert|virtual|override|explicit|mutable|operator\s*\S|friend|inline\s+namespace|co_await|co_return)\b/],
      [2, /\busing\s+(namespace\s+)?[\w:]+\s*(=|;)/], [2, /#\s*include\s*<[a-z_]+>/], [1, /\bBOOST_\w+/],
      [1, /\b(const|&)\s*\w+\s*&\s*\w*[,)=]|\w&&?\s+\w+\s*[,)]/], [1, /\b(class|struct)\s+\w+\s*(;|\{|$)/], [3, /#\s*include\s*[<"][\w\/.-]+\.(hpp|hh|ipp)[>"]|#\s*include\s*<boost\//],
      [2, /\boperator\s*(\w+|[^\w\s(\n]+)\s*\(/], [2, /\bconst\s+[\w:<>]+\s*&\s*\w*\s*[,)=]/],
      [2, /\b(TEST|TEST_F|TEST_P|EXPECT_\w+|ASSERT_\w+|FMT_\w+)\b/], [1, /<[\w:]+(,\s*[\w:]+)*>\s*(::|&|\*|\w)/],
      [1, /\b(throw|catch|auto|bool)\b/], [1, /^[ \t]*\/\/.*$/], [1, /\w+::\w+\s*\(/], [1, /\bstd::\w+</]
    ],
    csharp: [
      [5, /^[ \t]*using\s+System(\.[\w.]+)?;/], [2, /^[ \t]*using\s+[A-Z][\w.]*;/], [4, /\{\s*(get|set|init);\s*((private\s+)?(set|init);\s*)?\}/],
      [2, /\b(public|private|protected|internal)\s+(static\s+|override\s+|virtual\s+|async\s+|readonly\s+|sealed\s+)*(void|string|int|bool|Task|var|object|class|interface)\b/],
      [2, /\bvar\s+\w+\s*=\s*new\b/], [4, /\bConsole\.Write/], [3, /\bforeach\s*\(\s*var\b/], [3, /\basync\s+Task\b/],
      [2, /\bnamespace\s+[A-Z][\w.]*\s*;?[ \t]*$/], [1, /\bstring\b/], [2, /\b(nameof|typeof)\(|\.(Select|Where|ToList)\(/]
    ],
    css: [
      [2, /^[ \t]*(-[a-z]+-)?[a-z]+(-[a-z]+)*\s*:\s*[^;{}\n]*\b\d*\.?\d+(px|em|rem|%|vh|vw|pt|s|ms|deg|fr)\b[^;{}\n]*;?[ \t]*$/],
      [1, /#[0-9a-fA-F]{3,8}\b\s*[;!)]?/], [2, /!important/], [3, /^[ \t]*@(media|import|font-face|keyframes|supports|charset|layer|page)\b/],
      [2, /^[ \t]*[.#][\w-]+[^{};=()\n]*\{[ \t]*$/], [1, /^[ \t]*[a-z-]+\s*:\s*[^;\n]+;[ \t]*$/], [2, /^[ \t]*(color|background(-\w+)?|margin(-\w+)?|padding(-\w+)?|font(-\w+)?|border(-\w+)?|display|width|height|text-\w+|position|opacity|cursor|outline|overflow|line-height|white-space|content|z-index|top|left|right|bottom|transition|transform)\s*:\s*[^;\n]*;/],
      [1, /::?(hover|before|after|focus|first-child|last-child|not\(|nth-child|active|selection)/], [2, /\brgba?\(|\bhsla?\(|\bvar\(--|\bcalc\(/],
      [1, /^[ \t]*\}[ \t]*$/], [1, /^[ \t]*[\w.#:\[\]-]+(([ \t]+|[ \t]*[>+~][ \t]*)[\w.#:\[\]-]+)*[ \t]*,[ \t]*$/]
    ],
    diff: [
      [6, /^@@ -\d+(,\d+)? \+\d+(,\d+)? @@/], [3, /^(---|\+\+\+) \S/], [4, /^diff (--git|-u|-r|-N)/], [0.5, /^[+-](?![+-])/],
      [2, /^Index: \S/], [2, /^index [0-9a-f]+\.\.[0-9a-f]+/]
    ],
    docker: [
      [3, /^(FROM|RUN|CMD|LABEL|EXPOSE|ENV|ADD|COPY|ENTRYPOINT|VOLUME|USER|WORKDIR|ARG|ONBUILD|STOPSIGNAL|HEALTHCHECK|SHELL)\s+\S/],
      [5, /^FROM\s+[\w.\/:@-]+(\s+AS\s+\w+)?[ \t]*$/i]
    ],
    go: [
      [4, /^package \w+[ \t]*$/], [4, /^[ \t]*func\s+(\(\w+ \*?[\w.]+\)\s*)?\w+\(/], [1, /:=/], [2, /\bfmt\.\w+\(/], [3, /\berr != nil\b/],
      [3, /^import \([ \t]*$/], [2, /\bchan\b|\bgo func\b|^[ \t]*defer\s/], [1, /\[\]\w+\{/], [4, /^[ \t]*type \w+ (struct|interface) \{/],
      [1, /^[ \t]*var \w+ [\w.*\[\]]+( =|$)/]
    ],
    ini: [
      [2, /^[ \t]*\[[^\]\n]+\][ \t]*$/], [2, /^[A-Za-z][\w.-]*=[^=\n]*$/], [1.5, /^[A-Za-z][\w. -]*\s=\s[^"'\n\[{;]*$/], [1, /^[ \t]*;/],
      [2, /^(Description|After|Before|Wants|Requires|ExecStart|ExecStop|Type|WantedBy|Documentation|Conflicts|DefaultDependencies)=/]
    ],
    java: [
      [4, /^[ \t]*package [\w.]+;/], [3, /^[ \t]*import (static )?[\w.]+(\.\*)?;/],
      [2, /\b(public|private|protected)\s+(static\s+)?(final\s+)?(abstract\s+)?(class|interface|enum|void|int|String|boolean|long)\b/],
      [3, /@Override\b/], [3, /\bSystem\.(out|err)\.print/], [2, /\bString\[\]/], [3, /\bthrows\s+\w+/], [1, /\b(extends|implements)\s+\w+/],
      [1, /\bfinal\s+\w+/], [1, /\bnew\s+\w+(<.*>)?\(/]
    ],
    javascript: jsLike.concat([
      [1, /\b(const|let|var)\s+[\w${}\[\], ]+\s*=/], [2, /\bfunction\s*\*?\s*\w*\s*\([^)\n]*\)\s*\{/], [2, /\brequire\(['"]/],
      [3, /\bmodule\.exports\b|\bexports\.\w+\s*=/], [1, /\.prototype\b/], [1, /\btypeof\b/],
      [1, /[=(,:]\s*\/[^\/*\s\n][^\/\n]*\/[gimsuy]*\s*[,;)]/],
      [1, /^[ \t]*\}\)?;?[ \t]*$/], [1, /\breturn\b.*;[ \t]*$/], [1, /^[ \t]*(if|for|while|switch)\s*\(.*\)\s*\{[ \t]*$/], [1, /\b\w+:\s*(function\b|\{[ \t]*$|\[[ \t]*$|\/)/],
      [1, /'use strict'|"use strict"/], [2, /^[ \t]*['"]?[\w-]+['"]?\s*:\s*\/.+\/[gimsuy]*,?[ \t]*$/], [2, /^[ \t]*'[\w-]+'\s*:\s*[{\[\/]/], [1, /^[ \t]*\w+:\s*(true|false|\d+|'[^'\n]*'),?[ \t]*$/],
      [1, /^[ \t]*[\w$]+(\.[\w$]+|\[[^\]\n]+\])+\s*=\s*[^=\n]/], [1, /\b(RegExp|delete)\b/], [1, /^[ \t]*\}\s*\)\s*;?[ \t]*$/]
    ]),
    json: [
      [2, /^[ \t]*"[^"\n]*"\s*:\s*/], [0.5, /^[ \t]*[\]}],?[ \t]*$/], [1, /:\s*("[^"\n]*"|true|false|null|-?\d+(\.\d+)?|\{|\[)\s*,?[ \t]*$/]
    ],
    kotlin: [
      [4, /^[ \t]*((private|public|internal|override|suspend|inline|open|operator)\s+)*fun\s+(<.*>\s*)?[\w.]+\(/], [2, /\bval\s+\w+(\s*:\s*[\w<>?]+)?\s*=/],
      [1, /\bvar\s+\w+\s*:\s*\w+/], [2, /^[ \t]*package [\w.]+[ \t]*$/], [1, /^[ \t]*import [a-z]+\.[\w.]+(\.\*)?[ \t]*$/],
      [2, /\bdata class\b|\bcompanion object\b|\bwhen\s*\(|\blateinit\b|\?\.\w|!!\./], [1, /\bprintln\(/]
    ],
    lua: [
      [3, /^[ \t]*local\s+\w+(\s*,\s*\w+)*\s*=\s/], [4, /^[ \t]*local function\b/], [2, /^[ \t]*(local\s+)?function\s+[\w.:]+\s*\([^)\n]*\)[ \t]*$/],
      [1, /^[ \t]*(else)?if\b[^;\n]*\bthen[ \t]*$/], [1, /^[ \t]*end\b[,)]?[ \t]*$/], [3, /~=/], [1, /[\w"')\]]\s+\.\.\s+[\w"'(]/],
      [3, /\b(ipairs|pairs|setmetatable|getmetatable|tostring|tonumber|unpack|rawget|rawset)\s*\(/], [1, /\bnil\b/], [1, /^[ \t]*--(?!-)/],
      [2, /\belseif\b/], [1, /\blocal\b/], [2, /\bfunction\s*\([^)\n]*\)[ \t]*$/], [1, /^[ \t]*return[ \t]*$/], [2, /^[ \t]*\[\d+\]\s*=\s*/], [1, /^[ \t]*[a-z_]\w*\s*=\s*[^=;\n]+,[ \t]*$/], [2, /^[ \t]*\{\s*--/]
    ],
    makefile: [
      [1, /^[\w.%$(){}\/-]+( [\w.%$(){}\/-]+)*::?( |$)(?!=)(?![^\n]*, )/], [2, /^[\w.%$(){}\/-]+::?.*\n\t\S/], [2, /\$\([A-Z_][A-Z_0-9]*\)/],
      [3, /\$\((shell|call|if|filter|patsubst|subst|wildcard|foreach|strip|addprefix|addsuffix|notdir|eval|info|warning|error|word|findstring|sort|origin|value|dir|filter-out)\s/],
      [2, /^[ \t]*-?(ifeq|ifneq|ifdef|ifndef|endif|include|override|define|endef)\b/], [3, /^\.[A-Z]+:/], [2, /^[\w.-]+\s*(:|\?|\+|::)=/],
      [1, /^[A-Z_][A-Z_0-9]*\s*=/], [2, /\$[@<^?*]|\$\(@[DF]\)/], [1, /^\t/]
    ],
    markdown: [
      [3, /\n\n#{1,6} [^\n]+\n\n/], [3, /^#{2,6} \S/], [4, /^```/], [3, /\[[^\]\n]+\]\([^)\s\n]+\)/], [1, /^[ \t]*[-*+] \S/],
      [0.5, /^[ \t]*\d+\. \S/], [1, /\*\*[^*\n]+\*\*/], [1.5, /`[^`\n]+`/], [1, /^[ \t]*>\s/], [1, /^(={3,}|-{3,})[ \t]*$/], [1, /^\|.*\|[ \t]*$/],
      [3, /^[ \t]*\|?\s*:?-{3,}:?\s*\|/], [2, /!\[.*\]\(/], [1, /^#{1} \S/]
    ],
    markup: [
      [2, /<\/[a-zA-Z][\w:.-]*>/], [1, /(^|>)\s*<[a-zA-Z][\w:.-]*(\s+[\w:.-]+\s*=\s*("[^"\n]*"|'[^'\n]*'))*\s*\/?>/],
      [3, /^[ \t]*<\?xml|<!DOCTYPE|<!--/], [1, /&(lt|gt|amp|quot|nbsp|#\d+);/], [1, /^[ \t]*<[a-zA-Z][\w:.-]*(\s+[\w:.-]+\s*=\s*("[^"\n]*"|'[^'\n]*'))+/]
    ],
    perl: [
      [3, /\bmy\s*[$@%(]/], [3, /^[ \t]*sub \w+/], [3, /^[ \t]*use (strict|warnings|vars|constant|base|parent|[\w:]+\s*(qw|;|\d))/],
      [2, /\$_\b|@_|\$self->/], [3, /=~\s*(m|s|tr|y)?[\/{!#]/], [2, /\bqw\s*[(\/{\[]/], [3, /^[ \t]*package [\w:]+;/],
      [3, /^=(head\d|item|over|back|cut|pod|begin|end|encoding)\b/], [1, /->\{\w*\}|->\[/], [1, /\b(unless|elsif|foreach)\b/],
      [1, /\$\w+\{/], [1, /\b(die|croak|carp|confess)\b/], [2, /\bundef\b|\bbless\b|\blocal\s+[$@%]/], [1, /\$#\w|\$\w+\[/],
      [1, /(^|[^\w.-])[$@%][A-Za-z_]\w*/], [1, /\bC<[^>\n]+>|\bL<[^>\n]+>|\bB<[^>\n]+>|\bI<[^>\n]+>/], [1, /\beq\b|\bne\b/]
    ],
    php: [
      [10, /<\?php/], [3, /\$this->/], [1, /\$\w+\s*=/], [4, /\bfunction\s+\w+\s*\(\s*(\??\w+\s+)?\$/], [1, /\b(echo|print)\s+["'$]/],
      [1, /\barray\(/], [3, /\bnamespace\s+[\w\\]+;/], [3, /^[ \t]*use\s+[\w\\]+\\[\w\\]+;/], [4, /\bpublic (static )?function\b/],
      [2, /::class\b/], [2, /\b(isset|empty|count)\(\$/], [1, /\.\s*\$\w+/]
    ],
    python: [
      [4, /^[ \t]*(async\s+)?def \w+\(.*\)?\s*(->.*)?:[ \t]*$/], [4, /^[ \t]*class \w+(\(.*\))?:[ \t]*$/], [3, /^[ \t]*(import [\w.]+(\s+as\s+\w+)?|from [\w.]+ import .+)[ \t]*$/],
      [1, /\bself\./], [3, /^[ \t]*(elif\b.*|except\b.*|try|finally|else):[ \t]*$/], [2, /^[ \t]*(if|for|while|with)\b.*:[ \t]*$/], [1, /\b(None|True|False)\b/],
      [2, /^[ \t]*[rbuf]?"""|"""[ \t]*$|'''/], [1, /^[ \t]*@\w+(\.\w+)*(\(.*\))?[ \t]*$/], [2, /\bis not\b|\bnot in\b|\bis None\b/],
      [2, /\b(len|range|isinstance|enumerate|super)\(/], [2, /^[ \t]*raise \w+/], [1, /^[ \t]*return\b[^;\n]*$/],
      [1, /\bdef\b|\blambda\b/], [1, /^[ \t]*\w+(\.\w+)*\s*=\s*[^=;\n]+$/], [1, /\w+\s*=\s*\w+\(/], [-0.5, /;[ \t]*$/], [-1, /^[ \t]*\}/]
    ],
    ruby: [
      [3, /^[ \t]*def\s+(self\.)?\w+[?!=]?(\(.*\))?[ \t]*$/], [1, /^[ \t]*end[ \t]*$/], [3, /\.\w+\s+do\s*(\|[^|\n]*\|)?[ \t]*$|\bdo\s*\|[^|\n]*\|/],
      [2, /^[ \t]*require(_relative)?\s+['"][\w\/.-]+['"][ \t]*$/], [4, /\battr_(accessor|reader|writer)\b/], [3, /^[ \t]*module\s+[A-Z]\w*[ \t]*$/],
      [3, /^[ \t]*class\s+[A-Z]\w*(\s*<\s*[A-Z][\w:]*)?[ \t]*$/], [2, /\bputs\b/], [1, /\b(elsif|unless)\b/], [0.5, /(^|[^\w.-])@[a-z_]\w*/], [2, /:\w+\s*=>/],
      [2, /#\{[^}\n]+\}/], [1, /\.each\b|\.map\s*\{/], [1, /\bnil\b/]
    ],
    rust: [
      [3, /\bfn\s+\w+(<.*>)?\s*\(/], [3, /\blet\s+mut\b/], [3, /^[ \t]*impl(<.*>)?\s+[\w:<>]+/], [2, /^[ \t]*use\s+[\w:{}, *]+;/],
      [3, /\bpub(\(crate\))?\s+(fn|struct|enum|mod|trait|use|const)\b/], [3, /#!?\[\w+/], [2, /\b\w+!\(/], [3, /&(mut\s+)?self\b/],
      [1, /->\s*(Self|Result|Option|[A-Z]\w*<|&|\(|i32|u8|u32|u64|usize|bool|String)/], [1, /\b(Some|None|Ok|Err)\b/], [1, /::new\(/],
      [2, /\bmod \w+;/], [2, /\b(i32|u32|u64|usize|&str|Vec<|Box<)/]
    ],
    sql: [
      [2, /\b(SELECT|INSERT\s+INTO|UPDATE|DELETE\s+FROM|CREATE\s+(TABLE|INDEX|VIEW|FUNCTION|OR\s+REPLACE|SCHEMA|TRIGGER)|ALTER\s+TABLE|DROP\s+(TABLE|INDEX|VIEW)|WHERE|JOIN|GROUP\s+BY|ORDER\s+BY|VALUES|PRIMARY\s+KEY|REFERENCES)\b/],
      [2, /^[ \t]*(select\s+[\w*]|insert\s+into\s|update\s+\w+\s+set\s|delete\s+from\s|create\s+table\s|alter\s+table\s)/i], [1, /\b(VARCHAR|INTEGER|TEXT|NOT NULL|SERIAL|BIGINT|TIMESTAMP|BOOLEAN)\b/i],
      [0.3, /;[ \t]*$/], [1, /^[ \t]*--\s/], [0.5, /\b(FROM|AND|OR|AS|ON|IN|IS|NULL|SET|BEGIN|COMMIT|END|RETURNS|LANGUAGE)\b/]
    ],
    swift: [
      [5, /^[ \t]*import (Foundation|UIKit|SwiftUI|Cocoa|Combine)\b/], [3, /\bfunc\s+\w+\s*(<.*>)?\(.*\)\s*(throws\s+)?->\s*\S+/], [1, /\bfunc\s+\w+\s*\(/],
      [3, /\bguard\s+let\b|\bif\s+let\s+\w+\s*=/], [1, /\b(var|let)\s+\w+\s*:\s*\[?\w+\]?\??\s*(=|$)/], [3, /@(objc|IBOutlet|IBAction|State|Published|MainActor|escaping)\b/],
      [2, /^[ \t]*extension\s+\w+/], [2, /^[ \t]*protocol\s+\w+/], [2, /\b(init|deinit)\s*\(/], [1, /\bprint\("/]
    ],
    toml: [
      [2, /^[ \t]*\[[\w.-]+\][ \t]*$/], [3, /^[ \t]*\[\[[\w.-]+\]\][ \t]*$/], [2, /^[A-Za-z][\w.-]*\s*=\s*("|'|\[|\{|\d|true\b|false\b)/]
    ],
    typescript: jsLike.concat([
      [1, /\b(const|let|var)\s+[\w${}\[\], ]+\s*[=:]/], [2, /\bfunction\s*\*?\s*\w*\s*(<[^>\n]*>)?\([^)\n]*\)/],
      [2, /:\s*(string|number|boolean|any|void|unknown|never|object|bigint|symbol)\b/], [3, /\binterface\s+\w+(<.*>)?\s*(extends [\w.<>, ]+)?\s*\{/],
      [3, /^[ \t]*(export\s+)?type\s+\w+(<.*>)?\s*=/], [3, /\bdeclare\s+(module|namespace|function|const|class|global|var|let|type)\b/], [2, /\breadonly\s/],
      [2, /\w\?:\s/], [1, /\)\s*:\s*[\w<>\[\]|. ]+\s*[;{]/], [2, /\bkeyof\b|\btypeof\s+\w+\[|\binfer\s+\w/], [2, /:\s*\w+(<[^>\n]*>)?\[\]/],
      [2, /^[ \t]*export\s+(interface|type|enum|declare|namespace|abstract)\b/], [1, /^[ \t]*[\w$]+\??\s*:\s*[\w<>\[\]|'". ]+;[ \t]*$/],
      [2, /^[ \t]*\w+\s*(<[^>\n]*>)?\([^)\n]*\)\s*:\s*[\w<>\[\]|. ]+;[ \t]*$/], [1, /\|\s*(undefined|null)\b/]
    ]),
    yaml: [
      [1, /^[ \t]*[\w-]+:\s+[^;\s\n][^;\n]*$/], [2, /^[ \t]*(?!(else|try|finally|public|private|protected|default)\b)[\w-]+:[ \t]*$/], [1, /^[ \t]*- [\w"']/], [2, /^---[ \t]*$/],
      [2, /^[ \t]*- [\w-]+:\s/], [1, /:\s*[|>]-?[ \t]*$/]
    ],
    // Plain text: prose lines, log lines, changelog and copyright fields.
    text: [
      [2, /^(\d{4}-\d\d-\d\d[ T]\d\d:\d\d|[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d|\[\d{4}-\d\d-\d\d|(Start|End)-Date: )/],
      [3, /^ -- .+<.+@.+>  \w/], [3, /^\S+ \([^)\n]+\) [\w -]+; urgency=/], [3, /^(Files|Copyright|License|Upstream-\w+|Source|Format|Comment|Commandline|Requested-By|Install|Upgrade|Remove|Disclaimer):/],
      [1, /^\s{2,}\* [A-Za-z]/], [1, /^[A-Z][a-z]+ [^\n]*\.\.\.[ \t]*$/], [1.5, /\b\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d\b/]
    ]
  };

  var compiled = [];
  Object.keys(P).forEach(function (lang) {
    P[lang].forEach(function (f) { compiled.push([lang, f[0], new RegExp(f[1].source, f[1].flags.replace('g', '') + 'gm')]); });
  });

  function count(re, s) {
    re.lastIndex = 0;
    var n = 0, m;
    while (n < 12 && (m = re.exec(s))) {
      n++;
      if (m[0] === '') re.lastIndex++;
    }
    return n;
  }

  function scores(s) {
    var out = {};
    Object.keys(P).forEach(function (l) { out[l] = 0; });
    for (var i = 0; i < compiled.length; i++) {
      var f = compiled[i];
      out[f[0]] += f[1] * count(f[2], s);
    }
    return out;
  }

  // JSON as a whole: a piece of it is lines of keys, values and brackets only.
  var jsonLine = /^\s*("([^"\\]|\\.)*"\s*:\s*)?(("([^"\\]|\\.)*"|-?\d[\d.eE+-]*|true|false|null)\s*|[{\[]\s*|[{\[]\s*[\]}]\s*)?[\]}]*\s*,?\s*$/;

  // Lines of words: at least five, mostly letters, no code's brackets or operators, not a comment
  // (nor inside a block comment or a docstring, whose prose says nothing of the language around it).
  function prose(lines) {
    var n = 0, inBlock = false, inDoc = false;
    for (var i = 0; i < lines.length && i < 400; i++) {
      var l = lines[i];
      if (inBlock) { inBlock = l.indexOf('*/') < 0; continue; }
      if (/^\s*\/\*/.test(l) && l.indexOf('*/') < 0) { inBlock = true; continue; }
      var quotes = (l.match(/"""|'''/g) || []).length;
      if (quotes % 2) inDoc = !inDoc;
      if (inDoc || quotes) continue;
      if (/^\s*(#|\/\/|\/\*|\*|--|;|<!--)|[{}=<>$\\\[\]`]|[;({]\s*$/.test(l)) continue;
      var words = l.match(/[A-Za-z][A-Za-z']+/g);
      if (!words || words.length < 5) continue;
      var letters = l.replace(/[^A-Za-z]/g, '').length;
      if (letters >= 0.7 * l.trim().length) n++;
    }
    return n;
  }

  function fromText(s, onlyOf) {
    var sc = scores(s);
    var lines = s.split('\n').filter(function (l) { return l.trim() !== ''; });
    sc.text += 1.2 * prose(lines);
    if (lines.length) {
      var js = 0;
      for (var i = 0; i < lines.length; i++) if (jsonLine.test(lines[i])) js++;
      if (js / lines.length >= 0.9 && /"\s*:/.test(s)) sc.json += 10 + 2 * lines.length;
    }
    var best = null, bestScore = 0;
    Object.keys(sc).forEach(function (l) {
      if (onlyOf && onlyOf.indexOf(l) < 0) return;
      if (sc[l] > bestScore) { best = l; bestScore = sc[l]; }
    });
    if (onlyOf) return best || onlyOf[0];
    if (!best || best === 'text' || bestScore < 4) return null;
    return best;
  }

  function fromName(fileName) {
    var base = String(fileName).split(/[\/\\]/).pop().toLowerCase();
    if (!base) return '';
    if (Object.prototype.hasOwnProperty.call(names, base)) return names[base];
    if (/^(docker|container)file[.-]/.test(base)) return 'docker';
    if (/^makefile[.-]/.test(base)) return 'makefile';
    if (/^(cargo|pyproject|rustfmt|netlify)\.toml$/.test(base)) return 'toml';
    if (/\.d\.ts$/.test(base)) return 'typescript';
    var dot = base.lastIndexOf('.');
    if (dot < 0) return '';
    var ext = base.slice(dot + 1);
    return Object.prototype.hasOwnProperty.call(exts, ext) ? exts[ext] : '';
  }

  function guessUnsafe(text, fileName) {
    var s = typeof text === 'string' ? text : String(text == null ? '' : text);
    if (s.length > LIMIT) {
      s = s.slice(0, LIMIT);
      var nl = s.lastIndexOf('\n');
      if (nl > 0) s = s.slice(0, nl + 1);
    }
    // Long lines are cut too: a few patterns cost the square of a line's length.
    s = s.replace(/\r\n?/g, '\n').replace(/[^\n]{256}[^\n]+/g, function (l) { return l.slice(0, 256); });
    if (fileName) {
      var byName = fromName(fileName);
      if (byName === 'text') return null;
      if (byName) return byName;
      if (/\.h$/i.test(String(fileName))) return fromText(s, ['c', 'cpp']);
    }
    var first = s.replace(/^\uFEFF/, '').split('\n', 1)[0];
    if (first.slice(0, 2) === '#!') {
      for (var i = 0; i < shebangs.length; i++) if (shebangs[i][0].test(first)) return shebangs[i][1];
    }
    if (/^\s*<\?php/.test(s)) return 'php';
    if (!/\S/.test(s)) return null;
    return fromText(s);
  }

  function guess(text, fileName) {
    try { return guessUnsafe(text, fileName); } catch (e) { return null; }
  }

  var api = { guess: guess };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.quippaGuess = api;
})(this);
