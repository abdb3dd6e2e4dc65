// The files view of the workspace panel: the project as a lazily loaded tree, 100 entries per
// call, further pages when the load-more line nears the visible part of the view (or is clicked),
// and the preview of a clicked file. Results for another project or generation are dropped.
import { commands } from '../../core/commands.js';
import { previewByteLimit } from '../../rules/preview_rules.js';
import { treeMetaText } from '../../rules/workspace_rules.js';

const PAGE_SIZE = 100;
const ROW_PADDING_PX = 8;
const DEPTH_INDENT_PX = 14;
const LOAD_AHEAD_MARGIN = '120px 0px';
const ARROW_COLLAPSED = '›';
const ARROW_EXPANDED = '⌄';
const FILE_ICON = '·';

function span(className, text) {
  const node = document.createElement('span');
  node.className = className;
  node.textContent = text;
  return node;
}

function removeLevelTrailers(container) {
  for (const child of [...container.children]) {
    if (
      child.classList.contains('ws-directory-more') ||
      child.classList.contains('ws-directory-cap')
    )
      child.remove();
  }
}

function shownPaths(container) {
  return new Set(
    [...container.children]
      .filter((c) => c.classList.contains('ws-tree-node'))
      .map((c) => c.dataset.workspacePath),
  );
}

// context: the panel's view context (project, generation, isCurrent, translate, preview, ...).
export function createFileBrowser(context) {
  const tree = document.getElementById('workspace-file-tree');
  const view = document.getElementById('workspace-files-view');
  const observers = new Set();
  const t = (key, ...args) => context.translate(key, ...args);

  function forgetObservers() {
    for (const observer of observers) observer.disconnect();
    observers.clear();
  }

  function loadMoreLine(level, nextOffset) {
    const line = document.createElement('button');
    line.type = 'button';
    line.className = 'ws-directory-more';
    line.textContent = t('workspace_load_more');
    let observer = null;
    const loadMore = () => {
      if (line.disabled) return;
      line.disabled = true;
      line.textContent = t('workspace_loading');
      if (observer) {
        observer.disconnect();
        observers.delete(observer);
        observer = null;
      }
      listPage({ ...level, offset: nextOffset, appending: true });
    };
    line.addEventListener('click', loadMore);
    if (typeof IntersectionObserver === 'function') {
      observer = new IntersectionObserver(
        (seen) => {
          if (seen.some((entry) => entry.isIntersecting)) loadMore();
        },
        { root: view, rootMargin: LOAD_AHEAD_MARGIN },
      );
      observers.add(observer);
      observer.observe(line);
    }
    return line;
  }

  function capNotice() {
    const notice = document.createElement('div');
    notice.className = 'ws-directory-cap';
    notice.textContent = t('workspace_directory_capped');
    return notice;
  }

  function treeRow(entry, depth) {
    const row = document.createElement('button');
    row.type = 'button';
    row.className = 'ws-tree-row';
    row.title = entry.relative_path;
    row.style.paddingLeft = `${ROW_PADDING_PX + DEPTH_INDENT_PX * depth}px`;
    row.append(span('ws-tree-arrow', entry.is_dir ? ARROW_COLLAPSED : ''));
    if (!entry.is_dir) row.append(span('ws-tree-icon', FILE_ICON));
    row.append(span('ws-tree-name', entry.name));
    const meta = treeMetaText(entry);
    if (meta) row.append(span('ws-tree-meta', meta));
    return row;
  }

  function directoryNode(node, row, entry, depth, project, generation) {
    const children = document.createElement('div');
    children.className = 'ws-tree-children';
    children.hidden = true;
    node.append(children);
    // 'no', 'loading' or 'yes': an expansion lists the children unless loading or loaded.
    let loaded = 'no';
    const arrow = row.querySelector('.ws-tree-arrow');
    row.addEventListener('click', async () => {
      if (!children.hidden) {
        children.hidden = true;
        arrow.textContent = ARROW_COLLAPSED;
        return;
      }
      children.hidden = false;
      arrow.textContent = ARROW_EXPANDED;
      if (loaded !== 'no') return;
      loaded = 'loading';
      context.showStateText(children, t('workspace_loading'));
      const level = {
        path: entry.relative_path,
        container: children,
        depth: depth + 1,
        project,
        generation,
      };
      loaded = (await listPage({ ...level, offset: 0, appending: false })) ? 'yes' : 'no';
    });
  }

  function treeNode(entry, depth, project, generation) {
    const node = document.createElement('div');
    node.className = 'ws-tree-node';
    node.dataset.workspacePath = entry.relative_path;
    const row = treeRow(entry, depth);
    node.append(row);
    if (entry.is_dir) directoryNode(node, row, entry, depth, project, generation);
    else row.addEventListener('click', () => openFilePreview(entry.relative_path));
    return node;
  }

  function renderEntries(entries, level, appending) {
    const { container, depth, project, generation } = level;
    if (!appending) {
      container.replaceChildren();
      if (entries.length === 0) {
        context.showStateText(container, t('workspace_empty_dir'));
        return;
      }
    }
    const seen = appending ? shownPaths(container) : new Set();
    for (const entry of entries) {
      if (seen.has(entry.relative_path)) continue;
      seen.add(entry.relative_path);
      container.append(treeNode(entry, depth, project, generation));
    }
  }

  // level: {path, container, depth, project, generation}; reports success (a dropped result counts
  // as one).
  async function listPage({ offset, appending, ...level }) {
    const { path, container, project, generation } = level;
    let page;
    try {
      page = await commands.list_workspace_entries({
        project,
        relativePath: path,
        offset,
        limit: PAGE_SIZE,
      });
    } catch (error) {
      if (!context.isCurrent(project, generation)) return true;
      context.showStateText(container, t('workspace_load_failed', String(error)));
      return false;
    }
    if (!context.isCurrent(project, generation)) return true;
    const entries = Array.isArray(page?.entries) ? page.entries : [];
    removeLevelTrailers(container);
    renderEntries(entries, level, appending);
    if (page?.has_more) container.append(loadMoreLine(level, offset + entries.length));
    else if (page?.capped) container.append(capNotice());
    return true;
  }

  async function refresh() {
    const project = context.project();
    if (!project) return false;
    forgetObservers();
    context.showStateText(tree, t('workspace_loading'));
    const level = {
      path: '',
      container: tree,
      depth: 0,
      project,
      generation: context.generation(),
    };
    return listPage({ ...level, offset: 0, appending: false });
  }

  // title: a text or a function making it (see the preview pane).
  async function openFilePreview(path, title = path) {
    const project = context.project();
    if (!project) return;
    const generation = context.generation();
    context.preview.showPreviewLoading(title, path);
    let record;
    try {
      record = await commands.read_workspace_file({
        project,
        relativePath: path,
        maxBytes: previewByteLimit(path),
      });
    } catch (error) {
      if (context.isCurrent(project, generation))
        context.preview.showCodeText(t('workspace_load_failed', String(error)));
      return;
    }
    if (context.isCurrent(project, generation))
      context.preview.renderPreview(title, record, false, path);
  }

  return { refresh, reset: forgetObservers, openFilePreview };
}
