import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  classifyDiffLine,
  detectLanguage,
  findCommentStart,
  keywordList,
  LANGUAGES,
  tokenizeLine,
} from '../src/rules/syntax.js';

const KEYWORD_COUNTS = {
  typescript: 22,
  javascript: 19,
  rust: 23,
  python: 21,
  go: 23,
  shell: 13,
  json: 3,
  html: 9,
  swift: 40,
  c: 28,
  cpp: 35,
  csharp: 39,
  java: 39,
  kotlin: 33,
  php: 40,
  ruby: 30,
  'objective-c': 33,
};

test('every keyword list has its count and no word twice; the other languages have none', () => {
  let total = 0;
  for (const language of LANGUAGES) {
    const words = keywordList(language);
    assert.equal(words.length, KEYWORD_COUNTS[language] ?? 0, language);
    assert.equal(new Set(words).size, words.length, `${language} repeats a word`);
    assert.ok(
      words.every((w) => /^[A-Za-z]+$/.test(w)),
      language,
    );
    total += words.length;
  }
  assert.equal(total, 450);
  assert.equal(LANGUAGES.length, 23);
});

test('language detection', () => {
  const rows = [
    ['src/App.TSX', 'typescript'],
    ['Dockerfile', 'shell'],
    ['build/Makefile', 'shell'],
    ['Gemfile', 'ruby'],
    ['.gitignore', 'plain'],
    ['sub\\CMakeLists.txt', 'shell'],
    ['x.env', 'plain'],
    ['.env', 'plain'],
    ['notes.txt', null],
    ['LICENSE', null],
    ['docs/c', null],
    ['archive.tar.gz', null],
    ['file.', null],
    ['.bashrc', null],
    ['data.csv', 'plain'],
    ['image.svg', 'html'],
    ['page.vue', 'html'],
    ['C:\\src\\main.RS', 'rust'],
    ['a.b/c', null],
    ['x.mm', 'objective-c'],
    ['fix.patch', 'diff'],
    ['tool.py', 'python'],
    ['a.jsonl', 'json'],
    ['cfg.yml', 'yaml'],
    ['x.kts', 'kotlin'],
    ['', null],
  ];
  for (const [path, language] of rows) assert.equal(detectLanguage(path), language, path);
});

const P = (text) => ({ text, kind: 'plain' });
const K = (text) => ({ text, kind: 'keyword' });
const S = (text) => ({ text, kind: 'string' });
const N = (text) => ({ text, kind: 'number' });
const C = (text) => ({ text, kind: 'comment' });

test('line tokens', () => {
  const rows = [
    [
      'javascript',
      "let s = 'a // b'; // note",
      [K('let'), P(' s = '), S("'a // b'"), P('; '), C('// note')],
    ],
    ['python', "x = 'it''s' # c", [P('x = '), S("'it'"), S("'s'"), P(' '), C('# c')]],
    ['python', "print('it\\'s', 3.14)", [P('print('), S("'it\\'s'"), P(', '), N('3.14'), P(')')]],
    ['javascript', 'format forEach', [P('format forEach')]],
    ['rust', 'self.x', [K('self'), P('.x')]],
    ['python', 'True true', [K('True'), P(' true')]],
    ['shell', "echo 'abc # x", [P("echo 'abc # x")]],
    ['css', 'a { color: red; } /* c */ b', [P('a { color: red; } '), C('/* c */ b')]],
    ['css', ' still inside */ x', [P(' still inside */ x')]],
    [
      'html',
      '<div>x</div> <!-- c --> y',
      [P('<'), K('div'), P('>x</'), K('div'), P('> '), C('<!-- c --> y')],
    ],
    ['markdown', '## Title', [K('## Title')]],
    ['markdown', '  ###### six', [K('  ###### six')]],
    ['markdown', '####### seven', [P('####### seven')]],
    ['markdown', '#Title', [P('#Title')]],
    [
      'javascript',
      'abc123 0x1F 42 3.14 1.',
      [P('abc123 0x1F '), N('42'), P(' '), N('3.14'), P(' '), N('1'), P('.')],
    ],
    ['javascript', 'é1 äif', [P('é'), N('1'), P(' ä'), K('if')]],
    ['javascript', '`a${x}` "q\\"" \'', [S('`a${x}`'), P(' '), S('"q\\""'), P(" '")]],
    ['go', 'x := "//" // y', [P('x := '), S('"//"'), P(' '), C('// y')]],
    ['yaml', 'key: value # note', [P('key: value '), C('# note')]],
    ['plain', 'x = "s" 12', [P('x = '), S('"s"'), P(' '), N('12')]],
    [
      'json',
      '{"a": true, "b": null}',
      [P('{'), S('"a"'), P(': '), K('true'), P(', '), S('"b"'), P(': '), K('null'), P('}')],
    ],
    ['javascript', '// only', [C('// only')]],
    ['javascript', '', [P('')]],
  ];
  for (const [language, line, tokens] of rows)
    assert.deepEqual(tokenizeLine(line, language), tokens, `${language}: ${line}`);
});

