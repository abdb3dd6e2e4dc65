// Start-up steps whose views are built elsewhere: the silent update check, the Android download
// details and the first-run guide. They do nothing until those views exist.
export function checkUpdateAtStart() {}

export function refreshAndroidDownload() {}

export function openGuide() {}
