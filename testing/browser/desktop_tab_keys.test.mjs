// Where typed keys go after a click, with real shells behind the page's test bundle on the
// loopback host: a click beside a phone's smaller grid (letterboxed) keeps the keyboard in that
// tab's terminal, and in split view the first click into a tab whose side panel comes back with
// a project terminal leaves the keyboard in the clicked terminal, not the project terminal.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';

import { startRelay, tempDir } from '../e2e/harness.mjs';
import { loopbackTest, openTestPage } from './harness.mjs';

const fakeApp = path.resolve(
  path.dirname(new URL(import.meta.url).pathname),
  '../fake_app/cli.mjs',
);

const hooks = (page, body, arg) => page.evaluate(body, arg);

function lines(page, id, projectTerminal = false) {
  return hooks(
    page,
    ([id, projectTerminal]) => {
      const t = globalThis.__quillmoxTest;
      return (
        (projectTerminal ? t.projectTerminalLines(id) : t.bufferLines(id))?.map((l) =>
          l.trimEnd(),
        ) ?? []
      );
    },
    [id, projectTerminal],
  );
}

// Waits until a buffer line of the tab (or of its shared project terminal) is exactly `text`.
async function lineShown(page, id, text, { projectTerminal = false, timeout = 30000 } = {}) {
  try {
    await page.waitForFunction(
      ([id, text, projectTerminal]) => {
        const t = globalThis.__quillmoxTest;
        const shown = projectTerminal ? t.projectTerminalLines(id) : t.bufferLines(id);
        return (shown ?? []).some((line) => line.trimEnd() === text);
      },
      [id, text, projectTerminal],
      { timeout },
    );
  } catch (error) {
    const shown = (await lines(page, id, projectTerminal)).filter(Boolean).join('\n');
    throw new Error(`no line "${text}" in:\n${shown}`, { cause: error });
  }
}

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// The element holding the keyboard, by the pane (session tab or project terminal) it sits in.
const keyboardOwner = (page) =>
  page.evaluate(() => {
    const focused = document.activeElement;
    const pane = focused?.closest('.term-pane, .embedded-shell-pane');
    if (!pane) return focused?.tagName ?? null;
    const panes = [
      ...document.querySelectorAll(
        pane.classList.contains('term-pane') ? '#terminals > .term-pane' : '.embedded-shell-pane',
      ),
    ];
    return `${pane.className.split(' ')[0]} ${panes.indexOf(pane)}`;
  });

loopbackTest(
  'a click beside a letterboxed 40x12 grid keeps the keyboard; the margin looks apart from the grid',
  {
    env: { SHELL: '/bin/sh' },
    testPage: true,
  },
  async ({ run, browser }) => {
    const page = await openTestPage(browser, run);
    const id = await hooks(page, () =>
      globalThis.__quillmoxTest.launchSession('shell', null, null),
    );
    await typeLine(page, "printf '\\033]9780;40;12\\007'");
    await page.waitForFunction(
      (id) => globalThis.__quillmoxTest.tab(id)?.remoteGrid?.cols === 40,
      id,
    );
    await page.waitForFunction(
      (id) =>
        globalThis.__quillmoxTest.tab(id).cols === 40 &&
        globalThis.__quillmoxTest.tab(id).rows === 12,
      id,
    );
    const pane = page.locator('#terminals > .term-pane.letterbox');
    const grid = await pane.locator('.xterm').boundingBox();
    const box = await pane.boundingBox();
    assert.ok(
      box.width > grid.width + 100 && box.height > grid.height + 100,
      JSON.stringify({ box, grid }),
    );

    // The margin is drawn apart from the grid, which keeps the terminal's own background.
    const looks = await pane.evaluate((node) => {
      const margin = getComputedStyle(node);
      const xterm = getComputedStyle(node.querySelector('.xterm'));
      return {
        marginImage: margin.backgroundImage,
        marginColour: margin.backgroundColor,
        gridColour: xterm.backgroundColor,
        outline: xterm.outlineStyle,
      };
    });
    assert.ok(
      looks.marginImage !== 'none' || looks.marginColour !== looks.gridColour,
      JSON.stringify(looks),
    );
    assert.equal(looks.gridColour, 'rgb(15, 11, 9)');
    assert.notEqual(looks.outline, 'none');

    // Right of the grid, below it, and the pane's padded corner: each click leaves the keyboard in
    // the terminal, and the shell gets what is typed next.
    const spots = [
      [grid.x + grid.width + 60, grid.y + 20],
      [grid.x + 20, grid.y + grid.height + 60],
      [box.x + 3, box.y + 3],
    ];
    for (const [n, [x, y]] of spots.entries()) {
      await page.mouse.click(x, y);
      assert.equal(await keyboardOwner(page), 'term-pane 0', `after the click at ${x}, ${y}`);
      await typeLine(page, `echo outside-click-$((${n}+1))`);
      await lineShown(page, id, `outside-click-${n + 1}`);
    }
    // Inside the grid too.
    await page.mouse.click(grid.x + grid.width / 2, grid.y + grid.height / 2);
    await typeLine(page, 'echo inside-$((2+2))');
    await lineShown(page, id, 'inside-4');
  },
);

