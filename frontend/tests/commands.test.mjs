// The page's command client against the desktop's command table: the same 51 names with the same
// argument keys in the same order, every command the page's modules name is one of them, and a
// call with a key the command does not take is refused before anything is sent.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { callCommand, COMMAND_KEYS, commands } from '../src/core/commands.js';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..');
const TABLE = join(frontend, '..', 'desktop', 'commands', 'command_table.cpp');

// name -> keys, from rows like `command<sync, &f>("name", {"a", "b"})` or `panel_command<&f>(…)`.
function desktopCommands(text) {
  const rows = new Map();
  for (const [, name, keys] of text.matchAll(
    /\b(?:panel_)?command<[^>]*>\(\s*"(\w+)",\s*\{([^}]*)\}\s*\)/g,
  )) {
    assert.ok(!rows.has(name), `${name} is listed twice`);
    rows.set(
      name,
      [...keys.matchAll(/"(\w+)"/g)].map(([, key]) => key),
    );
  }
  return rows;
}

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

test('the page has every command of the desktop table, with its keys in order, and no other', () => {
  const desktop = desktopCommands(readFileSync(TABLE, 'utf8'));
  assert.equal(desktop.size, 51);
  assert.deepEqual(new Map(Object.entries(COMMAND_KEYS)), desktop);
});

test('every command a page module names is in the table', () => {
  const named = new Set();
  for (const file of sources(join(frontend, 'src'))) {
    const text = readFileSync(file, 'utf8');
    for (const [, name] of text.matchAll(/\bcommands\.(\w+)\(/g)) named.add(name);
    // Names handed to the generic call or the project terminals' injected one, and the git
    // commands handed to the git view's run-git-operation routine.
    for (const [, name] of text.matchAll(/\b(?:callCommand|invoke)\('(\w+)'/g)) named.add(name);
    for (const [, name] of text.matchAll(/,\s*'(git_\w+)'/g)) named.add(name);
    // And the names a command variable is chosen from (`command = shared ? 'a' : 'b'`).
    for (const [, first, second] of text.matchAll(/\bcommand = [^?;]+\? '(\w+)' : '(\w+)'/g))
      named.add(first).add(second);
  }
  assert.ok(named.size >= 48, `${named.size} names found`);
  assert.deepEqual(
    [...named].filter((name) => !(name in COMMAND_KEYS)),
    [],
  );
});

test('a call sends the name and the arguments; an unknown command or key is refused unsent', async () => {
  const sent = [];
  const send = async (name, args) => {
    sent.push([name, args]);
    return 'answer';
  };
  assert.equal(await callCommand('write_session', { id: 's-1', data: 'x' }, send), 'answer');
  assert.equal(await callCommand('get_config', undefined, send), 'answer');
  await assert.rejects(
    callCommand('write_sesion', { id: 's-1' }, send),
    (error) => error === 'unknown command write_sesion',
  );
  await assert.rejects(
    callCommand('write_session', { id: 's-1', date: 'x' }, send),
    (error) => error === 'write_session takes no date',
  );
  assert.deepEqual(sent, [
    ['write_session', { id: 's-1', data: 'x' }],
    ['get_config', {}],
  ]);
  assert.deepEqual(Object.keys(commands), Object.keys(COMMAND_KEYS));
});
