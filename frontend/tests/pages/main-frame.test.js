import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { MORE_DESIGNERS, baseConfig, calls, defaultFixtures, host, openBrowser, openMain, settle, shoot, text, waitUntil } from './harness.js';

let env;
before(async () => (env = await openBrowser()));
after(() => env.close());

const statusOf = (page) =>
  page.evaluate(() => {
    const s = document.getElementById('status-msg');
    return { text: s.textContent, color: getComputedStyle(s).color, opacity: s.style.opacity };
  });
const RED = 'rgb(239, 68, 68)';
const GREEN = 'rgb(22, 163, 74)';

async function changeField(page, selector, value) {
  await page.fill(selector, value);
  await page.dispatchEvent(selector, 'change');
  await settle(page);
}

describe('start of the page', () => {
  test('fills every control from the stored configuration', async () => {
    const { page, errors, close } = await openMain(env);
    assert.equal(await page.title(), 'zarivo');
    assert.equal(await page.inputValue('#update-interval'), '5');
    assert.equal(await page.inputValue('#switch-interval'), '3');
    assert.equal(await page.inputValue('#theme-mode'), 'light');
    assert.equal(await text(page, '#news-position-display'), '指定屏幕  X: 50%, Y: 25%');
    assert.equal(await page.isVisible('#autostart-hint'), true);
    assert.equal(await text(page, '#current-version'), 'v0.3.7');
    assert.equal(await page.isVisible('#discover-section'), true);
    // The catalogue channel c-news shows as a chip, only the own source as a row.
    assert.deepEqual(await page.locator('#sources-list .source-name').allTextContents(), ['我的订阅']);
    assert.deepEqual(await page.locator('#discover-list .chip').allTextContents(), ['✓ 水彩', '像素风', ...MORE_DESIGNERS]);
    assert.deepEqual(errors, []);
    await shoot(page, 'sources-light');
    await page.click('#tab-system');
    await shoot(page, 'system-light');
    await close();
  });

  test('unknown select values and a zero sensitivity', async () => {
    const fx = defaultFixtures({
      config: baseConfig({ controller_position: 'diagonal', switch_strategy: '', depth_sensitivity: 0, news_widget_position: null }),
    });
    const { page, close } = await openMain(env, fx);
    assert.equal(await page.inputValue('#switch-strategy'), 'least_shown');
    assert.equal(await page.inputValue('#controller-position'), '');
    assert.equal(await page.inputValue('#depth-sensitivity-input'), '0');
    assert.equal(await text(page, '#news-position-display'), '默认位置');
    await page.selectOption('#theme-mode', 'dark');
    await settle(page);
    const [saved] = await calls(page, 'save_config');
    assert.equal(saved.newConfig.controller_position, 'right');
    assert.equal(saved.newConfig.depth_sensitivity, 0);
    await close();
  });
});

