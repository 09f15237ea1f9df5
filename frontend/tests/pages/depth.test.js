import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { WIDGET_SCREENSHOTS, calls, host, openBrowser, openPage, settle, shoot, waitUntil } from './harness.js';
import { WEBGL_ARGS } from './browser.js';
import { PATHS, decodePng, item, meshFile, scenePng, widgetFixtures } from './widget-fixtures.js';

let env;
before(async () => {
  env = await openBrowser({ screenshots: WIDGET_SCREENSHOTS, browserArgs: WEBGL_ARGS });
  env.server.assets.set(PATHS.picture(1), scenePng(320, 180, 1));
  env.server.assets.set(PATHS.picture(2), scenePng(320, 180, 2));
});
after(() => env.close());

// A hill in the middle of the picture: depth 1 at its top, 0 at the rim.
const hill = (w, h) => (c, r) => Math.max(0, 1 - 2.2 * Math.hypot(c / (w - 1) - 0.5, (r / (h - 1) - 0.55) * 0.8));
const MESH_A = meshFile(48, 27, 16 / 9, hill(48, 27));
const MESH_B = meshFile(64, 36, 16 / 9, hill(64, 36));
const DEPTH_ITEM = item({ local_image_path: PATHS.picture(1), local_depth_path: PATHS.depth(1) });

const layerFixtures = ({ mesh = MESH_A, config = {}, items = [DEPTH_ITEM], ...extra } = {}) =>
  widgetFixtures({ items, config: { depth_enabled: true, ...config }, replies: { compute_depth_mesh: mesh.reply }, ...extra });

const layer = (page) => host(page, () => window.__zarivoTestHost.depthLayer());

async function openDepth(fixtures, viewport = { width: 640, height: 360 }) {
  env.server.assets.set(PATHS.mesh, (fixtures.meshBytes ?? MESH_A.bytes));
  const opened = await openPage(env, '/depth.html', fixtures, { viewport });
  await loaded(opened.page);
  return opened;
}
// Waits until at most `still` updates are running: the picture load and the file fetch go over
// loopback in real time.
async function loaded(page, still = 0) {
  await settle(page);
  await waitUntil(page, `at most ${still} running depth updates`, (n) => window.__zarivoTestHost.depthLayer().running <= n, still);
}
const windowOps = (page) => host(page, () => window.__zarivoTestHost.calls.map((c) => c.cmd).filter((c) => c === 'window.show' || c === 'window.hide'));
const emit = (page) => host(page, () => window.__zarivoTestHost.emit('data-updated', 'refresh'));

describe('showing the layer', () => {
  test('builds the relief from the mesh file as typed views and shows the window', async () => {
    const { page, errors, console: log, close } = await openDepth(layerFixtures());
    assert.equal(await page.title(), 'Depth Widget');
    assert.deepEqual(await calls(page, 'compute_depth_mesh'), [
      { depthPath: PATHS.depth(1), meshResolution: 1024, meshDepth: 1, expandRadius: 7, smoothIterations: 2 },
    ]);
    const state = await layer(page);
    assert.equal(state.vertices, 48 * 27);
    assert.equal(state.triangles, 2 * 47 * 26);
    assert.ok(state.sharesFileBytes, 'positions and depths are views of one fetched buffer');
    assert.deepEqual(state.firstPosition, MESH_A.firstPosition);
    assert.deepEqual(await windowOps(page), ['window.show']);
    assert.ok(log.some((m) => m.text === '[depth] 有 depth 数据, path=' + PATHS.depth(1)));
    assert.ok(log.some((m) => m.text === '[depth] createParallaxMesh 完成，show 窗口'));
    // The page has only its own inline styles: no shared sheet, a transparent body.
    assert.equal(await page.locator('link[rel="stylesheet"]').count(), 0);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
    assert.deepEqual(errors, []);
    await page.clock.runFor(100);
    await shoot(page, 'depth-relief', { dir: WIDGET_SCREENSHOTS });
    await close();
  });

  test('show and hide by the configuration and the current item', async () => {
    const { page, console: log, close } = await openDepth(layerFixtures());
    const cases = [
      // [what changes, window op, mesh kept, current item asked]
      ['layer turned off', (h) => (h.config.depth_enabled = false), 'window.hide', false, false],
      ['layer on again', (h) => (h.config.depth_enabled = true), 'window.show', true, true],
      ['no current item', (h) => (h.currentIndex = 9), 'window.hide', false, true],
      ['item again', (h) => (h.currentIndex = 0), 'window.show', true, true],
      ['depth path empty', (h) => (h.items[0].local_depth_path = ''), 'window.hide', false, true],
      ['depth path again', (h) => (h.items[0].local_depth_path = 'C:\\d.png'), 'window.show', true, true],
      ['picture path null', (h) => (h.items[0].local_image_path = null), 'window.hide', false, true],
      ['picture again', (h) => (h.items[0].local_image_path = 'C:\\Users\\张三\\AppData\\Roaming\\com.zarivo.app\\cache\\2026-03-02\\pic 1.png'), 'window.show', true, true],
      ['mesh computation fails', (h) => (h.failures.compute_depth_mesh = '无法解码深度图: bad'), 'window.hide', true, true],
    ];
    for (const [label, change, op, kept, asked] of cases) {
      const before = await host(page, () => window.__zarivoTestHost.count('get_current_item'));
      await host(page, `(${change})(window.__zarivoTestHost)`);
      await emit(page);
      await loaded(page);
      assert.equal((await windowOps(page)).at(-1), op, label);
      assert.equal((await layer(page)).hasMesh, kept, label);
      const after = await host(page, () => window.__zarivoTestHost.count('get_current_item'));
      assert.equal(after - before, asked ? 1 : 0, label);
    }
    const lines = log.filter((m) => m.type === 'error').map((m) => m.text);
    assert.deepEqual(lines, ['更新 depth 视差效果失败: 无法解码深度图: bad', '错误详情: "无法解码深度图: bad"']);
    await close();
  });
  test('a picture that fails to load is logged with its address and the kind of failure', async () => {
    const missing = PATHS.picture(9); // not in the asset table: the asset scheme answers 404
    const { page, console: log, close } = await openDepth(layerFixtures({ items: [{ ...DEPTH_ITEM, local_image_path: missing }] }));
    assert.deepEqual(await windowOps(page), ['window.hide']);
    const address = 'asset://localhost/' + encodeURIComponent(missing);
    // (The browser also logs the failed request itself.)
    const errors = log.filter((m) => m.type === 'error' && /^(更新 depth|错误详情)/.test(m.text)).map((m) => m.text);
    assert.equal(errors.length, 2, errors.join('\n'));
    assert.ok(errors[0].startsWith('更新 depth 视差效果失败: ') && errors[0].includes(address), errors[0]);
    assert.ok(errors[1].startsWith('错误详情: '), errors[1]);
    const details = JSON.parse(errors[1].slice('错误详情: '.length));
    assert.equal(details.url, address);
    assert.equal(details.kind, 'error');
    assert.match(details.message, /图片加载失败/);
    await close();
  });
});

