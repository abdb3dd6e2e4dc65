// Context menus. The Escape rule closes the open one; there is none until menus are built.
export function closeContextMenu() {}