describe('saving', () => {
  test('interval fields clamp with a red flash and save the whole configuration', async () => {
    const { page, close } = await openMain(env);
    // The news widget moved while the page was open: the save takes the stored place.
    await host(page, () => (window.__zarivoTestHost.config.news_widget_position = [0.1, 0.2]));
    const cases = [
      ['#update-interval', '0', '1', true, 1],
      ['#update-interval', '61', '60', true, 60],
      ['#switch-interval', '', '3', true, 3],
      ['#update-interval', '2.5', '2.5', false, 2],
    ];
    for (const [field, typed, shown, flash, saved] of cases) {
      await changeField(page, field, typed);
      assert.equal(await page.inputValue(field), shown, `${field} ${typed}`);
      assert.equal(await page.locator(field).evaluate((n) => n.classList.contains('input-error')), flash);
      await page.clock.runFor(1000);
      assert.equal(await page.locator(field).evaluate((n) => n.classList.contains('input-error')), false);
      const last = (await calls(page, 'save_config')).at(-1).newConfig;
      const key = field === '#update-interval' ? 'update_interval_minutes' : 'wallpaper_switch_interval_minutes';
      assert.equal(last[key], saved);
    }
    const last = (await calls(page, 'save_config')).at(-1).newConfig;
    assert.equal(Object.keys(last).length, 16);
    assert.deepEqual(last.news_widget_position, [0.1, 0.2]);
    assert.equal(last.news_widget_monitor, 'DISPLAY1');
    assert.deepEqual(last.sources.map((s) => s.uuid), ['own-1', 'c-news']);
    assert.deepEqual(await statusOf(page), { text: '配置已保存', color: GREEN, opacity: '1' });
    await page.clock.runFor(3000);
    assert.equal((await statusOf(page)).opacity, '0');
    await close();
  });

  test('a chosen strategy is saved at once and survives the next reload', async () => {
    const { page, close } = await openMain(env);
    await page.selectOption('#switch-strategy', 'random');
    await settle(page);
    assert.equal((await calls(page, 'save_config')).at(-1)?.newConfig.switch_strategy, 'random');
    await host(page, () => window.__zarivoTestHost.emit('data-updated', 'refresh'));
    await settle(page);
    assert.equal(await page.inputValue('#switch-strategy'), 'random');
    await close();
  });

  test('a failed save reports the native text in red for 10 s', async () => {
    const fx = defaultFixtures({ failures: { save_config: '写入临时配置失败: disk full' } });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-system');
    await page.click('#auto-clean-cache + .slider');
    await settle(page);
    assert.deepEqual(await statusOf(page), { text: '保存配置失败: 写入临时配置失败: disk full', color: RED, opacity: '1' });
    await page.clock.runFor(9000);
    assert.equal((await statusOf(page)).opacity, '1');
    await page.clock.runFor(1000);
    assert.equal((await statusOf(page)).opacity, '0');
    await close();
  });

  test('reset of the news position sends the stored configuration back without the place', async () => {
    const { page, close } = await openMain(env);
    await host(page, () => (window.__zarivoTestHost.config.vip_token = 'stored'));
    await page.click('#tab-system');
    await page.click('#reset-news-position-btn');
    await settle(page);
    const [sent] = await calls(page, 'save_config');
    assert.equal(sent.newConfig.news_widget_position, null);
    assert.equal(sent.newConfig.news_widget_monitor, null);
    assert.equal(sent.newConfig.vip_token, 'stored');
    assert.equal(Object.keys(sent.newConfig).length, 13);
    assert.equal(await text(page, '#news-position-display'), '默认位置');
    assert.equal((await statusOf(page)).text, '新闻窗口位置已重置');
    await close();
  });
});

describe('refresh and the busy flag', () => {
  test('data-updated during an own refresh is ignored, afterwards it reloads', async () => {
    const fx = defaultFixtures({ hold: ['refresh_items'] });
    const { page, close } = await openMain(env, fx);
    const loads = () => host(page, () => window.__zarivoTestHost.count('get_config'));
    const before = await loads();
    await page.click('#refresh-btn');
    await page.click('#refresh-btn', { force: true });
    await settle(page);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('refresh_items')), 1, 'one refresh for two clicks');
    assert.match(await text(page, '#refresh-btn'), /处理中/);
    assert.equal((await statusOf(page)).text, '正在刷新数据...');
    await host(page, () => window.__zarivoTestHost.emit('data-updated', 'images-downloaded'));
    await settle(page);
    assert.equal(await loads(), before, 'no reload while busy');
    await host(page, () => window.__zarivoTestHost.release('refresh_items', []));
    await settle(page);
    assert.equal((await statusOf(page)).text, '数据刷新成功');
    assert.equal(await text(page, '#refresh-btn'), '刷新数据');
    assert.deepEqual((await calls(page, 'refresh_items'))[0], { forceRebuild: false });
    await host(page, () => window.__zarivoTestHost.emit('data-updated', 'refresh'));
    await settle(page);
    assert.equal(await loads(), before + 1);
    await close();
  });

  test('a refresh slower than 30 s fails with the time-out text', async () => {
    const fx = defaultFixtures({ hold: ['refresh_items'] });
    const { page, close } = await openMain(env, fx);
    await page.click('#refresh-btn');
    await page.clock.runFor(29999);
    assert.equal((await statusOf(page)).text, '正在刷新数据...');
    await page.clock.runFor(1);
    await settle(page);
    assert.deepEqual(await statusOf(page), { text: '刷新失败: Error: 操作超时，请检查网络连接', color: RED, opacity: '1' });
    await close();
  });

  test('offline and back', async () => {
    const { page, context, close } = await openMain(env);
    await context.setOffline(true);
    await settle(page);
    assert.deepEqual(await statusOf(page), { text: '服务器连接失败 - 使用本地缓存', color: RED, opacity: '1' });
    await context.setOffline(false);
    await settle(page);
    assert.equal((await statusOf(page)).text, '数据刷新成功');
    assert.deepEqual(await calls(page, 'refresh_items'), [{ forceRebuild: false }]);
    await close();
  });

  test('source-fetch-status shows as an error; clean cache reports the count', async () => {
    const fx = defaultFixtures({ replies: { ...defaultFixtures().replies, clean_cache: 12 } });
    const { page, close } = await openMain(env, fx);
    await host(page, () => window.__zarivoTestHost.emit('source-fetch-status', '[后台] 1/2 个订阅源更新成功'));
    assert.deepEqual(await statusOf(page), { text: '[后台] 1/2 个订阅源更新成功', color: RED, opacity: '1' });
    await page.click('#tab-system');
    await page.click('#clean-cache-btn');
    await settle(page);
    assert.equal((await statusOf(page)).text, '已清理 12 个缓存文件');
    await close();
  });
});

