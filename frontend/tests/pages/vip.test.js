import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { baseConfig, calls, defaultFixtures, host, openBrowser, openMain, settle, shoot, text } from './harness.js';

let env;
before(async () => (env = await openBrowser()));
after(() => env.close());

const greyed = (page) => page.locator('#vip-features-wrapper').evaluate((n) => n.classList.contains('greyed'));

describe('VIP panel', () => {
  test('without a token: login form, greyed features, VIP chips refused', async () => {
    const { page, close } = await openMain(env);
    await page.click('#tab-vip');
    assert.equal(await page.isVisible('#vip-login-form'), true);
    assert.equal(await greyed(page), true);
    assert.deepEqual(await page.locator('#vip-channels-list .chip').allTextContents(), ['像素风 ★']);
    await page.click('#vip-channels-list .chip');
    assert.equal(await text(page, '#status-msg'), 'VIP 认证未通过，无法操作');
    assert.equal(await host(page, () => window.__zarivoTestHost.count('save_config')), 0);
    await shoot(page, 'vip-login-light');
    await close();
  });

  test('the fields filter what is typed; empty fields are refused; login succeeds', async () => {
    const fx = defaultFixtures({ hold: ['vip_login'] });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-vip');
    await page.click('#vip-login-btn');
    assert.equal(await text(page, '#vip-auth-status'), '请输入客户号和手机号');
    await page.fill('#vip-client-id', 'ab-12 c3');
    await page.fill('#vip-phone', '138-abc 0013');
    assert.equal(await page.inputValue('#vip-client-id'), 'ab12c3');
    assert.equal(await page.inputValue('#vip-phone'), '1380013');
    await page.click('#vip-login-btn');
    await settle(page);
    assert.equal(await text(page, '#vip-login-btn'), '登录中...');
    assert.equal(await text(page, '#vip-auth-status'), '⏳ 正在验证...');
    await host(page, () => window.__zarivoTestHost.release('vip_login'));
    await settle(page);
    assert.deepEqual(await calls(page, 'vip_login'), [{ clientId: 'ab12c3', phone: '1380013' }]);
    assert.equal(await text(page, '#vip-auth-status'), '✓ 登录成功');
    assert.equal(await page.isVisible('#vip-logged-in'), true);
    assert.equal(await greyed(page), false);
    assert.deepEqual((await calls(page, 'refresh_items')).at(-1), { forceRebuild: true });
    assert.equal(await host(page, () => window.__zarivoTestHost.count('fetch_discover_channels')), 2);
    await page.clock.runFor(3000);
    assert.equal(await page.isVisible('#vip-auth-status'), false);
    await close();
  });

  test('a refused login shows the native text', async () => {
    const fx = defaultFixtures({ failures: { vip_login: '客户号或手机号错误' } });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-vip');
    await page.fill('#vip-client-id', 'a1');
    await page.fill('#vip-phone', '1');
    await page.click('#vip-login-btn');
    await settle(page);
    assert.equal(await text(page, '#vip-auth-status'), '✗ 客户号或手机号错误');
    assert.equal(await text(page, '#vip-login-btn'), '登录');
    await close();
  });

  test('logged in: features, sensitivity clamp, logout removes the VIP sources', async () => {
    const fx = defaultFixtures({
      config: baseConfig({
        vip_token: 'stored',
        use_vip_route: true,
        depth_enabled: true,
        sources: [
          { uuid: 'own-1', url: 'https://feeds.example/mine.json', name: '我的订阅', is_enabled: true },
          { uuid: 'v-gold', url: '/vip/channel/v-gold', name: '金色', is_enabled: true },
          { uuid: 'own-vip', url: 'https://x.example/vip/feed.json', name: '私', is_enabled: true },
        ],
      }),
    });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-vip');
    assert.equal(await page.isVisible('#vip-logged-in'), true);
    assert.equal(await greyed(page), false);
    assert.deepEqual(await page.locator('#vip-channels-list .chip').allTextContents(), ['✓ 像素风 ★']);
    assert.equal(await page.isVisible('#depth-sensitivity-section'), true);
    await shoot(page, 'vip-logged-in-light');

    await page.fill('#depth-sensitivity-input', '0.2');
    await page.dispatchEvent('#depth-sensitivity-input', 'change');
    await settle(page);
    assert.equal(await page.inputValue('#depth-sensitivity-input'), '0.15');
    assert.equal(await page.inputValue('#depth-sensitivity-slider'), '0.15');
    assert.equal((await calls(page, 'save_config')).at(-1).newConfig.depth_sensitivity, 0.15);

    await page.click('#vip-logout-btn');
    await settle(page);
    const sent = (await calls(page, 'save_config')).at(-1).newConfig;
    assert.deepEqual(sent.sources.map((s) => s.uuid), ['own-1']);
    assert.equal(sent.use_vip_route, false);
    assert.equal(sent.depth_enabled, false);
    assert.equal(await page.isVisible('#depth-sensitivity-section'), false);
    assert.equal(await page.isVisible('#vip-login-form'), true);
    assert.equal(await text(page, '#vip-auth-status'), '已退出登录');
    assert.equal(await host(page, () => window.__zarivoTestHost.count('refresh_items')), 0);
    await close();
  });

  test('the VIP channels card keeps the cards\' spacing above the authentication card', async () => {
    const { page, close } = await openMain(env);
    await page.click('#tab-vip');
    const gaps = await page.evaluate(() => {
      const rect = (s) => document.querySelector(s).getBoundingClientRect();
      const channels = [...document.querySelectorAll('#vip-channels-list .group-card')].at(-1).getBoundingClientRect();
      const auth = rect('#vip-auth-card');
      const features = rect('#vip-features-wrapper .card-inner');
      return { channels: auth.top - channels.bottom, auth: features.top - auth.bottom };
    });
    assert.ok(gaps.auth >= 12, `cards stand ${gaps.auth} px apart`);
    assert.equal(gaps.channels, gaps.auth);
    await shoot(page, 'vip-channels-light');
    await close();
  });

  test('the generator dialog opens the maker page through the opener; Escape cancels', async () => {
    const fx = defaultFixtures({ config: baseConfig({ vip_token: 'stored' }) });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-vip');
    await page.click('#generator-link-btn');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#generator-modal'), false);
    await page.click('#generator-link-btn');
    await shoot(page, 'generator-dialog-light');
    await page.click('#generator-modal-confirm');
    await settle(page);
    const [opened] = await calls(page, 'opener.open_url');
    assert.match(opened.url, /^https?:\/\/[^/]+\/generator\/$/);
    await close();
  });

  test('a check that cannot reach the service leaves the stored view usable', async () => {
    const fx = defaultFixtures({
      config: baseConfig({ vip_token: 'stored', theme_mode: 'dark', depth_enabled: true }),
      failures: { validate_vip_auth: 'VIP 验证请求失败: offline' },
    });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-vip');
    assert.equal(await page.isVisible('#vip-logged-in'), true);
    assert.equal(await greyed(page), false);
    await shoot(page, 'vip-dark');
    await close();
  });
});
