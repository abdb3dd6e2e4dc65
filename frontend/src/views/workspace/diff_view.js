// A change of the git view opened in the preview pane: an untracked file shows its contents, any
// other change its diff, with two buttons per hunk: one applies the whole hunk to the index, the
// other only the lines picked in the diff (unstaging instead for a staged change). The patches
// come from the diff line model (git_patch.js) and go to `git_apply_patch` through the git
// view's run-git-operation routine.
import { callCommand } from '../../core/commands.js';
import {
  buildPartialPatch,
  diffPieces,
  firstFileSection,
  selectableLines,
} from '../../rules/git_patch.js';

/** Shows the loading state for `title`, asks for a diff and renders it. Gives the record, or null
 *  when the call failed (the failure text then fills the code view) or when the answer came after
 *  the project, the generation or the pane's content changed (then nothing is touched). */
export async function showDiffPreview(context, title, command, args, path) {
  const project = context.project();
  const generation = context.generation();
  const { preview } = context;
  preview.showPreviewLoading(title, path);
  const showing = preview.shownCount();
  const stillShown = () =>
    context.isCurrent(project, generation) && preview.shownCount() === showing;
  let record;
  try {
    record = await callCommand(command, { project, ...args });
  } catch (error) {
    if (stillShown())
      preview.showCodeText(context.translate('workspace_load_failed', String(error)));
    return null;
  }
  if (!stillShown()) return null;
  preview.renderPreview(title, record, true, path);
  return record ?? {};
}

// runGitOperation(label, command, args) -> promise of success: the git view's routine.
export function createDiffView(context, runGitOperation) {
  const t = context.translate;
  const actions = document.getElementById('workspace-preview-actions');
  const code = document.getElementById('workspace-preview-code');

  // The hunk buttons shown, with the text each was made from, for a language change.
  let labelled = [];
  // The change whose diff the preview shows, and the preview's count when it was drawn: a later
  // count means the pane shows something else.
  let shown = null;

  function smallButton(key, k) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'ws-small-btn';
    button.textContent = t(key, k);
    labelled.push({ button, key, k });
    return button;
  }

  function retranslate() {
    labelled = labelled.filter(({ button }) => button.isConnected);
    for (const { button, key, k } of labelled) button.textContent = t(key, k);
  }

  // The two buttons of hunk k (1-based) and the click handlers of its picked-line elements.
  function hunkControls(change, section, hunk, k, selectable, lines) {
    const label = t(change.staged ? 'workspace_unstage' : 'workspace_stage');
    const apply = (patch) =>
      runGitOperation(label, 'git_apply_patch', { patch, cached: true, reverse: change.staged });
    const whole = smallButton(change.staged ? 'workspace_hunk_unstage' : 'workspace_hunk_stage', k);
    whole.addEventListener('click', () => apply(hunk.patch));
    const picked = smallButton('workspace_selected_lines', k);
    picked.disabled = true;
    const selection = new Set();
    picked.addEventListener('click', () => {
      const patch = buildPartialPatch({
        headerText: section.headerText,
        hunkHeader: hunk.header,
        lines: hunk.lines,
        selection: [...selection],
        staged: change.staged,
      });
      if (patch) apply(patch);
    });
    for (const { line, piece } of selectable) {
      const node = lines[piece];
      if (!node) continue;
      node.classList.add('selectable');
      node.addEventListener('click', () => {
        if (selection.has(line)) selection.delete(line);
        else selection.add(line);
        node.classList.toggle('selected', selection.has(line));
        picked.disabled = selection.size === 0;
      });
    }
    actions.append(whole, picked);
  }

  function addHunkControls(change, text) {
    const section = firstFileSection(text);
    if (!section) return;
    const places = selectableLines(diffPieces(text), section.hunks);
    const lines = code.children;
    section.hunks.forEach((hunk, index) => {
      hunkControls(change, section, hunk, index + 1, places[index].selectable, lines);
    });
  }

  // change: {path, status, staged}.
  async function openChange(change) {
    if (!context.project()) return;
    if (!change.staged && change.status === '?') {
      context.openFilePreview(
        change.path,
        () => `${change.path} · ${t('workspace_untracked_preview')}`,
      );
      return;
    }
    const record = await showDiffPreview(
      context,
      change.path,
      'git_workspace_diff',
      diffArgs(change),
    );
    if (record) showHunks(change, record);
  }

  const diffArgs = (change) => ({ relativePath: change.path, staged: change.staged });

  function showHunks(change, record) {
    actions.replaceChildren();
    labelled = [];
    shown = { change, showing: context.preview.shownCount() };
    if (record.kind === 'text' && typeof record.content === 'string')
      addHunkControls(change, record.content);
  }

  // After a mutation the diff on screen is fetched again, without a loading state, so its buttons
  // never offer a patch the index already holds or no longer fits. Nothing happens when the pane
  // has moved on meanwhile.
  async function refreshShown() {
    const project = context.project();
    if (!shown || !project || context.preview.shownCount() !== shown.showing) return;
    const { change, showing } = shown;
    const generation = context.generation();
    const stillShown = () =>
      context.isCurrent(project, generation) && context.preview.shownCount() === showing;
    let record;
    try {
      record = await callCommand('git_workspace_diff', { project, ...diffArgs(change) });
    } catch (error) {
      if (stillShown()) context.preview.showCodeText(t('workspace_load_failed', String(error)));
      return;
    }
    if (!stillShown()) return;
    context.preview.renderPreview(change.path, record, true);
    showHunks(change, record ?? {});
  }

  return { openChange, retranslate, refreshShown };
}