describe('overlapping updates and the mesh file', () => {
  test('only the newest of two overlapping updates reads the shared file and builds', async () => {
    // The page listens only after its first update. Then update A computes mesh A, and update B
    // rewrites the shared file with mesh B before A (whose picture loads slowly) fetches it.
    const { page, errors, close } = await openDepth(layerFixtures({ items: [{ ...DEPTH_ITEM, local_image_path: PATHS.picture(2) }] }));
    assert.equal((await layer(page)).vertices, 48 * 27);
    const fetchesBefore = env.server.served.filter((p) => p === PATHS.mesh).length;
    await host(page, () => window.__zarivoTestHost.hold('compute_depth_mesh'));
    env.server.holdAsset(PATHS.picture(1));
    await host(page, (path) => (window.__zarivoTestHost.items[0].local_image_path = path), PATHS.picture(1));
    await emit(page);
    await settle(page);
    await host(page, (path) => (window.__zarivoTestHost.items[0].local_image_path = path), PATHS.picture(2));
    await emit(page);
    await settle(page);
    assert.equal((await calls(page, 'compute_depth_mesh')).length, 3);
    env.server.assets.set(PATHS.mesh, MESH_B.bytes);
    await host(page, ([a, b]) => {
      window.__zarivoTestHost.releaseFirst('compute_depth_mesh', a);
      window.__zarivoTestHost.releaseFirst('compute_depth_mesh', b);
    }, [MESH_A.reply, MESH_B.reply]);
    await loaded(page, 1);
    assert.equal((await layer(page)).vertices, 64 * 36, 'B built');
    assert.equal(env.server.releaseAsset(PATHS.picture(1)), 1, "A's picture was held");
    await loaded(page);
    const state = await layer(page);
    assert.equal(state.vertices, 64 * 36, 'the mesh stays the newest computation');
    assert.deepEqual(state.firstPosition, MESH_B.firstPosition);
    assert.deepEqual(await windowOps(page), ['window.show', 'window.show'], 'the older update neither shows nor hides');
    assert.equal(env.server.served.filter((p) => p === PATHS.mesh).length - fetchesBefore, 1, 'the older update never fetched the file');
    assert.deepEqual(errors, []);
    await close();
  });

  test('a file that does not match the reply is refused and the shown mesh stays', async () => {
    const { page, console: log, close } = await openDepth(layerFixtures());
    const cases = [
      ['shorter file', MESH_A.bytes.subarray(0, MESH_A.bytes.length - 4), MESH_A.reply],
      ['longer file', Buffer.concat([MESH_A.bytes, Buffer.alloc(4)]), MESH_A.reply],
      ['another grid in the file', MESH_B.bytes, MESH_A.reply],
      ['lengths that do not fit the grid', MESH_A.bytes, { ...MESH_A.reply, mesh_width: 27, mesh_height: 49 }],
    ];
    for (const [label, bytes, reply] of cases) {
      env.server.assets.set(PATHS.mesh, bytes);
      await host(page, (r) => (window.__zarivoTestHost.replies.compute_depth_mesh = r), reply);
      await emit(page);
      await loaded(page);
      assert.equal((await windowOps(page)).at(-1), 'window.hide', label);
      assert.deepEqual((await layer(page)).firstPosition, MESH_A.firstPosition, label);
    }
    // A file the asset scheme cannot find.
    env.server.assets.delete(PATHS.mesh);
    await emit(page);
    await loaded(page);
    assert.equal((await windowOps(page)).at(-1), 'window.hide');
    const failures = log.filter((m) => m.text.startsWith('更新 depth 视差效果失败:'));
    assert.equal(failures.length, 5);
    assert.match(failures.at(-1).text, /404/);
    await close();
  });
});

