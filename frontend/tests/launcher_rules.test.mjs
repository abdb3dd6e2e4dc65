import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import {
  androidLabel,
  customToolMeta,
  defaultToolOptionText,
  firstInstalledTool,
  firstRecentRelay,
  initialTool,
  installedMap,
  installGuidePath,
  isMissing,
  mergeProjectEntries,
  parseAndroidManifest,
  qrImageAddress,
  recentLabel,
  splitToolArgs,
  validToolName,
} from '../src/rules/launcher_rules.js';
import { headerStrings, pageSettings, SETTINGS_HEADER } from '../page_settings.mjs';
import * as generated from '../src/core/page_settings.js';

const APK = 'https://dl.example/app-1.2.3.apk';

test('the Android manifest: a release only with both fields and an https link', () => {
  const cases = [
    [
      { latest_version_name: '1.2.3', apk: { url: APK } },
      { version: '1.2.3', url: APK },
    ],
    [
      { latest_version_name: '  1.2.3\t', apk: { url: `  ${APK} ` }, notes: 'x' },
      { version: '1.2.3', url: APK },
    ],
    [{ latest_version_name: '1.2.3', apk: { url: 'http://dl.example/a.apk' } }, null],
    [{ latest_version_name: '1.2.3', apk: { url: 'dl.example/a.apk' } }, null],
    [{ latest_version_name: '1.2.3', apk: { url: 'https://' } }, null],
    [{ latest_version_name: '1.2.3', apk: { url: 'ftp://dl.example/a.apk' } }, null],
    [{ latest_version_name: '   ', apk: { url: APK } }, null],
    [{ latest_version_name: '1.2.3', apk: { url: '  ' } }, null],
    [{ latest_version_name: '1.2.3' }, null],
    [{ latest_version_name: '1.2.3', apk: null }, null],
    [{ latest_version_name: '1.2.3', apk: [APK] }, null],
    [{ latest_version_name: 123, apk: { url: APK } }, null],
    [{ latest_version_name: '1.2.3', apk: { url: 42 } }, null],
    [null, null],
    [[{ latest_version_name: '1.2.3', apk: { url: APK } }], null],
    [7, null],
    ['{"latest_version_name":"1"}', null],
  ];
  for (const [value, expected] of cases)
    assert.deepEqual(parseAndroidManifest(value), expected, JSON.stringify(value));
});

test('the project list: favourites first, each path once, exact texts', () => {
  const recents = [
    { id: 'r-1', project: '/b', relay: 'wss://one' },
    { id: 'r-2', project: '/fav', relay: '' },
    { id: 'r-3', project: '/b', relay: 'wss://two' },
    { id: 'r-4', project: 'a/', relay: '' },
    { id: 'r-5', project: 'a', relay: '' },
  ];
  assert.deepEqual(mergeProjectEntries(['/fav', '/z'], recents), [
    { path: '/fav', favorite: true },
    { path: '/z', favorite: true },
    { path: '/b', favorite: false },
    { path: 'a/', favorite: false },
    { path: 'a', favorite: false },
  ]);
  assert.deepEqual(mergeProjectEntries([], []), []);
  assert.deepEqual(mergeProjectEntries(['/x', '/x'], [{ project: '/X' }]), [
    { path: '/x', favorite: true },
    { path: '/X', favorite: false },
  ]);
  assert.equal(firstRecentRelay(recents), 'wss://one');
  assert.equal(firstRecentRelay([{ relay: '' }, { relay: null }]), '');
});

test('the tool-name rule and the argument split', () => {
  const names = [
    ['my.tool_2-x', true],
    ['codex', true],
    ['0x', true],
    ['Codex', false],
    ['-x', false],
    ['.x', false],
    ['', false],
    ['a b', false],
    ['tool\n', false],
    ['ünï', false],
  ];
  for (const [name, valid] of names) assert.equal(validToolName(name), valid, JSON.stringify(name));
  const splits = [
    ['  -a   b ', ['-a', 'b']],
    ['', []],
    ['   ', []],
    ['--model\to3\n -v', ['--model', 'o3', '-v']],
    ['one', ['one']],
  ];
  for (const [text, args] of splits)
    assert.deepEqual(splitToolArgs(text), args, JSON.stringify(text));
  assert.equal(customToolMeta({ cmd: 'gem', args: [] }), 'cmd=gem');
  assert.equal(customToolMeta({ cmd: 'gem', args: ['-a', 'b'] }), 'cmd=gem  args=-a b');
});

