import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

const openOverlays = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.overlay.show')].map((o) => o.id));

describe('page frame on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function ready(options) {
    const page = await harness.openPage(options);
    await harness.load(page);
    await page.waitForFunction(() => !document.getElementById('boot-splash'));
    return page;
  }

  test('boot theme from storage', async () => {
    const cases = [
      [{ 'quillmox.theme': 'light' }, '', 'light', 'rgb(246, 241, 232)'],
      [{ 'quillmox.theme': 'dark' }, '', 'dark', 'rgb(15, 11, 9)'],
      [{}, '', 'dark', 'rgb(15, 11, 9)'],
      [{ 'quillmox.theme': 'Light' }, '', 'dark', 'rgb(15, 11, 9)'],
      [{ 'quillmox.theme': 'x' }, '', 'dark', 'rgb(15, 11, 9)'],
      [
        {},
        "Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } });",
        'dark',
        'rgb(15, 11, 9)',
      ],
    ];
    for (const [storage, script, theme, colour] of cases) {
      const page = await harness.openPage({ storage, script, clock: true });
      await harness.load(page);
      const seen = await page.evaluate(() => ({
        boot: document.documentElement.dataset.bootTheme,
        splash: getComputedStyle(document.getElementById('boot-splash')).backgroundColor,
        html: getComputedStyle(document.documentElement).backgroundColor,
      }));
      assert.deepEqual(
        seen,
        { boot: theme, splash: colour, html: colour },
        JSON.stringify(storage) + script,
      );
      await page.qmx.context.close();
    }
  });

  test('splash fades at 500 ms and is gone at 860 ms; with Windows it goes at once', async () => {
    const page = await harness.openPage({ clock: true });
    await harness.load(page);
    const state = () =>
      page.evaluate(() => {
        const splash = document.getElementById('boot-splash');
        return splash ? (splash.classList.contains('boot-hide') ? 'fading' : 'shown') : 'gone';
      });
    const now = () => page.evaluate(() => performance.now());
    assert.ok((await now()) < 500);
    assert.equal(await state(), 'shown');
    await page.clock.runFor(499 - (await now()));
    assert.equal(await state(), 'shown');
    await page.clock.runFor(2);
    assert.equal(await state(), 'fading');
    await page.clock.runFor(355);
    assert.equal(await state(), 'fading');
    await page.clock.runFor(10);
    assert.equal(await state(), 'gone');

    const windows = await harness.openPage({
      clock: true,
      userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120',
    });
    await harness.load(windows);
    await windows.waitForFunction(() => !document.getElementById('boot-splash'));
    assert.equal(await windows.evaluate(() => document.body.classList.contains('plat-win')), true);
    assert.equal(await windows.evaluate(() => performance.now() < 500), true);
  });

  test('the ways of closing an overlay', async () => {
    const page = await ready();
    const ways = {
      x: (id) => page.click(`#${id} .card-x`),
      close: (id) => page.click(`#${id} [data-close]`),
      backdrop: () => page.mouse.click(4, 4),
      escape: () => page.keyboard.press('Escape'),
    };
    for (const [way, act] of Object.entries(ways)) {
      await page.click('#btn-help');
      assert.deepEqual(await openOverlays(page), ['ov-help'], way);
      await act('ov-help');
      assert.deepEqual(await openOverlays(page), [], `help by ${way}`);

      await page.evaluate(() => __quillmoxTest.openOverlay('ov-settings'));
      // Settings left on another group with an edited field, as a user would leave it.
      await page.evaluate((value) => {
        document.getElementById('set-default-relay').value = value;
        document.querySelector('.set-group[data-group="data"]').classList.add('active');
        document.querySelector('.set-group[data-group="general"]').classList.remove('active');
      }, `kept ${way}`);
      await page.click('#btn-open-clear');
      assert.deepEqual(await openOverlays(page), ['ov-clear'], way);
      await act('ov-clear');
      assert.deepEqual(await openOverlays(page), ['ov-settings'], `clear by ${way}`);
      assert.deepEqual(
        await page.evaluate(() => [
          document.querySelector('.set-group.active').dataset.group,
          document.getElementById('set-default-relay').value,
        ]),
        ['data', `kept ${way}`],
      );
      await page.keyboard.press('Escape');
      assert.deepEqual(await openOverlays(page), [], 'second Escape');
    }
    // The card's × is the close text, and the backdrop of the card itself does nothing.
    const x = await page.evaluate(() => {
      const b = document.querySelector('#ov-help .card-x');
      return {
        type: b.type,
        title: b.title,
        label: b.getAttribute('aria-label'),
        last: b === b.parentElement.lastElementChild,
      };
    });
    assert.deepEqual(x, { type: 'button', title: '关闭', label: '关闭', last: true });
    await page.click('#btn-help');
    await page.click('#ov-help .card h3');
    assert.deepEqual(await openOverlays(page), ['ov-help']);
  });

  // Starts a request above Settings; resolves to the answer.
  async function ask(page, request) {
    await page.evaluate((request) => {
      __quillmoxTest.openOverlay('ov-settings');
      window.answers = [];
      __quillmoxTest.confirm(request).then((a) => window.answers.push(a));
    }, request);
  }
  const answers = (page) =>
    page.evaluate(() => new Promise((r) => setTimeout(() => r(window.answers), 0)));

  test('confirm: the ways of answering', async () => {
    const page = await ready();
    const cases = [
      [
        'Enter with the focus on Cancel',
        async () => {
          await page.focus('#confirm-cancel');
          await page.keyboard.press('Enter');
        },
        true,
        ['ov-settings'],
      ],
      [
        'Space on the focused Cancel',
        async () => {
          await page.focus('#confirm-cancel');
          await page.keyboard.press('Space');
        },
        false,
        ['ov-settings'],
      ],
      ['OK', () => page.click('#confirm-ok'), true, ['ov-settings']],
      ['Escape', () => page.keyboard.press('Escape'), false, ['ov-settings']],
      ['×', () => page.click('#ov-confirm .card-x'), false, ['ov-settings']],
      ['backdrop', () => page.mouse.click(4, 4), false, []],
    ];
    for (const [name, act, answer, left] of cases) {
      await ask(page, { title: 'T', message: '<b>x</b>', danger: true });
      assert.deepEqual(await openOverlays(page), ['ov-settings', 'ov-confirm'], name);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-ok', name);
      await act();
      assert.deepEqual(await answers(page), [answer], name);
      assert.deepEqual(await openOverlays(page), left, name);
    }
    const shown = await (async () => {
      await ask(page, { title: 'T', message: '<b>x</b>', danger: true, okLabel: '关闭' });
      const s = await page.evaluate(() => ({
        message: document.getElementById('confirm-message').textContent,
        bold: document.querySelector('#confirm-message b') !== null,
        ok: document.getElementById('confirm-ok').textContent,
        okClass: document.getElementById('confirm-ok').className,
      }));
      await page.click('#confirm-ok');
      return s;
    })();
    assert.deepEqual(shown, {
      message: '<b>x</b>',
      bold: false,
      ok: '关闭',
      okClass: 'btn danger',
    });
  });

  test('confirm: one-button notice, then Cancel again; each request answered once', async () => {
    const page = await ready();
    await ask(page, { title: 'T', message: 'm', hideCancel: true });
    assert.deepEqual(
      await page.evaluate(() => ({
        cancel: document.getElementById('confirm-cancel').hidden,
        ok: document.getElementById('confirm-ok').textContent,
        okClass: document.getElementById('confirm-ok').className,
      })),
      { cancel: true, ok: '确定', okClass: 'btn primary' },
    );
    await page.click('#ov-confirm .card-x');
    assert.deepEqual(await answers(page), [false]);
    await ask(page, { title: 'T', message: 'm' });
    assert.equal(
      await page.evaluate(() => document.getElementById('confirm-cancel').hidden),
      false,
    );
    await page.click('#confirm-cancel');
    assert.deepEqual(await answers(page), [false]);

    // A second request settles the first with false and takes over.
    await ask(page, { title: 'first', message: '1' });
    await page.evaluate(() => {
      __quillmoxTest
        .confirm({ title: 'second', message: '2' })
        .then((a) => window.answers.push(['second', a]));
    });
    assert.deepEqual(await answers(page), [false]);
    assert.equal(await page.textContent('#confirm-title'), 'second');
    await page.keyboard.press('Enter');
    assert.deepEqual(await answers(page), [false, ['second', true]]);

    // An overlay opening settles it with false; Enter afterwards answers nothing.
    await ask(page, { title: 'T', message: 'm' });
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-help'));
    assert.deepEqual(await answers(page), [false]);
    assert.deepEqual(await openOverlays(page), ['ov-help']);
    await page.keyboard.press('Enter');
    assert.deepEqual(await answers(page), [false]);
  });

  const tokens = (page) =>
    page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const body = getComputedStyle(document.body);
      const names = (list) =>
        Object.fromEntries(
          list.map((n) => [n, (n.startsWith('--') ? body : root).getPropertyValue(n).trim()]),
        );
      return {
        base: Object.fromEntries(
          ['--bg', '--panel', '--panel2', '--border', '--text', '--dim', '--topbar'].map((n) => [
            n,
            root.getPropertyValue(n).trim(),
          ]),
        ),
        sheet: names([
          '--accent',
          '--accent-strong',
          '--accent-soft',
          '--accent-ring',
          '--accent-glow',
          '--green',
          '--yellow',
          '--red',
          '--gray',
          '--hover',
          '--hover-strong',
          '--inset',
          '--code-bg',
          '--elevated',
          '--divider',
          '--shadow-pop',
          '--scrim',
          '--radius-lg',
          '--mono',
          '--sans',
        ]),
        theme: document.body.dataset.theme,
        icon: document.querySelector('#btn-theme svg circle') ? 'sun' : 'moon',
        selector: document.getElementById('set-theme').value,
        stored: localStorage.getItem('quillmox.theme'),
      };
    });

  test('themes: dark first, the button switches, a reload keeps it', async () => {
    const page = await ready();
    const dark = await tokens(page);
    assert.deepEqual(
      [dark.theme, dark.icon, dark.selector, dark.stored],
      ['dark', 'sun', 'dark', null],
    );
    assert.equal(dark.base['--bg'], '#0f0b09');
    assert.equal(dark.sheet['--accent'], '#f2783f');
    await page.click('#btn-theme');
    const light = await tokens(page);
    assert.deepEqual(
      [light.theme, light.icon, light.selector, light.stored],
      ['light', 'moon', 'light', 'light'],
    );
    assert.deepEqual(light.base, {
      '--bg': '#f6f1e8',
      '--panel': '#fffdf8',
      '--panel2': '#efe6d7',
      '--border': '#e2d7c4',
      '--text': '#17120f',
      '--dim': '#6f6358',
      '--topbar': '#f0e8da',
    });
    assert.deepEqual(light.sheet, {
      '--accent': '#df601d',
      '--accent-strong': '#c2521a',
      '--accent-soft': '#df601d1f',
      '--accent-ring': '#df601d47',
      '--accent-glow': '#df601d40',
      '--green': '#1a7f37',
      '--yellow': '#9a6700',
      '--red': '#f85149',
      '--gray': '#b3a48f',
      '--hover': '#4a30160d',
      '--hover-strong': '#4a301614',
      '--inset': '#4a30160f',
      '--code-bg': '#efe6d7',
      '--elevated': '#e7dccb',
      '--divider': '#4a30161a',
      '--shadow-pop': '0 24px 60px -16px #4a301633',
      '--scrim': '#281c1252',
      '--radius-lg': '14px',
      '--mono': '"JetBrains Mono", "SF Mono", "SFMono-Regular", Menlo, Consolas, monospace',
      '--sans':
        '"SF Pro Display", -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "PingFang SC", "Microsoft YaHei", sans-serif',
    });
    assert.equal(dark.sheet['--red'], '#f85149');
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.bootTheme), 'light');
    await page.waitForFunction(() => document.body.dataset.theme === 'light');
    await page.click('#btn-theme');
    assert.equal((await tokens(page)).theme, 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.theme')), 'dark');
  });

  test('narrow window: the open panel is a 420 px drawer', async () => {
    const page = await ready({ viewport: { width: 740, height: 600 } });
    const layout = () =>
      page.evaluate(() => {
        const panel = document.getElementById('workspace-panel');
        panel.classList.add('open');
        document.querySelector('.stage').classList.add('workspace-open');
        panel.style.width = '300px';
        const rect = panel.getBoundingClientRect();
        const stage = document.getElementById('terminal-stage').getBoundingClientRect();
        return {
          width: rect.width,
          overStage: rect.left < stage.right,
          resizer: getComputedStyle(document.getElementById('workspace-resizer')).display,
        };
      });
    assert.deepEqual(await layout(), { width: 420, overStage: true, resizer: 'none' });
    await page.setViewportSize({ width: 761, height: 600 });
    assert.deepEqual(await layout(), { width: 300, overStage: false, resizer: 'block' });
  });

  test('tooltips: placement near the edges, text in the current language', async () => {
    const page = await ready({ viewport: { width: 900, height: 600 } });
    await page.evaluate(() => __quillmoxTest.openOverlay('ov-settings'));
    const tip = async (style) => {
      await page.evaluate((style) => {
        // Placed by the window's edges: out of the card, which may be a containing block.
        const mark = document.querySelector('[data-tip="tip_default_tool"]');
        document.body.appendChild(mark);
        mark.style.cssText = `position: fixed; z-index: 50; ${style}`;
      }, style);
      await page.hover('[data-tip="tip_default_tool"]', { force: true });
      return page.evaluate(() => {
        const pops = document.querySelectorAll('.tip-pop');
        const pop = pops[0].getBoundingClientRect();
        const mark = document
          .querySelector('[data-tip="tip_default_tool"]')
          .getBoundingClientRect();
        return {
          count: pops.length,
          text: pops[0].textContent,
          above: pop.bottom <= mark.top,
          right: innerWidth - pop.right,
        };
      });
    };
    const low = await tip('left: 400px; top: 585px');
    assert.equal(low.count, 1);
    assert.equal(low.above, true);
    assert.equal(low.text, '新建会话时预先选中的工具（如 Codex、Claude Code）。');
    const edge = await tip('left: 890px; top: 100px');
    assert.equal(edge.right, 8);
    await page.mouse.move(10, 300);
    assert.equal(await page.locator('.tip-pop').count(), 0);
    await page.evaluate(() => __quillmoxTest.setLanguage('en'));
    assert.equal(
      (await tip('left: 400px; top: 100px')).text,
      'The tool pre-selected when you start a new session (e.g. Codex, Claude Code).',
    );
  });

  test('Windows: overlays show without blur and without animation', async () => {
    const cases = [
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120', 'none', 'none', 'none'],
      [undefined, 'blur(3px)', 'scrim-in', 'card-in'],
    ];
    for (const [userAgent, blur, scrim, card] of cases) {
      const page = await ready({ userAgent });
      await page.click('#btn-help');
      const seen = await page.evaluate(() => {
        const overlay = getComputedStyle(document.getElementById('ov-help'));
        return {
          blur: overlay.backdropFilter,
          scrim: overlay.animationName,
          card: getComputedStyle(document.querySelector('#ov-help .card')).animationName,
        };
      });
      assert.deepEqual(seen, { blur, scrim, card }, String(userAgent));
    }
  });

  test('screenshots of the frame with an overlay open, in both themes', async () => {
    const out = process.env.QUILLMOX_PAGE_SCREENSHOTS;
    if (!out) return;
    mkdirSync(out, { recursive: true });
    for (const theme of ['dark', 'light']) {
      const page = await ready({ storage: { 'quillmox.theme': theme } });
      await page.evaluate(() => __quillmoxTest.openOverlay('ov-settings'));
      await page.screenshot({ path: `${out}/frame-settings-${theme}.png`, animations: 'disabled' });
    }
  });
});