describe('parallax', () => {
  test('the offset follows the pointer by 5 % a frame, scaled by the sensitivity', async () => {
    const { page, close } = await openDepth(layerFixtures({ cursor: [0, 0] }));
    // The poll answers [0, 0]: tx = 1, ty = -1, so the offset heads for (0.065, -0.065).
    await page.clock.runFor(48);
    let state = await layer(page);
    assert.ok(state.offset.dx > 0 && state.offset.dx < 0.065 / 2, String(state.offset.dx));
    assert.ok(Math.abs(state.offset.dx + state.offset.dy) < 1e-12);
    await page.clock.runFor(16 * 150);
    state = await layer(page);
    assert.ok(Math.abs(state.offset.dx - 0.065) < 1e-4, String(state.offset.dx));
    assert.ok(Math.abs(state.mouseDelta[0] - 0.065) < 1e-4 && Math.abs(state.mouseDelta[1] - 0.065) < 1e-4);
    assert.equal(state.uniformSensitivity, 0.1);
    // A failed poll leaves the target as it was.
    await host(page, () => (window.__zarivoTestHost.failures.get_cursor_pos = 'gone'));
    await page.clock.runFor(16 * 50);
    assert.ok(Math.abs((await layer(page)).offset.dx - 0.065) < 1e-4);
    // A null sensitivity is 0.1.
    await host(page, () => (window.__zarivoTestHost.config.depth_sensitivity = null));
    await emit(page);
    await loaded(page);
    assert.equal((await layer(page)).sensitivity, 0.1);
    await close();
  });

  test('the pointer moves the relief; with sensitivity 0 it stays', async () => {
    const frame = async (page, name) => {
      await page.screenshot({ path: `${WIDGET_SCREENSHOTS}/${name}.png` });
      return decodePng(await page.screenshot());
    };
    const changed = (a, b, fromRow, toRow) => {
      let n = 0;
      for (let i = fromRow * a.width * 4; i < toRow * a.width * 4; i += 4) {
        if (Math.abs(a.rgba[i] - b.rgba[i]) + Math.abs(a.rgba[i + 1] - b.rgba[i + 1]) + Math.abs(a.rgba[i + 2] - b.rgba[i + 2]) > 30) n++;
      }
      return n;
    };
    const { page, close } = await openDepth(layerFixtures({ cursor: [0, 180], config: { depth_sensitivity: 0.15 } }));
    await page.clock.runFor(16 * 150);
    const left = await frame(page, 'depth-pointer-left');
    await host(page, () => (window.__zarivoTestHost.cursor = [640, 180]));
    await page.clock.runFor(16 * 150);
    const right = await frame(page, 'depth-pointer-right');
    assert.ok(changed(left, right, 150, 300) > 300, 'the hill moves with the pointer');

    await host(page, () => (window.__zarivoTestHost.config.depth_sensitivity = 0));
    await emit(page);
    await loaded(page);
    await page.clock.runFor(16 * 150);
    const still = await frame(page, 'depth-still');
    await host(page, () => (window.__zarivoTestHost.cursor = [0, 0]));
    await page.clock.runFor(16 * 150);
    assert.equal(changed(still, await frame(page, 'depth-still'), 0, 360), 0);
    assert.equal((await layer(page)).uniformSensitivity, 0);
    await close();
  });

  test('the mesh covers the view: fitted to the height, or to the width when the window is wider', async () => {
    const { page, close } = await openDepth(layerFixtures());
    const hv = 2 * Math.tan(Math.PI / 8) * 4;
    assert.ok(Math.abs((await layer(page)).scale[0] - hv * 1.05) < 1e-9);
    await page.setViewportSize({ width: 1000, height: 360 });
    const expected = ((hv * (1000 / 360)) / (16 / 9)) * 1.05;
    // The browser delivers the resize event on its own rendering step.
    await waitUntil(page, 'the resize to reach the mesh', (old) => Math.abs(window.__zarivoTestHost.depthLayer().scale[0] - old) > 1e-9, hv * 1.05);
    const { scale } = await layer(page);
    assert.ok(Math.abs(scale[0] - expected) < 1e-6, `${scale[0]} vs ${expected}`);
    assert.equal(scale[2], 1);
    await close();
  });
});
