// The window's look as chromium computes it on the real loopback host, in both themes and both
// languages: the tool rail readable (contrast of its icons at least 4.5:1 against what is behind
// them) and beside the terminal's text, never over it; the Settings card one size whatever its
// tab, with one unwrapped tab row that does not move; placeholders that fit their fields; native
// parts (checkboxes) in the theme's colour scheme.
import assert from 'node:assert/strict';

import { loopbackTest } from './harness.mjs';

const shells = { env: { SHELL: '/bin/sh' }, testPage: true };
const seen = { 'quillmox.onboarded': '1', 'quillmox.coached': '1' };

async function openPage(browser, run, storage) {
  const page = await browser.open(run.url, { ...seen, ...storage });
  await page.waitForFunction(
    () => globalThis.__quillmoxTest && !document.getElementById('boot-splash'),
  );
  return page;
}

// The contrast ratio of two sRGB colours given as [r, g, b] in 0..255.
function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, b2] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

// Each rail button's icon colour and the colour behind it as the eye sees them: the button's own
// background laid over the pane's, and the icon colour at the opacity of the button and its
// ancestors laid over that. Also the rail's and the terminal text's boxes.
function railReadings(page) {
  return page.evaluate(() => {
    const rgba = (text) => {
      const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
      return { rgb: [r, g, b], a };
    };
    const over = (top, bottom) => top.rgb.map((v, i) => v * top.a + bottom[i] * (1 - top.a));
    const pane = document.querySelector('.term-pane.active');
    const paneColour = rgba(getComputedStyle(pane).backgroundColor).rgb;
    const buttons = [...pane.querySelectorAll('.term-toolbtn')].map((button) => {
      let opacity = 1;
      for (let node = button; node; node = node.parentElement)
        opacity *= Number(getComputedStyle(node).opacity);
      const style = getComputedStyle(button);
      const behind = over(rgba(style.backgroundColor), paneColour);
      const stroke = rgba(getComputedStyle(button.querySelector('svg')).color);
      return {
        mode: button.classList[1],
        icon: over({ rgb: stroke.rgb, a: stroke.a * opacity }, behind),
        behind,
      };
    });
    const rect = (element) => {
      const box = element.getBoundingClientRect();
      return { left: box.left, right: box.right, top: box.top, bottom: box.bottom };
    };
    return {
      buttons,
      rail: rect(pane.querySelector('.term-toolrail')),
      screen: rect(pane.querySelector('.xterm-screen')),
    };
  });
}

for (const theme of ['dark', 'light']) {
  loopbackTest(
    `the tool rail in the ${theme} theme: icons at 4.5:1 or more, and beside the terminal's text`,
    shells,
    async ({ run, browser }) => {
      const page = await openPage(browser, run, { 'quillmox.lang': 'en', 'quillmox.theme': theme });
      assert.equal(await page.evaluate(() => document.body.dataset.theme), theme);
      const id = await page.evaluate(
        (project) => __quillmoxTest.launchSession('shell', project, null),
        run.home,
      );
      assert.ok(id && !id.startsWith('failed-'));
      const check = async (what) => {
        const { buttons, rail, screen } = await railReadings(page);
        assert.equal(buttons.length, 3);
        for (const button of buttons) {
          const ratio = contrast(button.icon, button.behind);
          assert.ok(ratio >= 4.5, `${what} ${button.mode}: ${ratio.toFixed(2)}:1`);
        }
        assert.ok(
          rail.left >= screen.right,
          `${what}: the rail starts at ${rail.left}, the text ends at ${screen.right}`,
        );
        assert.ok(screen.right > screen.left && screen.bottom > rail.bottom);
      };
      await check('at rest');
      // A button of an open panel is coloured as active; the terminal is narrower then, and the rail
      // still stays clear of it.
      await page.click('.term-pane.active .term-toolbtn.files');
      await page.waitForFunction(() =>
        document.querySelector('.stage').classList.contains('workspace-files-open'),
      );
      await check('files open');
      // A phone grid wider than the pane is cut before the rail, inside the stage.
      await page.click('.term-pane.active', { position: { x: 40, y: 40 } });
      await page.keyboard.type("printf '\\033]9780;300;20\\007'");
      await page.keyboard.press('Enter');
      await page.waitForFunction(() =>
        document.querySelector('.term-pane.active').classList.contains('letterbox'),
      );
      const cut = await page.evaluate(() => {
        const pane = document.querySelector('.term-pane.active');
        return {
          grid: pane.querySelector('.xterm').getBoundingClientRect().right,
          rail: pane.querySelector('.term-toolrail').getBoundingClientRect().left,
          stage: document.getElementById('terminal-stage').getBoundingClientRect().right,
        };
      });
      assert.ok(cut.grid <= cut.rail && cut.rail < cut.stage, JSON.stringify(cut));
    },
  );
}

