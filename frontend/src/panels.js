// A stand-in for the workspace panel: it takes the options the real panel will read and answers
// every call the tabs make, doing nothing.
export function createWorkspacePanel(options) {
  return {
    options,
    show() {},
    close() {},
    setProject() {},
    refresh() {},
  };
}
