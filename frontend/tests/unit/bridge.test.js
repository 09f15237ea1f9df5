import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  convertFileSrc,
  invoke,
  linkHookTarget,
  listen,
  openUrl,
  updater,
  useTransport,
  webkitTransport,
} from '../../src/bridge.js';

function fakeHost() {
  const posted = [];
  const scope = { webkit: { messageHandlers: { zarivo: { postMessage: (text) => posted.push(JSON.parse(text)) } } } };
  useTransport(webkitTransport(scope));
  return { posted, receive: (m) => scope.__zarivoNative.receive(m) };
}

test('invoke posts one invoke message and settles by id, in any order', async () => {
  const host = fakeHost();
  const a = invoke('get_config');
  const b = invoke('refresh_items', { forceRebuild: true });
  assert.deepEqual(host.posted, [
    { kind: 'invoke', id: 1, cmd: 'get_config', args: {} },
    { kind: 'invoke', id: 2, cmd: 'refresh_items', args: { forceRebuild: true } },
  ]);
  host.receive({ kind: 'reply', id: 2, ok: false, error: '数据库未初始化' });
  host.receive(JSON.stringify({ kind: 'reply', id: 1, ok: true, value: { theme_mode: 'dark' } }));
  host.receive({ kind: 'reply', id: 1, ok: true, value: 'late duplicate' });
  assert.deepEqual(await a, { theme_mode: 'dark' });
  await assert.rejects(b, (err) => err === '数据库未初始化');
});

test('a reply without a value resolves with null', async () => {
  const host = fakeHost();
  const p = invoke('save_config', { newConfig: {} });
  host.receive({ kind: 'reply', id: 1, ok: true });
  assert.equal(await p, null);
});

test('without the message handler every call is refused', async () => {
  useTransport(webkitTransport({}));
  await assert.rejects(invoke('get_config'), (err) => err === 'native bridge unavailable');
});

test('events reach every listener until it unlistens', async () => {
  const host = fakeHost();
  const seen = [];
  const stop = await listen('data-updated', (e) => seen.push(['a', e.payload]));
  await listen('data-updated', (e) => seen.push(['b', e.payload]));
  host.receive({ kind: 'event', event: 'data-updated', payload: 'refresh' });
  stop();
  host.receive({ kind: 'event', event: 'data-updated', payload: 'config-changed' });
  host.receive({ kind: 'event', event: 'nobody-listens', payload: 1 });
  assert.deepEqual(seen, [
    ['a', 'refresh'],
    ['b', 'refresh'],
    ['b', 'config-changed'],
  ]);
});

test('updater progress arrives on the invocation channel before its reply', async () => {
  const host = fakeHost();
  const check = updater.check();
  host.receive({ kind: 'reply', id: 1, ok: true, value: { id: 7, version: '0.4.0', body: null } });
  const update = await check;
  assert.equal(update.version, '0.4.0');
  assert.equal(update.body, '');
  const events = [];
  const done = update.downloadAndInstall((m) => events.push(m.event));
  assert.deepEqual(host.posted[1], { kind: 'invoke', id: 2, cmd: 'updater.download_and_install', args: { id: 7 } });
  host.receive({ kind: 'channel', id: 2, message: { event: 'Started', data: { contentLength: null } } });
  host.receive({ kind: 'channel', id: 2, message: { event: 'Finished' } });
  host.receive({ kind: 'reply', id: 2, ok: true, value: null });
  host.receive({ kind: 'channel', id: 2, message: { event: 'Progress', data: { chunkLength: 1 } } });
  await done;
  assert.deepEqual(events, ['Started', 'Finished']);
});

test('asset URLs encode the whole path as one component', () => {
  assert.equal(
    convertFileSrc('C:\\Users\\张 三\\cache\\a b.png'),
    'asset://localhost/C%3A%5CUsers%5C%E5%BC%A0%20%E4%B8%89%5Ccache%5Ca%20b.png',
  );
  assert.equal(convertFileSrc('/tmp/depth_mesh.bin'), 'asset://localhost/%2Ftmp%2Fdepth_mesh.bin');
});

test('the opener takes only web, mail and telephone addresses', async () => {
  const host = fakeHost();
  const allowed = ['https://a.example/x', 'http://a.example', 'mailto:a@b.c', 'tel:+861234'];
  for (const url of allowed) openUrl(url);
  assert.deepEqual(host.posted.map((m) => [m.cmd, m.args.url]), allowed.map((url) => ['opener.open_url', url]));
  for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'not a url'])
    await assert.rejects(openUrl(url), /not allowed to open/);
  assert.equal(host.posted.length, 4);
});

test('the link hook takes new-window and Ctrl/Shift left clicks on allowed links, never Alt or Meta', () => {
  const link = (href, target = '') => ({ href, target });
  const click = (a, extra = {}) => ({ button: 0, defaultPrevented: false, target: { closest: () => a }, ...extra });
  assert.equal(linkHookTarget(click(link('https://a.example/', '_blank'))), 'https://a.example/');
  assert.equal(linkHookTarget(click(link('mailto:x@y.z'), { ctrlKey: true })), 'mailto:x@y.z');
  assert.equal(linkHookTarget(click(link('tel:1'), { shiftKey: true })), 'tel:1');
  assert.equal(linkHookTarget(click(link('https://a.example/'))), null, 'plain click stays in the page');
  assert.equal(linkHookTarget(click(link('file:///x', '_blank'))), null);
  assert.equal(linkHookTarget(click(link('https://a.example/', '_blank'), { button: 1 })), null);
  assert.equal(linkHookTarget(click(null)), null);
  for (const held of [{ altKey: true }, { metaKey: true }, { altKey: true, ctrlKey: true }, { metaKey: true, shiftKey: true }])
    assert.equal(linkHookTarget(click(link('https://a.example/', '_blank'), held)), null, JSON.stringify(held));
});