// The box of the Settings card and of each tab button for every tab, in one language.
async function settingsBoxes(page) {
  await page.click('#btn-settings');
  await page.waitForFunction(() =>
    document.getElementById('ov-settings').classList.contains('show'),
  );
  const readings = [];
  for (const group of ['general', 'appearance', 'tools', 'detect', 'data']) {
    await page.click(`.set-tab[data-group="${group}"]`);
    // The card rises into place when opened; read it once its animation is over.
    await page.waitForFunction(
      () => document.querySelector('#ov-settings .card').getAnimations().length === 0,
    );
    readings.push(
      await page.evaluate(() => {
        const box = (e) => {
          const r = e.getBoundingClientRect();
          return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
        };
        return {
          card: box(document.querySelector('#ov-settings .card')),
          tabs: [...document.querySelectorAll('.set-tab')].map(box),
        };
      }),
    );
  }
  return readings;
}

loopbackTest(
  'Settings: one card size for every tab, and one tab row that neither wraps nor moves, in both languages',
  shells,
  async ({ run, browser }) => {
    for (const lang of ['zh', 'en']) {
      const page = await openPage(browser, run, { 'quillmox.lang': lang });
      const readings = await settingsBoxes(page);
      for (const reading of readings.slice(1)) assert.deepEqual(reading, readings[0], lang);
      const tops = new Set(readings[0].tabs.map(([, top]) => top));
      assert.equal(tops.size, 1, `${lang}: the tabs lie on one row`);
      await page.close();
    }
  },
);

loopbackTest(
  'placeholders fit their fields in both languages',
  shells,
  async ({ run, browser }) => {
    for (const lang of ['zh', 'en']) {
      const page = await openPage(browser, run, { 'quillmox.lang': lang });
      await page.click('#btn-settings');
      await page.click('.set-tab[data-group="tools"]');
      const cut = await page.evaluate(() => {
        const context = document.createElement('canvas').getContext('2d');
        return [...document.querySelectorAll('#ov-settings input[placeholder]')]
          .filter((input) => input.offsetParent !== null)
          .map((input) => {
            const style = getComputedStyle(input);
            context.font = style.font;
            const room =
              input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
            return {
              id: input.id,
              text: input.placeholder,
              width: context.measureText(input.placeholder).width,
              room,
            };
          });
      });
      assert.ok(cut.length >= 3, lang);
      for (const field of cut)
        assert.ok(
          field.width <= field.room,
          `${lang} ${field.id} "${field.text}": ${field.width} > ${field.room}`,
        );
      await page.close();
    }
  },
);

loopbackTest(
  'checkboxes and native parts follow the theme: colour scheme and accent colour',
  shells,
  async ({ run, browser }) => {
    const page = await openPage(browser, run, { 'quillmox.lang': 'en', 'quillmox.theme': 'dark' });
    const reading = () =>
      page.evaluate(() => {
        const box = getComputedStyle(document.getElementById('set-return'));
        return {
          scheme: box.colorScheme,
          accent: box.accentColor,
          root: getComputedStyle(document.documentElement).colorScheme,
        };
      });
    assert.deepEqual(await reading(), {
      scheme: 'dark',
      accent: 'rgb(242, 120, 63)',
      root: 'dark',
    });
    await page.click('#btn-theme');
    assert.deepEqual(await reading(), {
      scheme: 'light',
      accent: 'rgb(223, 96, 29)',
      root: 'light',
    });
  },
);
