// The preview pane of the workspace panel: notices, images, rendered Markdown and developer
// previews (tables, SVG drawings, patches) with their Preview/Source switch, coloured code and
// coloured diffs. Only two texts ever become markup: the purified Markdown and the purified SVG;
// everything else goes in as plain text.
import DOMPurify from 'dompurify';
import MarkdownIt from 'markdown-it';

import {
  canRenderMarkdown,
  developerPreviewKind,
  formatPreviewSize,
  isMarkdownPath,
  parseDelimitedText,
  scrubSvg,
} from '../../rules/preview_rules.js';
import { classifyDiffLine, detectLanguage, tokenizeLine } from '../../rules/syntax.js';

const TABLE_ROWS = 100;
const TABLE_COLUMNS = 30;
const DIFF_FILE_PREFIX = '+++ b/';

const MARKDOWN_FORBIDDEN = {
  FORBID_TAGS: ['a', 'img', 'script', 'style', 'iframe', 'object', 'embed'],
  FORBID_ATTR: ['href', 'src', 'srcset', 'style'],
};
const SVG_PROFILES = { USE_PROFILES: { svg: true, svgFilters: true } };

function escapeHtml(text) {
  return text.replace(
    /[&<>"']/g,
    (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c],
  );
}

let markdownParser = null;

// Images become a placeholder with their label and links a span around their text, so nothing
// is loaded or followed.
function markdown() {
  if (markdownParser) return markdownParser;
  const md = new MarkdownIt('default', {
    html: false,
    breaks: false,
    linkify: false,
    typographer: false,
  });
  md.renderer.rules.image = (tokens, index) =>
    `<span class="ws-md-image-placeholder">[Image: ${escapeHtml(tokens[index].content || 'image')}]</span>`;
  md.renderer.rules.link_open = () => '<span class="ws-md-link">';
  md.renderer.rules.link_close = () => '</span>';
  markdownParser = md;
  return md;
}

const TASK_ITEM = /<li>\[([ xX])\]\s*/g;

export function renderMarkdown(text) {
  const html = markdown()
    .render(text)
    .replace(TASK_ITEM, (_, mark) => {
      const box = mark === ' ' ? '' : '✓';
      return `<li class="ws-md-task"><span class="ws-md-task-box" aria-hidden="true">${box}</span>`;
    });
  return DOMPurify.sanitize(html, MARKDOWN_FORBIDDEN);
}

// The purified drawing, or null when nothing with an svg root is left.
export function prepareSvg(text) {
  const scrubbed = scrubSvg(text);
  if (scrubbed.error) return null;
  const purified = DOMPurify.sanitize(scrubbed.svg, SVG_PROFILES);
  const holder = document.createElement('div');
  holder.innerHTML = purified;
  const root = holder.firstElementChild;
  return root && root.tagName.toLowerCase() === 'svg' && holder.childElementCount === 1
    ? purified
    : null;
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function tokenSpans(parent, tokens) {
  for (const token of tokens) parent.append(element('span', `ws-token ${token.kind}`, token.text));
}

function codeLines(text, language) {
  const lines = document.createDocumentFragment();
  for (const piece of text.split('\n')) {
    const line = element('span', 'ws-code-line');
    tokenSpans(line, tokenizeLine(piece, language));
    lines.append(line);
  }
  return lines;
}

// One line element per piece of the text, the empty piece after a final line feed included, so
// the n-th piece is the n-th child. A "+++ b/" header switches the path the lines are coloured for.
function diffLines(text, path) {
  const lines = document.createDocumentFragment();
  let currentPath = path;
  for (const piece of text.split('\n')) {
    if (piece.startsWith(DIFF_FILE_PREFIX) && piece.length > DIFF_FILE_PREFIX.length) {
      currentPath = piece.slice(DIFF_FILE_PREFIX.length);
    }
    const { kind, prefix, tokens } = classifyDiffLine(piece, currentPath);
    const line = element('span', `ws-diff-line ${kind}`);
    if (prefix) line.append(element('span', 'ws-diff-prefix', prefix));
    tokenSpans(line, tokens);
    lines.append(line);
  }
  return lines;
}

// Null when the text gives no header row (an empty text, or a quote left open from the start),
// which shows as code instead of an empty table.
function tableDrawing(text, path) {
  const delimiter = path.toLowerCase().endsWith('.tsv') ? '\t' : ',';
  const { headers, rows } = parseDelimitedText(text, delimiter, TABLE_ROWS, TABLE_COLUMNS);
  if (headers.length === 0) return null;
  return (target) => {
    const table = element('table');
    const head = element('tr');
    for (const cell of headers) head.append(element('th', '', cell));
    const thead = element('thead');
    thead.append(head);
    const tbody = element('tbody');
    for (const row of rows) {
      const tr = element('tr');
      for (const cell of row) tr.append(element('td', '', cell));
      tbody.append(tr);
    }
    table.append(thead, tbody);
    const wrap = element('div', 'ws-table-wrap');
    wrap.append(table);
    target.append(wrap);
  };
}

function svgDrawing(text) {
  const markup = prepareSvg(text);
  if (markup === null) return null;
  return (target) => {
    const drawing = element('div', 'ws-svg-preview');
    drawing.innerHTML = markup;
    target.append(drawing);
  };
}

// translate: the page's text lookup; expand: unfolds the pane (the panel owns the folding).
export function createPreviewPane({ translate, expand }) {
  const byId = (id) => document.getElementById(id);
  const title = byId('workspace-preview-title');
  const actions = byId('workspace-preview-actions');
  const notice = byId('workspace-preview-notice');
  const image = byId('workspace-preview-image');
  const rendered = byId('workspace-markdown-preview');
  const code = byId('workspace-preview-code');

  // The Markdown shown, {text, path, html, view}, and the developer preview, {text, path, kind,
  // draw, view}; both belong to the last result.
  let markdownState = null;
  let developerState = null;
  // Raised by everything that replaces what the pane shows, so that a caller can tell whether its
  // loading state is still the one on screen when its answer comes.
  let showings = 0;
  // What the title and the notice are made from, so a language change can make them again.
  let titleOf = () => '';
  let noticeOf = () => '';

  function resetKept() {
    markdownState = null;
    developerState = null;
    rendered.replaceChildren();
    rendered.hidden = true;
    rendered.classList.remove('ws-developer-preview');
  }

  function setNotice(makeText) {
    noticeOf = makeText;
    const text = makeText();
    notice.textContent = text;
    notice.classList.toggle('show', text !== '');
  }

  function hideImage() {
    image.hidden = true;
    image.removeAttribute('src');
  }

  function showCode(shown) {
    code.hidden = !shown;
  }

  function drawCode(text, path) {
    code.replaceChildren();
    const language = detectLanguage(path);
    if (language) code.append(codeLines(text, language));
    else code.textContent = text;
  }

  function drawDiff(text, path) {
    code.replaceChildren();
    code.append(diffLines(text, path));
  }

  function buildSwitch(current, enabled, pick) {
    const toggle = element('div', 'ws-markdown-toggle');
    for (const [view, key] of [
      ['preview', 'workspace_markdown_preview'],
      ['source', 'workspace_markdown_source'],
    ]) {
      const button = element('button', 'ws-small-btn', translate(key));
      button.dataset.i18n = key;
      button.type = 'button';
      button.classList.toggle('active', view === current);
      button.disabled = !enabled;
      button.addEventListener('click', () => pick(view));
      toggle.append(button);
    }
    actions.replaceChildren(toggle);
  }

  function pickMarkdown(view) {
    if (!markdownState) return;
    markdownState.view = view;
    buildSwitch(view, true, pickMarkdown);
    if (view === 'preview') {
      showCode(false);
      rendered.innerHTML = markdownState.html;
      rendered.hidden = false;
    } else {
      rendered.hidden = true;
      rendered.replaceChildren();
      showCode(true);
      drawCode(markdownState.text, markdownState.path);
    }
  }

  function pickDeveloper(view) {
    if (!developerState) return;
    const { text, path, kind, draw } = developerState;
    developerState.view = view;
    buildSwitch(view, true, pickDeveloper);
    rendered.replaceChildren();
    if (view === 'preview' && kind !== 'diff') {
      showCode(false);
      rendered.hidden = false;
      draw(rendered);
      return;
    }
    rendered.hidden = true;
    showCode(true);
    if (view === 'preview') drawDiff(text, path);
    else drawCode(text, path);
  }

  function showDeveloperPreview(text, path, kind) {
    rendered.classList.add('ws-developer-preview');
    let draw = () => {};
    if (kind === 'table') draw = tableDrawing(text, path);
    if (kind === 'svg') draw = svgDrawing(text);
    if (!draw) {
      rendered.classList.remove('ws-developer-preview');
      return false;
    }
    developerState = { text, path, kind, draw, view: 'preview' };
    pickDeveloper('preview');
    return true;
  }

  function showMarkdown(text, path, size) {
    markdownState = { text, path, html: '', view: 'preview' };
    if (canRenderMarkdown(size)) {
      markdownState.html = renderMarkdown(text);
      pickMarkdown('preview');
      return;
    }
    markdownState.view = 'source';
    buildSwitch('source', false, pickMarkdown);
    setNotice(() => translate('workspace_markdown_too_large'));
    drawCode(text, path);
  }

  // A title is a text or a function making it (a title with a translated part).
  function startState(titleText) {
    showings += 1;
    resetKept();
    actions.replaceChildren();
    titleOf = typeof titleText === 'function' ? titleText : () => titleText;
    title.textContent = titleOf();
    setNotice(() => '');
    hideImage();
    showCode(true);
    code.replaceChildren();
  }

  function clearPreview() {
    startState(() => translate('workspace_preview'));
  }

  function showPreviewLoading(titleText, path) {
    startState(titleText);
    path ??= titleOf();
    expand();
    code.textContent = translate('workspace_loading');
    if (isMarkdownPath(path)) buildSwitch('preview', false, pickMarkdown);
    else if (developerPreviewKind(path)) buildSwitch('preview', false, pickDeveloper);
  }

  function recordNotice(record) {
    if (record.kind === 'binary') return () => translate('workspace_binary');
    if (record.kind === 'too_large')
      return () => translate('workspace_too_large', formatPreviewSize(record.size_bytes));
    return null;
  }

  function renderPreview(titleText, record, diff, path) {
    const result = record ?? {};
    startState(titleText);
    path ??= titleOf();
    const warning = recordNotice(result);
    if (warning) {
      setNotice(warning);
      return;
    }
    const content = typeof result.content === 'string' ? result.content : '';
    if (result.kind === 'image') {
      showCode(false);
      if (content) image.src = content;
      image.hidden = false;
      return;
    }
    if (content === '') {
      if (diff) code.textContent = translate('workspace_diff_empty');
      // A listing of no entry (only links, or none) would otherwise leave the pane blank.
      else if (result.kind === 'archive') code.textContent = translate('workspace_archive_empty');
      return;
    }
    if (diff) {
      drawDiff(content, path);
      return;
    }
    if (result.kind === 'text' && isMarkdownPath(path)) {
      showMarkdown(content, path, result.size_bytes);
      return;
    }
    const kind = result.kind === 'text' ? developerPreviewKind(path) : null;
    if (kind && showDeveloperPreview(content, path, kind)) return;
    drawCode(content, path);
  }

  // The whole text of the code view, for a caller's failure text.
  function showCodeText(text) {
    code.textContent = text;
  }

  // The switch's buttons carry their keys; the title and the notice are made again.
  function retranslate() {
    title.textContent = titleOf();
    setNotice(noticeOf);
  }

  return {
    clearPreview,
    showPreviewLoading,
    renderPreview,
    showCodeText,
    retranslate,
    shownCount: () => showings,
  };
}
