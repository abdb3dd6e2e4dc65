// Stand-ins for the workspace panel and the project-terminal panel: they take the options the
// real panels will read and answer every call the tabs make, doing nothing.
export function createWorkspacePanel(options) {
  return {
    options,
    show() {},
    close() {},
    setProject() {},
    refresh() {},
  };
}

export function createProjectTerminals(options) {
  return {
    options,
    setVisible() {},
    activateForProject() {},
    closeForSession: async () => {},
    updateAppearance() {},
    runningCount: () => 0,
  };
}
