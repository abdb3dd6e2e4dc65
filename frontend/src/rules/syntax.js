// Syntax colouring for the preview pane without a parser: a file name picks a language, and each
// line on its own is cut into strings, numbers, keywords, a trailing line comment and plain text.
// Diff lines are sorted by their first characters and coloured with their file's language. Pure
// functions only. The language ids are the page's own (the native side has another table).

export const LANGUAGES = [
  'typescript',
  'javascript',
  'rust',
  'python',
  'go',
  'shell',
  'json',
  'markdown',
  'html',
  'css',
  'toml',
  'yaml',
  'swift',
  'c',
  'cpp',
  'csharp',
  'java',
  'kotlin',
  'php',
  'ruby',
  'objective-c',
  'diff',
  'plain',
];

const WHOLE_NAMES = {
  shell: [
    'dockerfile',
    'containerfile',
    'makefile',
    'gnumakefile',
    'cmakelists.txt',
    'jenkinsfile',
    'procfile',
  ],
  ruby: ['podfile', 'gemfile', 'rakefile'],
  plain: ['.env', '.editorconfig', '.gitignore', '.dockerignore'],
};

const EXTENSIONS = {
  typescript: 'ts tsx',
  javascript: 'js jsx mjs cjs',
  rust: 'rs',
  python: 'py',
  go: 'go',
  shell: 'sh bash zsh',
  json: 'json jsonc json5 jsonl ndjson map',
  markdown: 'md markdown',
  html: 'html htm xml svg vue svelte',
  css: 'css scss less',
  toml: 'toml',
  yaml: 'yaml yml',
  swift: 'swift',
  c: 'c h',
  cpp: 'cc cpp cxx hpp',
  csharp: 'cs',
  java: 'java',
  kotlin: 'kt kts',
  php: 'php',
  ruby: 'rb',
  'objective-c': 'm mm',
  diff: 'diff patch',
  plain:
    'csv tsv graphql gql proto dart lua scala tf tfvars hcl nix sql gradle groovy ini conf properties env plist pem crt cer',
};

const COMMENT_MARKERS = {
  '//': [
    'typescript',
    'javascript',
    'rust',
    'go',
    'swift',
    'c',
    'cpp',
    'csharp',
    'java',
    'kotlin',
    'php',
    'objective-c',
  ],
  '#': ['python', 'shell', 'toml', 'yaml', 'ruby'],
  '<!--': ['html'],
  '/*': ['css'],
};

export const KEYWORDS = {
  typescript:
    'as, async, await, class, const, else, export, extends, false, for, from, function, if, import, interface, let, new, null, return, true, type, undefined',
  javascript:
    'async, await, class, const, else, export, extends, false, for, from, function, if, import, let, new, null, return, true, undefined',
  rust: 'async, await, const, crate, else, enum, false, fn, for, if, impl, let, match, mod, mut, pub, return, self, struct, trait, true, use, where',
  python:
    'and, as, async, await, class, def, elif, else, False, for, from, if, import, in, None, not, or, return, True, while, with',
  go: 'break, case, const, continue, default, defer, else, fallthrough, for, func, go, if, import, interface, map, package, range, return, select, struct, switch, type, var',
  shell: 'case, do, done, elif, else, esac, fi, for, function, if, in, then, while',
  json: 'false, null, true',
  html: 'html, head, body, div, span, script, style, link, meta',
  swift:
    'actor, as, async, await, break, case, catch, class, continue, default, defer, do, else, enum, extension, false, for, func, guard, if, import, in, init, let, nil, private, protocol, public, return, self, static, struct, switch, throw, throws, true, try, var, where, while',
  c: 'break, case, char, const, continue, default, do, double, else, enum, extern, float, for, if, int, long, return, short, signed, sizeof, static, struct, switch, typedef, union, unsigned, void, while',
  cpp: 'auto, bool, break, case, catch, class, const, constexpr, continue, default, delete, else, enum, false, for, if, namespace, new, nullptr, private, protected, public, return, static, struct, switch, template, this, throw, true, try, using, virtual, void, while',
  csharp:
    'async, await, bool, break, case, catch, class, const, continue, decimal, default, delegate, else, enum, false, for, foreach, if, interface, namespace, new, null, private, protected, public, return, static, string, struct, switch, this, throw, true, try, using, var, virtual, void, while',
  java: 'abstract, boolean, break, case, catch, class, const, continue, default, do, else, enum, extends, false, final, finally, for, if, implements, import, instanceof, interface, new, null, package, private, protected, public, return, static, super, switch, this, throw, throws, true, try, void, while',
  kotlin:
    'as, break, class, continue, data, do, else, false, for, fun, if, import, in, interface, is, null, object, package, private, protected, public, return, sealed, super, this, throw, true, try, typealias, val, var, when, while',
  php: 'abstract, and, array, as, break, case, catch, class, const, continue, default, do, echo, else, elseif, extends, false, final, finally, for, foreach, function, if, implements, interface, namespace, new, null, private, protected, public, return, static, switch, throw, trait, true, try, use, while',
  ruby: 'begin, break, case, class, def, do, else, elsif, end, ensure, false, for, if, in, module, next, nil, redo, rescue, retry, return, self, super, then, true, unless, until, when, while, yield',
  'objective-c':
    'BOOL, Class, NO, Nil, SEL, YES, break, case, char, const, continue, default, do, double, else, enum, float, for, id, if, int, long, nil, return, self, short, static, struct, super, switch, typedef, void, while',
};