test('comment start outside quotes', () => {
  const rows = [
    ['a // b', '//', 2],
    ["'//' // x", '//', 5],
    ["'a\\'//' x", '//', null],
    ["a \\'//", '//', null],
    ['#', '#', 0],
    ['', '#', null],
    ['<!-', '<!--', null],
    ['"x" <!-- y', '<!--', 4],
    ['`#`#', '#', 3],
  ];
  for (const [line, marker, at] of rows) assert.equal(findCommentStart(line, marker), at, line);
});

test('diff line classification', () => {
  const rows = [
    ['--- a/x.c', 'x.c', 'header', '', [P('--- a/x.c')]],
    ['+++ b/x.c', 'x.c', 'header', '', [P('+++ b/x.c')]],
    ['---removed', 'x.c', 'header', '', [P('---removed')]],
    ['diff --git a/x b/x', 'x.c', 'header', '', [P('diff --git a/x b/x')]],
    ['@@ -1,3 +1,4 @@ fn main', 'x.rs', 'hunk', '', [P('@@ -1,3 +1,4 @@ fn main')]],
    [' int a;', 'x.c', 'plain', ' ', [K('int'), P(' a;')]],
    ['+int b;', 'x.c', 'add', '+', [K('int'), P(' b;')]],
    ['-x', 'notes.txt', 'del', '-', [P('x')]],
    ['\\ No newline at end of file', 'x.c', 'plain', '', [P('\\ No newline at end of file')]],
    ['index 1..2', 'notes.txt', 'plain', '', [P('index 1..2')]],
    ['', 'notes.txt', 'plain', '', [P(' ')]],
    ['', 'x.c', 'plain', '', [P('')]],
    ['+', 'notes.txt', 'add', '+', [P('')]],
  ];
  for (const [line, path, kind, prefix, tokens] of rows) {
    assert.deepEqual(classifyDiffLine(line, path), { kind, prefix, tokens }, line);
  }
});

// A small deterministic generator (mulberry32), so a failing line can be reproduced.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PIECES = [
  '"',
  "'",
  '`',
  '\\',
  '//',
  '/*',
  '#',
  '<!--',
  '*/',
  '0',
  '7',
  '3.5',
  '.',
  'a',
  'if',
  'for',
  'self',
  'True',
  ' ',
  '\t',
  '-',
  '_',
  'é',
  '中',
  'x1',
  '## ',
  '\r',
];

test('tokens give every generated line back, and none is empty unless the line is', () => {
  const random = generator(44);
  for (let n = 0; n < 4000; n += 1) {
    const length = Math.floor(random() * 14);
    let line = '';
    for (let i = 0; i < length; i += 1) line += PIECES[Math.floor(random() * PIECES.length)];
    for (const language of LANGUAGES) {
      const tokens = tokenizeLine(line, language);
      assert.equal(
        tokens.map((t) => t.text).join(''),
        line,
        `${language}: ${JSON.stringify(line)}`,
      );
      if (line === '') assert.deepEqual(tokens, [P('')]);
      else
        assert.ok(
          tokens.every((t) => t.text !== ''),
          `${language}: ${JSON.stringify(line)}`,
        );
    }
  }
});
