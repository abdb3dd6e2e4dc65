// The history view of the workspace panel (mode `history`): the project's commits, newest first,
// 20 at a time with the next page loaded near the end of the list, filtered by a search text, an
// author and a reference. A click shows the commit's diff; a right click opens the commit menu,
// whose mutations go through the git view's run-git-operation routine and reload the history.
// Subjects, authors, refs and dates are set as text, never as markup.
import { commands } from '../../core/commands.js';
import { commitMenuPosition, filterValue, historyDate } from '../../rules/git_rules.js';
import { showDiffPreview } from './diff_view.js';

const PAGE_SIZE = 20;
const NEAR_END_PX = 100;

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function createHistoryView(context) {
  const t = context.translate;
  const byId = (id) => document.getElementById(id);
  const list = byId('workspace-history-list');
  const query = byId('workspace-history-query');
  const author = byId('workspace-history-author');
  const reference = byId('workspace-history-ref');

  const state = {
    items: [],
    loading: false,
    more: true,
    requests: 0,
    filter: { query: null, author: null, reference: null },
    menu: null,
  };

  function readFilter() {
    return {
      query: filterValue(query.value),
      author: filterValue(author.value),
      reference: filterValue(reference.value),
    };
  }

  // ---- loading

  // Reload from the first page, or (reload false) the next page. Reports success; a load that a
  // newer one or a project change superseded counts as one.
  async function load(reload = true) {
    const project = context.project();
    if (!project) return false;
    if (state.loading || (!reload && !state.more)) return true;
    const generation = context.generation();
    state.requests += 1;
    const request = state.requests;
    state.loading = true;
    const stale = () => !context.isCurrent(project, generation) || request !== state.requests;
    try {
      if (reload) {
        state.filter = readFilter();
        state.items = [];
        state.more = true;
        list.scrollTop = 0;
        context.showStateText(list, t('workspace_loading'));
        const status = await commands.git_workspace_status({ project });
        if (stale()) return true;
        if (!status?.is_repo) {
          state.more = false;
          context.showStateText(list, t('workspace_not_repo'));
          return true;
        }
      }
      const entries = await commands.git_workspace_history({
        project,
        skip: state.items.length,
        limit: PAGE_SIZE,
        ...state.filter,
      });
      if (stale()) return true;
      showPage(reload, Array.isArray(entries) ? entries : []);
      return true;
    } catch (error) {
      if (stale()) return true;
      // The rows are replaced by the failure, so no later page may be appended under it.
      state.items = [];
      state.more = false;
      context.showStateText(list, t('workspace_load_failed', String(error)));
      return false;
    } finally {
      if (request === state.requests) state.loading = false;
    }
  }

  function showPage(reload, entries) {
    if (reload) list.replaceChildren();
    state.items.push(...entries);
    state.more = entries.length === PAGE_SIZE;
    if (state.items.length === 0) {
      context.showStateText(list, t('workspace_history_empty'));
      return;
    }
    for (const entry of entries) list.append(historyRow(entry));
  }

  function historyRow(entry) {
    const row = element('button', 'ws-history-row');
    row.type = 'button';
    row.title = entry.subject;
    const parents = Array.isArray(entry.parents) ? entry.parents : [];
    const graph = element('span', 'ws-history-graph', parents.length > 1 ? '◆' : '●');
    graph.title = entry.short_hash;
    const body = element('span', 'ws-history-body');
    body.append(
      element('span', 'ws-history-subject', entry.subject),
      element('span', 'ws-history-meta', `${entry.author} · ${historyDate(entry.date)}`),
    );
    const refs = Array.isArray(entry.refs) ? entry.refs : [];
    if (refs.length > 0) {
      const badges = element('span', 'ws-history-refs');
      for (const ref of refs) badges.append(element('span', 'ws-history-ref-badge', ref));
      body.append(badges);
    }
    row.append(graph, body);
    row.addEventListener('click', () => openCommit(entry));
    row.addEventListener('contextmenu', (event) => {
      event.preventDefault();
      openMenu(event, entry);
    });
    return row;
  }

  function openCommit(entry) {
    if (!context.project()) return;
    showDiffPreview(
      context,
      () => t('workspace_commit_diff', entry.short_hash),
      'git_workspace_commit_diff',
      { commit: entry.hash },
    );
  }

  // ---- the commit menu

  function closeMenu() {
    state.menu?.remove();
    state.menu = null;
  }

  const reloadAfter = (label, command, args) =>
    context.runGitOperationAndReloadHistory(label, command, args);

  async function confirmed(label) {
    return context.confirm(t('workspace_danger_confirm', label));
  }

  // The page's own text dialog, titled with the menu item; a cancelled or empty answer is none.
  async function prompted(label, key) {
    const answer = await context.askText(label, t(key));
    return typeof answer === 'string' && answer !== '' ? answer : null;
  }

  function copyHash(hash) {
    navigator.clipboard?.writeText(hash).catch(() => {
      // nothing is reported either way
    });
  }

  function menuItems(entry) {
    const { hash } = entry;
    const reset = (key, mode) => ({
      key,
      danger: mode === 'hard',
      act: async (label) => {
        if (await confirmed(label))
          await reloadAfter(label, 'git_reset_to', { commit: hash, mode });
      },
    });
    return [
      { key: 'workspace_copy_hash', act: () => copyHash(hash) },
      {
        key: 'workspace_new_branch',
        act: async (label) => {
          const name = await prompted(label, 'workspace_create_branch_prompt');
          if (name !== null)
            await reloadAfter(label, 'git_create_branch', {
              name,
              startPoint: hash,
              checkout: true,
            });
        },
      },
      {
        text: 'Tag',
        act: async (label) => {
          const name = await prompted(label, 'workspace_create_tag_prompt');
          if (name !== null) await reloadAfter(label, 'git_create_tag', { name, target: hash });
        },
      },
      {
        key: 'workspace_cherry_pick',
        act: (label) =>
          reloadAfter(label, 'git_commit_action', { action: 'cherry_pick', commit: hash }),
      },
      {
        key: 'workspace_revert',
        danger: true,
        act: async (label) => {
          if (await confirmed(label))
            await reloadAfter(label, 'git_commit_action', { action: 'revert', commit: hash });
        },
      },
      reset('workspace_reset_soft', 'soft'),
      reset('workspace_reset_mixed', 'mixed'),
      reset('workspace_reset_hard', 'hard'),
    ];
  }

  function openMenu(event, entry) {
    closeMenu();
    const menu = element('div', 'ws-commit-menu');
    const { left, top } = commitMenuPosition(
      event.clientX,
      event.clientY,
      window.innerWidth,
      window.innerHeight,
    );
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    for (const item of menuItems(entry)) {
      const label = item.text ?? t(item.key);
      const button = element('button', item.danger ? 'danger' : '', label);
      button.type = 'button';
      button.addEventListener('click', () => {
        closeMenu();
        item.act(label);
      });
      menu.append(button);
    }
    document.body.append(menu);
    state.menu = menu;
  }

  function reset() {
    state.items = [];
    state.requests += 1;
    state.loading = false;
    state.more = true;
    closeMenu();
  }

  // ---- wiring

  byId('workspace-history-filter').addEventListener('click', () => load(true));
  for (const field of [query, author]) {
    field.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') load(true);
    });
  }
  list.addEventListener(
    'scroll',
    () => {
      if (context.mode() !== 'history') return;
      if (list.scrollHeight - list.scrollTop - list.clientHeight <= NEAR_END_PX) load(false);
    },
    { passive: true },
  );
  document.addEventListener(
    'pointerdown',
    (event) => {
      if (state.menu && !state.menu.contains(event.target)) closeMenu();
    },
    true,
  );

  return { refresh: () => load(true), load, reset, closeMenu };
}
