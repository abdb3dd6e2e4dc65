// The history view of the workspace panel (mode `history`): a stand-in until the commit list,
// its filters and commit actions are built. It has the shape the panel drives:
//   refresh() -> promise of success (never rejects), a reload from the first page;
//   reset() on a project change (also closes the commit menu).
export function createHistoryView(context) {
  return {
    context,
    refresh: async () => true,
    reset() {},
  };
}
