import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

describe('page texts and events on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  const texts = (page) =>
    page.evaluate(() => ({
      heading: document.querySelector('[data-i18n="about_tagline"]').textContent,
      placeholder: document.getElementById('proj-input').placeholder,
      title: document.getElementById('btn-split').title,
      split: document.getElementById('btn-split').textContent,
      android: document.getElementById('lp-android-version').textContent,
      lang: document.documentElement.lang,
      docTitle: document.title,
      version: document.getElementById('about-app-version').textContent,
    }));

  const chinese = {
    heading: '远程 AI 编程助手控制器',
    placeholder: '或输入路径…',
    title: '分屏 (Ctrl+\\)',
    split: '分屏',
    android: 'Android APK v0.1.7',
    lang: 'zh',
    docTitle: 'QuillMox',
    version: '0.1.8',
  };
  const english = {
    ...chinese,
    heading: 'Remote AI coding agent controller',
    placeholder: 'or type a path…',
    title: 'Split view (Ctrl+\\)',
    split: 'Split',
  };

  for (const [stored, expected] of [
    [undefined, chinese],
    ['', chinese],
    ['en', english],
    ['fr', chinese],
  ]) {
    test(`stored language ${JSON.stringify(stored)}`, async () => {
      const page = await harness.openPage({
        storage: stored === undefined ? {} : { 'quillmox.lang': stored },
      });
      await harness.load(page);
      await page.waitForFunction(
        () => document.getElementById('about-app-version').textContent === '0.1.8',
      );
      assert.deepEqual(await texts(page), expected);
      if (stored !== undefined)
        assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.lang')), stored);
    });
  }

  test('setLanguage switches texts and keeps lang and title', async () => {
    const page = await harness.openPage();
    await harness.load(page);
    await page.evaluate(() => __quillmoxTest.setLanguage('en'));
    assert.deepEqual({ ...(await texts(page)), version: '0.1.8' }, english);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillmox.lang')), 'en');
    await page.evaluate(() => {
      document.getElementById('lp-android-version').dataset.version = '';
      __quillmoxTest.setLanguage('en');
    });
    assert.equal(await page.textContent('#lp-android-version'), 'Android APK');
    await page.evaluate(() => {
      document.getElementById('lp-android-version').dataset.version = '2.0.1';
      __quillmoxTest.setLanguage('zh');
    });
    assert.equal(await page.textContent('#lp-android-version'), 'Android APK v2.0.1');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh');
    assert.equal(await page.title(), 'QuillMox');
  });

  test('an emitted event reaches a listener, and nothing after unlisten', async () => {
    const page = await harness.openPage();
    await harness.load(page);
    const seen = await page.evaluate(async () => {
      const seen = [];
      const pageOwn = __quillmoxStub.listenerCount('session://status');
      const unlisten = await __quillmoxTest.shell.listen('session://status', (e) =>
        seen.push(e.payload),
      );
      __quillmoxStub.emit('session://status', { id: 's-1', state: 'exited' });
      __quillmoxStub.emit('session://other', 1);
      await unlisten();
      __quillmoxStub.emit('session://status', { id: 's-1', state: 'late' });
      return { seen, pageOwn, listeners: __quillmoxStub.listenerCount('session://status') };
    });
    // The page's own subscriptions (the session tabs' and the project terminals') stay; only the
    // test's is gone.
    assert.deepEqual(seen, { seen: [{ id: 's-1', state: 'exited' }], pageOwn: 2, listeners: 2 });
  });

  test('alert goes to the host as a message dialog without waiting', async () => {
    const page = await harness.openPage({
      script: "answers['plugin:dialog|message'] = () => new Promise(() => {});",
    });
    await harness.load(page);
    const result = await page.evaluate(() => {
      const value = alert('x');
      return { value: value === undefined, calls: __quillmoxStub.callsOf('plugin:dialog|message') };
    });
    assert.deepEqual(result, {
      value: true,
      calls: [{ cmd: 'plugin:dialog|message', args: { message: 'x' } }],
    });
  });
});