describe('look', () => {
  test('the ripple of a .btn button and the glow that follows the pointer', async () => {
    const fx = defaultFixtures({ hold: ['refresh_items'] });
    const { page, close } = await openMain(env, fx);
    const box = await page.locator('#refresh-btn').boundingBox();
    await page.mouse.click(box.x + 10, box.y + 10);
    const [width, left, top] = await page
      .locator('#refresh-btn .btn-ripple')
      .evaluate((n) => [n.style.width, n.style.left, n.style.top].map(parseFloat));
    const size = Math.max(box.width, box.height);
    assert.equal(width, size);
    // Centred on the click point (the pointer's coordinates are whole pixels).
    assert.ok(Math.abs(left + size / 2 - 10) <= 1 && Math.abs(top + size / 2 - 10) <= 1, `${left}, ${top}`);
    await page.clock.runFor(600);
    assert.equal(await page.locator('.btn-ripple').count(), 0);
    await page.click('#tab-vip');
    await page.click('#vip-login-btn');
    assert.equal(await page.locator('.btn-ripple').count(), 0, 'only .btn buttons ripple');

    await page.mouse.move(400, 300);
    await page.clock.runFor(20);
    assert.equal(await page.locator('#glow').evaluate((n) => n.style.transform), 'translate(100px, 0px)');
    await close();
  });
});

describe('system panel', () => {
  test('launch at login switch, and its failure flips it back', async () => {
    const fx = defaultFixtures({ failures: {} });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-system');
    await page.click('#autostart-enabled + .slider');
    await settle(page);
    assert.equal((await statusOf(page)).text, '已启用开机自动启动');
    assert.equal(await page.isVisible('#autostart-hint'), false);
    assert.equal(await host(page, () => window.__zarivoTestHost.autostart), true);
    await host(page, () => (window.__zarivoTestHost.failures['autostart.disable'] = 'access denied'));
    await page.click('#autostart-enabled + .slider');
    await settle(page);
    assert.equal(await page.isChecked('#autostart-enabled'), true);
    assert.equal((await statusOf(page)).text, '设置开机启动失败: access denied');
    assert.equal(await host(page, () => window.__zarivoTestHost.count('save_config')), 0);
    await close();
  });

  test('the system theme follows the colour scheme only while "跟随系统" is chosen', async () => {
    const fx = defaultFixtures({ config: baseConfig({ theme_mode: 'system' }) });
    const { page, close } = await openMain(env, fx, { colorScheme: 'dark' });
    // Colour-scheme changes reach the page with one of its next rendering steps, which under
    // software rendering can be seconds later. Media query lists hear a change in the order they
    // were made, so a list the test makes now hears it after the page's own listener has run.
    await page.evaluate(() => {
      window.__schemeChanges = 0;
      window.__schemeQuery = matchMedia('(prefers-color-scheme: dark)');
      window.__schemeQuery.addEventListener('change', () => (window.__schemeChanges += 1));
    });
    const scheme = async (colorScheme) => {
      const heard = await page.evaluate(() => window.__schemeChanges);
      await page.emulateMedia({ colorScheme });
      await waitUntil(page, `the change to the ${colorScheme} scheme`, (n) => window.__schemeChanges > n, heard);
    };
    const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
    assert.equal(await dark(), true);
    await scheme('light');
    assert.equal(await dark(), false);
    await scheme('dark');
    assert.equal(await dark(), true);
    await page.click('#tab-system');
    await shoot(page, 'system-dark');
    await page.click('#tab-sources');
    await shoot(page, 'sources-dark');
    await page.selectOption('#theme-mode', 'light');
    await settle(page);
    assert.equal(await dark(), false);
    await scheme('light');
    await scheme('dark');
    assert.equal(await dark(), false);
    await close();
  });
});
