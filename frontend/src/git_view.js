// The git view of the workspace panel (mode `git`): a stand-in until the change list, staging,
// commits and remote actions are built. It has the shape the panel drives:
//   refresh(silent) -> promise of success (never rejects); reset() on a project change;
//   isBusy() -> true while a git operation runs (the auto-refresh then skips its tick).
export function createGitView(context) {
  return {
    context,
    refresh: async () => true,
    reset() {},
    isBusy: () => false,
  };
}