export function keywordList(language) {
  return KEYWORDS[language]?.split(', ') ?? [];
}

const languageOfName = new Map(
  Object.entries(WHOLE_NAMES).flatMap(([language, names]) => names.map((name) => [name, language])),
);
const languageOfExtension = new Map(
  Object.entries(EXTENSIONS).flatMap(([language, list]) =>
    list.split(' ').map((ext) => [ext, language]),
  ),
);
const markerOfLanguage = new Map(
  Object.entries(COMMENT_MARKERS).flatMap(([marker, languages]) =>
    languages.map((language) => [language, marker]),
  ),
);

// One scanner per language: a string, then a number, then a keyword, at the leftmost position.
// Without the `u` flag `\b` knows only the ASCII word characters.
const STRING = String.raw`(["'\`])(?:(?!\1)[^\\]|\\[\s\S])*\1`;
const NUMBER = String.raw`\b\d+(?:\.\d+)?\b`;
const scanners = new Map();

function scannerFor(language) {
  if (!scanners.has(language)) {
    const keywords = keywordList(language);
    const alternatives = [STRING, NUMBER];
    if (keywords.length) alternatives.push(String.raw`\b(?:${keywords.join('|')})\b`);
    scanners.set(language, new RegExp(alternatives.join('|'), 'g'));
  }
  return scanners.get(language);
}

function fileName(path) {
  const text = String(path ?? '');
  return text.slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1).toLowerCase();
}

export function detectLanguage(path) {
  const name = fileName(path);
  if (languageOfName.has(name)) return languageOfName.get(name);
  const dot = name.lastIndexOf('.');
  if (dot < 0 || dot === name.length - 1) return null;
  return languageOfExtension.get(name.slice(dot + 1)) ?? null;
}

const QUOTES = new Set(['"', "'", '`']);

// The first place the marker starts outside quotes, or null. An unclosed quote runs to the end.
export function findCommentStart(line, marker) {
  let quote = null;
  for (let i = 0; i + marker.length <= line.length; i += 1) {
    const character = line[i];
    if (quote !== null) {
      if (character === '\\') i += 1;
      else if (character === quote) quote = null;
    } else if (QUOTES.has(character)) quote = character;
    else if (line.startsWith(marker, i)) return i;
  }
  return null;
}

function tokenKind(match) {
  if (QUOTES.has(match[0])) return 'string';
  return /[0-9]/.test(match[0]) ? 'number' : 'keyword';
}

const MARKDOWN_HEADING = /^\s*#{1,6}\s/;

// The tokens of one line (without its line feed); joined in order they give the line back.
export function tokenizeLine(line, language) {
  if (language === 'markdown' && MARKDOWN_HEADING.test(line))
    return [{ text: line, kind: 'keyword' }];
  const marker = markerOfLanguage.get(language);
  const commentAt = marker ? findCommentStart(line, marker) : null;
  const code = commentAt === null ? line : line.slice(0, commentAt);
  const tokens = [];
  const scanner = scannerFor(language);
  scanner.lastIndex = 0;
  let at = 0;
  for (let match = scanner.exec(code); match !== null; match = scanner.exec(code)) {
    if (match.index > at) tokens.push({ text: code.slice(at, match.index), kind: 'plain' });
    tokens.push({ text: match[0], kind: tokenKind(match[0]) });
    at = match.index + match[0].length;
  }
  if (at < code.length) tokens.push({ text: code.slice(at), kind: 'plain' });
  if (commentAt !== null && commentAt < line.length)
    tokens.push({ text: line.slice(commentAt), kind: 'comment' });
  return tokens.length ? tokens : [{ text: '', kind: 'plain' }];
}

const DIFF_PREFIX_KINDS = { '+': 'add', '-': 'del', ' ': 'plain' };

export function classifyDiffLine(line, path) {
  if (line.startsWith('@@'))
    return { kind: 'hunk', prefix: '', tokens: [{ text: line, kind: 'plain' }] };
  if (line.startsWith('+++') || line.startsWith('---') || line.startsWith('diff ')) {
    return { kind: 'header', prefix: '', tokens: [{ text: line, kind: 'plain' }] };
  }
  const prefix = Object.hasOwn(DIFF_PREFIX_KINDS, line[0] ?? '') ? line[0] : '';
  const body = line.slice(prefix.length);
  const language = detectLanguage(path);
  const tokens = language
    ? tokenizeLine(body, language)
    : [{ text: body === '' && prefix === '' ? ' ' : body, kind: 'plain' }];
  return { kind: DIFF_PREFIX_KINDS[prefix] ?? 'plain', prefix, tokens };
}
