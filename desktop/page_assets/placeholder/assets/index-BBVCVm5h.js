// Asks the window host for the application's version in its message format and shows it.
const host = window.webkit?.messageHandlers?.quillmox;
if (host) {
  const reply = await host.postMessage({ call: 1, cmd: 'plugin:app|version', args: {} });
  if (reply && 'ok' in reply) document.getElementById('version').textContent = 'v' + reply.ok;
}
