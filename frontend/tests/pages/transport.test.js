// The main page over the real transport: a stand-in for the WebKit script message handler takes
// the page's JSON messages and answers through window.__zarivoNative.receive, as the native host does.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { baseConfig, openBrowser } from './harness.js';

let env;
before(async () => (env = await openBrowser()));
after(() => env.close());

function installWebkitStandIn(config) {
  const posted = [];
  window.__posted = posted;
  window.webkit = {
    messageHandlers: {
      zarivo: {
        postMessage(text) {
          if (typeof text !== 'string') throw new Error('messages are JSON texts');
          const msg = JSON.parse(text);
          posted.push(msg);
          const reply = (value) => ({ kind: 'reply', id: msg.id, ok: true, value });
          let answer;
          if (msg.cmd === 'get_config') answer = reply(config);
          else if (msg.cmd === 'app.version') answer = reply('0.3.7');
          else if (msg.cmd === 'fetch_discover_channels') answer = { kind: 'reply', id: msg.id, ok: false, error: '获取 thumb feed 失败: offline' };
          else answer = reply(null);
          // The host answers later, from its own turn of the event loop, with a JSON text.
          setTimeout(() => window.__zarivoNative.receive(JSON.stringify(answer)), 0);
        },
      },
    },
  };
}

test('invoke, reply, error and event over the WebKit message handler', async () => {
  const context = await env.browser.newContext({ locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  const page = await context.newPage();
  await page.addInitScript(installWebkitStandIn, baseConfig());
  await page.goto(env.server.origin + '/index.html');
  await page.waitForFunction(() => document.querySelectorAll('#sources-list .source-card').length === 2);
  const posted = await page.evaluate(() => window.__posted);
  assert.ok(posted.every((m) => m.kind === 'invoke' && Number.isInteger(m.id) && typeof m.args === 'object'));
  assert.deepEqual(posted[0], { kind: 'invoke', id: 1, cmd: 'get_config', args: {} });
  assert.equal(new Set(posted.map((m) => m.id)).size, posted.length, 'ids are unique');
  await page.waitForFunction(() => document.querySelector('#current-version').textContent === 'v0.3.7');
  assert.equal(await page.textContent('#discover-list .empty-text'), '加载频道列表失败');

  const loads = () => page.evaluate(() => window.__posted.filter((m) => m.cmd === 'get_config').length);
  const before = await loads();
  await page.evaluate(() => window.__zarivoNative.receive(JSON.stringify({ kind: 'event', event: 'data-updated', payload: 'refresh' })));
  await page.waitForFunction((n) => window.__posted.filter((m) => m.cmd === 'get_config').length === n + 1, before);
  await context.close();
});
