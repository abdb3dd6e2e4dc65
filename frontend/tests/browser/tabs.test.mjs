import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { skipReason, startHarness } from './page_harness.mjs';

// Stub answers for a working desktop: sessions are created, everything else answers null.
const SESSION_SCRIPT = `
  answers.create_session = (args) => ({ id: args.opts.id, title: args.opts.tool, mode: args.opts.relay ? 'relay' : 'local', log_path: null });
  for (const name of ['write_session', 'resize_session', 'close_session', 'get_relay_state', 'copy_image_png'])
    answers[name] = null;
  answers.check_relay_compatibility = { status: 'compatible' };
`;

const english = { 'quillmox.lang': 'en', 'quillmox.onboarded': '1' };

describe('session tabs on the stub host', { skip: skipReason }, () => {
  let harness;
  before(async () => {
    harness = await startHarness();
  });
  after(() => harness?.stop());

  async function open(options = {}) {
    const page = await harness.openPage({ storage: english, script: SESSION_SCRIPT, ...options });
    await harness.load(page);
    return page;
  }

  const calls = (page, cmd) => page.evaluate((cmd) => __quillmoxStub.callsOf(cmd).map((c) => c.args), cmd);
  const launch = (page, tool = 'shell', project = '/p', relay = null) =>
    page.evaluate(([t, p, r]) => __quillmoxTest.launchSession(t, p, r), [tool, project, relay]);
  const tabs = (page) => page.evaluate(() => __quillmoxTest.tabs());
  const emit = (page, event, payload) => page.evaluate(([e, p]) => __quillmoxStub.emit(e, p), [event, payload]);
  const lines = (page, id) => page.evaluate((id) => __quillmoxTest.bufferLines(id), id);
  const status = (page) => page.evaluate(() => document.getElementById('statusbar').textContent);

  test('a launch sends create_session with the terminal size, after a first resize', async () => {
    const page = await open();
    const id = await launch(page, 'shell', '/work/p');
    const [created] = await calls(page, 'create_session');
    const [view] = await tabs(page);
    assert.deepEqual(created, {
      opts: { id, tool: 'shell', project: '/work/p', relay: null, rows: view.rows, cols: view.cols },
    });
    assert.match(id, /^s-\d+-\d{1,6}$/);
    const order = await page.evaluate(() => __quillmoxStub.calls.map((c) => c.cmd));
    assert.ok(order.indexOf('resize_session') < order.indexOf('create_session'));
    assert.equal(view.state, 'local');
    assert.equal(await page.evaluate(() => document.getElementById('empty').classList.contains('show')), false);
  });
});
