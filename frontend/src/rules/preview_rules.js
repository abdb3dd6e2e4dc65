// The preview pane's rules that need no page: the byte limit asked for a path, which paths are
// Markdown or a developer preview, delimited text, the SVG scrub and the size text.

export const PREVIEW_BYTE_LIMITS = Object.freeze({
  text: 4194304,
  markdown: 8388608,
  image: 20971520,
  database: 536870912,
});

// Checked in this order; the first row whose ending matches gives the limit.
const LIMIT_ENDINGS = [
  ['database', ['.sqlite', '.sqlite3', '.db', '.db3']],
  ['image', ['.png', '.jpg', '.jpeg', '.gif', '.webp']],
  ['markdown', ['.md', '.markdown']],
];

const endsWithAny = (text, endings) => endings.some((ending) => text.endsWith(ending));

export function previewByteLimit(path) {
  const lower = String(path ?? '').toLowerCase();
  const row = LIMIT_ENDINGS.find(([, endings]) => endsWithAny(lower, endings));
  return PREVIEW_BYTE_LIMITS[row ? row[0] : 'text'];
}

export function isMarkdownPath(path) {
  return endsWithAny(String(path ?? '').toLowerCase(), ['.md', '.markdown']);
}

export function canRenderMarkdown(size) {
  return (
    typeof size === 'number' &&
    Number.isFinite(size) &&
    size >= 0 &&
    size <= PREVIEW_BYTE_LIMITS.markdown
  );
}

const DEVELOPER_KINDS = [
  ['table', ['.csv', '.tsv']],
  ['svg', ['.svg']],
  ['diff', ['.diff', '.patch']],
];

export function developerPreviewKind(path) {
  const text = String(path ?? '');
  const name = text
    .slice(Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\')) + 1)
    .toLowerCase();
  return DEVELOPER_KINDS.find(([, endings]) => endsWithAny(name, endings))?.[0] ?? null;
}

// Comma- or tab-separated text as {headers, rows}, cut to `maxRows` data rows of `maxColumns`
// fields. Rows whose fields are all empty are dropped; a quote left open at the end swallows the
// rest of the text and its row.
export function parseDelimitedText(text, delimiter, maxRows = 100, maxColumns = 30) {
  const source = `${text}\n`;
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  const endField = () => {
    row.push(field);
    field = '';
  };
  const endRow = () => {
    endField();
    if (row.some((value) => value !== '')) rows.push(row);
    row = [];
  };
  for (let i = 0; i < source.length; i += 1) {
    const character = source[i];
    if (quoted) {
      if (character !== '"') field += character;
      else if (source[i + 1] === '"') {
        field += '"';
        i += 1;
      } else quoted = false;
    } else if (character === '"' && field === '') quoted = true;
    else if (character === delimiter) endField();
    else if (character === '\n') endRow();
    else if (character === '\r') {
      if (source[i + 1] === '\n') i += 1;
      endRow();
    } else field += character;
  }
  const columns = Math.max(1, maxColumns);
  const kept = Math.max(1, maxRows);
  return {
    headers: rows.length ? rows[0].slice(0, columns) : [],
    rows: rows.slice(1, 1 + kept).map((r) => r.slice(0, columns)),
  };
}

const SVG_OPEN = /<svg\b/i;
const UNSAFE_ELEMENTS = 'script|foreignObject|iframe|object|embed|style';
const SVG_SCRUBS = [
  // processing instructions and document type declarations
  [/<\?[\s\S]*?\?>/g, ''],
  [/<!DOCTYPE[\s\S]*?>/gi, ''],
  // unsafe elements with their content, then any of their tags left over
  [new RegExp(`<(${UNSAFE_ELEMENTS})\\b[\\s\\S]*?<\\/\\1\\s*>`, 'gi'), ''],
  [new RegExp(`<(?:${UNSAFE_ELEMENTS})\\b[^>]*>`, 'gi'), ''],
  // event handlers
  [/[\s/]+on[a-z][a-z0-9_:-]*\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi, ''],
  // links and sources that do not point inside the document
  [/[\s/]+(?:xlink:href|href|src)\s*=\s*(?:"(?!#)[^"]*"|'(?!#)[^']*'|(?![#"'])[^\s>]+)/gi, ''],
  [/url\((?!\s*["']?#)[^)]*\)/gi, 'none'],
];

// The SVG markup from its first <svg through its last </svg>, with scripts, handlers and outside
// references removed: {svg} or {error: "Invalid SVG"}. The page purifies the result again before
// it becomes markup; this pass keeps what a drawing may refer to inside itself.
export function scrubSvg(text) {
  const invalid = { error: 'Invalid SVG' };
  let markup = String(text ?? '');
  if (!SVG_OPEN.test(markup)) return invalid;
  for (const [pattern, replacement] of SVG_SCRUBS) markup = markup.replace(pattern, replacement);
  const start = markup.search(SVG_OPEN);
  const end = markup.toLowerCase().lastIndexOf('</svg>');
  if (start < 0 || end < 0 || end < start) return invalid;
  return { svg: markup.slice(start, end + '</svg>'.length) };
}

const KIB = 1024;
const MIB = 1024 * 1024;

export function formatPreviewSize(bytes) {
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KiB`;
  return `${(bytes / MIB).toFixed(1)} MiB`;
}