test('install guides, recent labels and the default-tool option text', () => {
  assert.deepEqual(
    ['codex', 'claude', 'opencode', 'gemini', 'shell', 'aider', 'toString', '__proto__'].map(
      installGuidePath,
    ),
    [
      '/docs/tools/codex',
      '/docs/tools/claude-code',
      '/docs/tools/opencode',
      '/docs/tools/gemini',
      '/docs',
      '/docs',
      '/docs',
      '/docs',
    ],
  );
  assert.equal(
    recentLabel({ kind: 'codex', project: '/p', relay: 'wss://r' }),
    'codex · /p · wss://r',
  );
  assert.equal(recentLabel({ kind: 'shell', project: '/p', relay: '' }), 'shell · /p');
  const tools = [
    { name: 'shell', label: 'Shell' },
    { name: 'codex', label: 'Codex' },
  ];
  assert.equal(defaultToolOptionText(tools, 'codex', true, 'Not found'), 'Codex · Not found');
  assert.equal(defaultToolOptionText(tools, 'codex', false, 'Not found'), 'Codex');
  assert.equal(defaultToolOptionText(tools, 'gone', true, 'Not found'), 'gone · Not found');
  assert.equal(androidLabel('Android APK', '1.2.3'), 'Android APK v1.2.3');
});

test('tool marks: only an explicit false is missing; the first installed tool; the initial tool', () => {
  const installed = installedMap([
    { name: 'codex', installed: false },
    { name: 'shell', installed: true },
    { name: 'codex', installed: true },
    { name: 'gemini', installed: false },
  ]);
  assert.equal(isMissing(installed, 'codex'), false);
  assert.equal(isMissing(installed, 'gemini'), true);
  assert.equal(isMissing(installed, 'claude'), false);
  const tools = [{ name: 'gemini' }, { name: 'claude' }];
  assert.equal(firstInstalledTool(tools, installed), 'claude');
  assert.equal(firstInstalledTool([{ name: 'gemini' }], installed), null);
  assert.equal(initialTool({ default_tool: 'codex' }, tools), 'codex');
  assert.equal(initialTool({ default_tool: '' }, tools), 'gemini');
  assert.equal(initialTool({ default_tool: null }, []), 'shell');
});

test('QR image addresses carry the link percent-encoded', () => {
  assert.equal(
    qrImageAddress('https://qr.example/?size=216x216&data=', 'https://a.example/x?y=1&z=2#f'),
    'https://qr.example/?size=216x216&data=https%3A%2F%2Fa.example%2Fx%3Fy%3D1%26z%3D2%23f',
  );
});

test('the page settings come from the desktop settings header', () => {
  const header = readFileSync(SETTINGS_HEADER, 'utf8');
  const strings = headerStrings(header);
  assert.equal(generated.SITE_URL, `https://${strings.get('kWebHost')}`);
  assert.equal(generated.REPOSITORY_URL, strings.get('kRepositoryPage'));
  assert.equal(
    generated.ANDROID_FALLBACK_URL,
    `https://${strings.get('kDownloadHost')}${strings.get('kAndroidFallbackPath')}`,
  );
  assert.equal(generated.QR_IMAGE_SERVICE, strings.get('kQrImageService'));
  assert.deepEqual({ ...generated }, pageSettings(header));
  for (const value of [
    generated.SITE_URL,
    generated.APP_STORE_URL,
    generated.ANDROID_FALLBACK_URL,
    generated.QR_IMAGE_SERVICE,
  ]) {
    assert.equal(new URL(value).protocol, 'https:', value);
  }
  assert.match(generated.SAMPLE_RELAY_URL, /^wss:\/\//);
  assert.throws(() => pageSettings(header.replace(/kWebHost/g, 'kOther')), /kWebHost is missing/);
  const wrapped =
    'inline constexpr std::string_view kA =\n    "two lines";\ninline constexpr std::string_view kB = "x\\"y";';
  assert.throws(() => headerStrings(wrapped), /escapes/);
  assert.equal(headerStrings(wrapped.split('\ninline')[0]).get('kA'), 'two lines');
});

test('no page source writes the deployment hosts itself', () => {
  const header = readFileSync(SETTINGS_HEADER, 'utf8');
  const hosts = [...headerStrings(header).values()]
    .map((value) => (/^[a-z]+:\/\//.test(value) ? new URL(value).host : value))
    .filter((value) => /^[\w-]+(\.[\w-]+)+$/.test(value));
  assert.ok(hosts.includes('www.quillmox.example'));
  const sources = [
    'index.html',
    'src/core/i18n.js',
    'src/views/landing.js',
    'src/views/settings.js',
    'src/views/new_session.js',
    'src/views/about.js',
    'src/core/links.js',
    'src/core/tool_detection.js',
  ];
  for (const file of sources) {
    const text = readFileSync(new URL(`../${file}`, import.meta.url), 'utf8');
    const mentioned = hosts.filter(
      (host) =>
        text.includes(host) &&
        !(file === 'index.html' && text.indexOf(host) > text.indexOf('id="ov-onboard"')),
    );
    assert.deepEqual(mentioned, [], file);
  }
});
