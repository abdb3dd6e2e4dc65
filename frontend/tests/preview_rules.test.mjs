import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  canRenderMarkdown,
  developerPreviewKind,
  formatPreviewSize,
  isMarkdownPath,
  parseDelimitedText,
  PREVIEW_BYTE_LIMITS,
  previewByteLimit,
  scrubSvg,
} from '../src/rules/preview_rules.js';

test('delimited text', () => {
  const rows = [
    ['a,b\n\n,,\n1,2', ',', { headers: ['a', 'b'], rows: [['1', '2']] }],
    ['"a""b",c', ',', { headers: ['a"b', 'c'], rows: [] }],
    ['"line\nbreak",x\r\n1,2', ',', { headers: ['line\nbreak', 'x'], rows: [['1', '2']] }],
    ['a"b,c', ',', { headers: ['a"b', 'c'], rows: [] }],
    ['a\rb\r\n\rc', ',', { headers: ['a'], rows: [['b'], ['c']] }],
    ['h1\th2\n1\t2,3', '\t', { headers: ['h1', 'h2'], rows: [['1', '2,3']] }],
    ['a,b\n1,"2\n3,4', ',', { headers: ['a', 'b'], rows: [] }],
    ['"open,x\n1,2', ',', { headers: [], rows: [] }],
    ['', ',', { headers: [], rows: [] }],
    [',', ',', { headers: [], rows: [] }],
    ['"" ,x', ',', { headers: [' ', 'x'], rows: [] }],
  ];
  for (const [text, delimiter, result] of rows)
    assert.deepEqual(parseDelimitedText(text, delimiter), result, JSON.stringify(text));
});

test('delimited text is cut to 100 rows of 30 fields, and the limits are at least 1', () => {
  const line = (n) => Array.from({ length: 40 }, (_, i) => `r${n}c${i}`).join(',');
  const text = [line(0), ...Array.from({ length: 150 }, (_, i) => line(i + 1))].join('\n');
  const { headers, rows } = parseDelimitedText(text, ',');
  assert.equal(headers.length, 30);
  assert.equal(headers.at(-1), 'r0c29');
  assert.equal(rows.length, 100);
  assert.ok(rows.every((r) => r.length === 30));
  assert.equal(rows.at(-1)[0], 'r100c0');
  assert.deepEqual(parseDelimitedText('a,b\n1,2\n3,4', ',', 0, 0), {
    headers: ['a'],
    rows: [['1']],
  });
});

test('svg scrub', () => {
  const ok = (text, svg) => assert.deepEqual(scrubSvg(text), { svg }, text);
  const invalid = (text) => assert.deepEqual(scrubSvg(text), { error: 'Invalid SVG' }, text);
  ok(
    '<?xml version="1.0"?><!-- c --><svg><rect onclick="x()" width="1"/></svg> after',
    '<svg><rect width="1"/></svg>',
  );
  ok(
    '<svg><use href="#grad"/><use href="pic.png"/><image xlink:href=\'http://x/y\'/></svg>',
    '<svg><use href="#grad"/><use/><image/></svg>',
  );
  ok(
    '<svg><rect fill="url(#g)" stroke="url(pic.png)" style="fill:url( \'#a\')"/></svg>',
    '<svg><rect fill="url(#g)" stroke="none" style="fill:url( \'#a\')"/></svg>',
  );
  ok('<svg><script>alert(1)</script><SCRIPT src=x></SCRIPT><g/></svg>', '<svg><g/></svg>');
  ok(
    '<!DOCTYPE svg [\n<!ENTITY x "y">]>\n<SVG ONLOAD="a()"\n onmouseover=b()><foreignObject><div>x</div></foreignObject></SVG>',
    '<SVG></SVG>',
  );
  ok(
    '<svg><a xlink:href="javascript:alert(1)">x</a><img src=x onerror=y></svg>',
    '<svg><a>x</a><img></svg>',
  );
  ok('<svg><style>a{}</style><iframe/><embed src="x"><object>o</object></svg>', '<svg></svg>');
  ok('<svg/onload=alert(1)></svg>', '<svg></svg>');
  invalid('<svgx></svgx>');
  invalid('just text');
  invalid('</svg><svg>');
  invalid('<svg><g/>');
});

test('size text of the preview', () => {
  const rows = [
    [0, '0 B'],
    [500, '500 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [5242880, '5.0 MiB'],
    [3 * 1024 ** 3, '3072.0 MiB'],
  ];
  for (const [bytes, text] of rows) assert.equal(formatPreviewSize(bytes), text);
});

test('byte limits by ending, in order, letter case ignored', () => {
  assert.deepEqual(PREVIEW_BYTE_LIMITS, {
    text: 4194304,
    markdown: 8388608,
    image: 20971520,
    database: 536870912,
  });
  const rows = [
    ['X.DB', 536870912],
    ['a.sqlite3', 536870912],
    ['a.db3', 536870912],
    ['a.md.db', 536870912],
    ['pic.PNG', 20971520],
    ['a.jpeg', 20971520],
    ['x.webp', 20971520],
    ['a.MD', 8388608],
    ['a.db.md', 8388608],
    ['notes.markdown', 8388608],
    ['notes.txt', 4194304],
    ['dir.png/file', 4194304],
    ['svg.svg', 4194304],
  ];
  for (const [path, limit] of rows) assert.equal(previewByteLimit(path), limit, path);
});

test('markdown paths and the render limit; developer kinds', () => {
  assert.deepEqual(['README.MD', 'x.markdown', 'x.mdx', 'md'].map(isMarkdownPath), [
    true,
    true,
    false,
    false,
  ]);
  const sizes = [
    [-1, false],
    [NaN, false],
    [Infinity, false],
    [0, true],
    [8388608, true],
    [8388609, false],
    ['5', false],
    [null, false],
    [undefined, false],
  ];
  for (const [size, ok] of sizes) assert.equal(canRenderMarkdown(size), ok, String(size));
  const kinds = [
    ['data.TSV', 'table'],
    ['data.tsv.txt', null],
    ['x.csv', 'table'],
    ['a/b\\c.SVG', 'svg'],
    ['x.patch', 'diff'],
    ['x.diff', 'diff'],
    ['csv', null],
    ['x', null],
    ['dir.csv/x', null],
  ];
  for (const [path, kind] of kinds) assert.equal(developerPreviewKind(path), kind, path);
});
