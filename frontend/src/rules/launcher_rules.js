// The launcher's rules that need no page: the project list of the New session dialog, tool
// names and arguments, tool marks, recent-session labels, install guides and the Android
// download manifest.

export function defaultPageConfig() {
  return {
    default_relay: null,
    default_tool: null,
    favorites: [],
    tools: [],
    return_to_launcher: true,
  };
}

// Favourites first, in their order; then each recent project not yet listed, newest first.
// Paths are compared as exact texts.
export function mergeProjectEntries(favorites = [], recents = []) {
  const entries = [];
  const listed = new Set();
  const add = (path, favorite) => {
    if (typeof path !== 'string' || listed.has(path)) return;
    listed.add(path);
    entries.push({ path, favorite });
  };
  for (const path of favorites) add(path, true);
  for (const record of recents) add(record?.project, false);
  return entries;
}

export function firstRecentRelay(recents = []) {
  return (
    recents.find((record) => typeof record?.relay === 'string' && record.relay !== '')?.relay ?? ''
  );
}

export function initialTool(config, tools) {
  const configured = config?.default_tool;
  if (typeof configured === 'string' && configured !== '') return configured;
  return tools[0]?.name ?? 'shell';
}

// A later entry of the same name wins.
export function installedMap(entries = []) {
  return new Map(entries.map((entry) => [entry.name, entry.installed]));
}

// Only an explicit false marks a tool missing; an unknown tool counts as installed.
export function isMissing(installed, name) {
  return installed.get(name) === false;
}

export function firstInstalledTool(tools, installed) {
  return tools.find((tool) => !isMissing(installed, tool.name))?.name ?? null;
}

export const TOOL_NAME_RULE = /^[a-z0-9][a-z0-9._-]*$/;

export function validToolName(name) {
  return TOOL_NAME_RULE.test(name);
}

// Runs of white space separate the arguments; blanks never become empty arguments.
export function splitToolArgs(text) {
  const trimmed = text.trim();
  return trimmed === '' ? [] : trimmed.split(/\s+/);
}

export function customToolMeta(tool) {
  const args = tool.args ?? [];
  return args.length ? `cmd=${tool.cmd}  args=${args.join(' ')}` : `cmd=${tool.cmd}`;
}

export function recentLabel(record) {
  const parts = [record.kind, record.project];
  if (record.relay) parts.push(record.relay);
  return parts.join(' · ');
}

export const INSTALL_GUIDE_PATHS = Object.freeze({
  codex: '/docs/tools/codex',
  claude: '/docs/tools/claude-code',
  opencode: '/docs/tools/opencode',
  gemini: '/docs/tools/gemini',
});
const DOCS_HOME = '/docs';

export function installGuidePath(name) {
  return Object.hasOwn(INSTALL_GUIDE_PATHS, name) ? INSTALL_GUIDE_PATHS[name] : DOCS_HOME;
}

// The text of a default-tool option: the tool's label (its name when unlisted), marked when missing.
export function defaultToolOptionText(tools, name, missing, missingWord) {
  const label = tools.find((tool) => tool.name === name)?.label ?? name;
  return missing ? `${label} · ${missingWord}` : label;
}

const trimmedText = (value) => (typeof value === 'string' ? value.trim() : '');

// {version, url} from the parsed manifest, or null: both present after trimming, and the link an
// absolute https address.
export function parseAndroidManifest(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const version = trimmedText(value.latest_version_name);
  const apk = value.apk;
  const url = apk !== null && typeof apk === 'object' ? trimmedText(apk.url) : '';
  if (!version || !url) return null;
  let parsed;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'https:') return null;
  return { version, url };
}

export function qrImageAddress(service, link) {
  return `${service}${encodeURIComponent(link)}`;
}

export function androidLabel(word, version) {
  return `${word} v${version}`;
}
