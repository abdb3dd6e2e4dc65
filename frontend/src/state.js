// The page-wide state other modules read. The session tabs and the project-terminal panel join it
// as their modules are built; until then the tab list is empty and the panel absent.
export const page = {
  tabs: [],
  projectTerminals: null,
};