{
  const project = tempDir('quillmox-keys-split-');
  loopbackTest(
    'split view: the first click into a tab whose panel brings back its project terminal types into the tab',
    {
      env: { SHELL: '/bin/sh' },
      testPage: true,
      timeout: 240000,
    },
    async ({ run, browser }) => {
      const relay = await startRelay();
      let phone;
      let phoneErr = '';
      try {
        const page = await openTestPage(browser, run);
        const local = await hooks(
          page,
          (project) => globalThis.__quillmoxTest.launchSession('shell', project, null),
          project,
        );
        const relayed = await hooks(
          page,
          async ([project, relay]) => {
            const id = await globalThis.__quillmoxTest.launchSession('shell', project, relay);
            globalThis.__quillmoxTest.closeAllOverlays();
            return id;
          },
          [project, relay.url],
        );
        assert.ok(!relayed.startsWith('failed-'), relayed);
        const link = await (
          await page.waitForFunction((id) => globalThis.__quillmoxTest.tab(id)?.pairUrl, relayed, {
            timeout: 60000,
          })
        ).jsonValue();
        phone = spawn(process.execPath, [fakeApp, 'watch', '--link', link], {
          stdio: ['pipe', 'ignore', 'pipe'],
        });
        phone.stderr.on('data', (d) => {
          phoneErr += d;
        });
        await page
          .waitForFunction((id) => globalThis.__quillmoxTest.tab(id)?.state === 'paired', relayed, {
            timeout: 60000,
          })
          .catch((error) => {
            throw new Error(`not paired; phone: ${phoneErr}`, { cause: error });
          });
        await page.locator('#ov-pair.show').waitFor({ state: 'hidden' });

        // The relay tab's panel in project-terminal mode, from its tool rail; its Shell 1 runs.
        await page.locator('#terminals > .term-pane').nth(1).locator('.term-toolbtn.shell').click();
        await page.waitForFunction(
          (id) =>
            globalThis.__quillmoxTest.projectTerminals().find((t) => t.id === id)?.state ===
            'running',
          relayed,
          { timeout: 30000 },
        );
        await typeLine(page, 'echo shell-one-$((1+1))');
        await lineShown(page, relayed, 'shell-one-2', { projectTerminal: true });

        // The local tab, then split view with the relay tab as its partner.
        await page.locator('.tab').nth(0).click();
        await hooks(page, () => globalThis.__quillmoxTest.toggleSplitView());
        assert.deepEqual(await hooks(page, () => globalThis.__quillmoxTest.layout()), {
          activeTabId: local,
          splitView: true,
          splitPartnerId: relayed,
          pairingTabId: relayed,
        });

        // One click into the relay tab's terminal, then type.
        const screen = await page
          .locator('#terminals > .term-pane')
          .nth(1)
          .locator('.xterm-screen')
          .boundingBox();
        await page.mouse.click(screen.x + screen.width / 3, screen.y + screen.height / 2);
        assert.equal(
          (await hooks(page, () => globalThis.__quillmoxTest.layout())).activeTabId,
          relayed,
        );
        await page.waitForFunction(() =>
          document.getElementById('workspace-panel').classList.contains('shell-mode'),
        );
        // The panel's project terminal is back (its focus would come a frame later).
        await page.evaluate(
          () =>
            new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
        );
        assert.equal(await keyboardOwner(page), 'term-pane 1');
        await typeLine(page, 'echo which-shell-$((6*7))');
        await lineShown(page, relayed, 'which-shell-42');
        assert.ok(
          !(await lines(page, relayed, true)).includes('which-shell-42'),
          'the project terminal got nothing',
        );
      } finally {
        phone?.kill('SIGKILL');
        await relay.stop();
      }
    },
  );
}
