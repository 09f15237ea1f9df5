import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, defaultFixtures, host, openBrowser, openMain, settle, shoot, text } from './harness.js';
import { NEWS_TITLES } from './texts.js';

let env;
before(async () => (env = await openBrowser()));
after(() => env.close());

const count = (page, cmd) => host(page, (c) => window.__zarivoTestHost.count(c), cmd);

describe('about tab', () => {
  test('loads nothing before the first opening; renders cleaned Markdown', async () => {
    const { page, errors, close } = await openMain(env);
    assert.equal(await count(page, 'get_about_manifest'), 0);
    await page.click('#tab-about');
    await settle(page);
    assert.deepEqual(await calls(page, 'get_about_content'), [{ filename: 'about.md' }]);
    assert.equal(await page.isVisible('#about-tabs'), false, 'one tab shows no bar');
    const content = page.locator('#about-content');
    assert.equal(await content.locator('h1').textContent(), '关于 zarivo');
    assert.equal(await content.locator('script').count(), 0);
    assert.equal(await content.locator('[onerror]').count(), 0);
    assert.equal(await content.locator('a[href^="javascript"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    for (const link of await content.locator('a[href]').all()) {
      assert.equal(await link.getAttribute('target'), '_blank');
      assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    }
    // Only the non-blank inline code gets a copy button.
    assert.equal(await content.locator('.copy-btn').count(), 1);
    assert.equal(await content.locator('pre .copy-btn').count(), 0);
    await page.click('#tab-sources');
    await page.click('#tab-about');
    await settle(page);
    assert.equal(await count(page, 'get_about_manifest'), 1, 'switching back does not reload');
    assert.deepEqual(errors, []);
    await shoot(page, 'about-light');
    await page.evaluate(() => document.documentElement.classList.add('dark'));
    await shoot(page, 'about-dark');
    await close();
  });

  test('the copy button writes the code to the clipboard and shows a check for 1.5 s', async () => {
    const { page, close } = await openMain(env);
    await page.click('#tab-about');
    await settle(page);
    await page.click('.copy-btn');
    await settle(page);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '123456');
    const copied = () => page.locator('.copy-btn').evaluate((n) => n.classList.contains('copied'));
    assert.equal(await copied(), true);
    await page.clock.runFor(1500);
    assert.equal(await copied(), false);
    await close();
  });

  test('links open through the opener: new-window and Ctrl/Shift clicks, not Alt or Meta', async () => {
    const { page, close } = await openMain(env);
    await page.click('#tab-about');
    await settle(page);
    // What the hook leaves alone is kept from the browser too: this page never navigates away.
    await page.evaluate(() =>
      document.addEventListener('click', (event) => { if (event.altKey || event.metaKey) event.preventDefault(); }),
    );
    await page.click('#about-content a[href="https://zarivo.app"]', { modifiers: ['Alt'] });
    await page.click('#about-content a[href^="mailto:"]', { modifiers: ['Meta', 'Shift'] });
    await page.click('#about-content a[href="https://zarivo.app"]');
    await page.click('#about-content a[href^="mailto:"]', { modifiers: ['Shift'] });
    await settle(page);
    assert.deepEqual(
      (await calls(page, 'opener.open_url')).map((a) => a.url),
      ['https://zarivo.app/', 'mailto:hi@zarivo.app'],
    );
    assert.equal(new URL(page.url()).pathname, '/index.html', 'the page itself never navigates');
    await close();
  });

  test('sub-tabs, failures, and updates only for the file shown', async () => {
    const fx = defaultFixtures();
    fx.replies.get_about_manifest = [
      { title: '关于', file: 'about.md' },
      { title: '开户', file: 'account.md' },
    ];
    fx.replies.get_about_content.map['account.md'] = '开户说明';
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-about');
    await settle(page);
    assert.deepEqual(await page.locator('#about-tabs .about-tab').allTextContents(), ['关于', '开户']);
    await page.click('.about-tab:text("开户")');
    await settle(page);
    assert.equal(await text(page, '#about-content'), '开户说明\n');
    assert.equal(await page.locator('.about-tab.active').textContent(), '开户');
    await shoot(page, 'about-subtabs-light');
    const before = await count(page, 'get_about_content');
    await host(page, () => window.__zarivoTestHost.emit('about-content-updated', 'about.md'));
    await settle(page);
    assert.equal(await count(page, 'get_about_content'), before);
    await host(page, () => (window.__zarivoTestHost.failures.get_about_content = 'disk error'));
    await page.click('.about-tab:text("关于")');
    await settle(page);
    assert.equal(await text(page, '#about-content'), '加载内容失败: disk error');
    await close();
  });

  test('a native side that announces on every call cannot make the tab reload without end', async () => {
    const fx = defaultFixtures({
      echo: { get_about_manifest: 'about-manifest-updated', get_about_content: 'about-content-updated' },
    });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-about');
    await settle(page);
    // The fresh copy arrives with the first announcement of each kind.
    await host(page, () => (window.__zarivoTestHost.replies.get_about_content.map['about.md'] = '# 新版说明'));
    await page.clock.runFor(5000);
    assert.ok((await count(page, 'get_about_manifest')) <= 2, 'manifest asked at most twice');
    assert.ok((await count(page, 'get_about_content')) <= 3, 'content asked at most three times');
    assert.equal(await text(page, '#about-content h1'), '新版说明');
    // A new load by the user is answered once more, and again bounded.
    const before = await count(page, 'get_about_content');
    await page.click('#tab-sources');
    await page.evaluate(() => document.querySelector('#about-tabs button')?.click());
    await page.clock.runFor(5000);
    assert.ok((await count(page, 'get_about_content')) - before <= 2);
    await close();
  });

  test('a fresh manifest with a new first page: its own fresh copy shows, also after the old page\'s', async () => {
    const { page, close } = await openMain(env);
    const announce = (event, payload) => host(page, ([e, p]) => window.__zarivoTestHost.emit(e, p), [event, payload]);
    await page.click('#tab-about');
    await settle(page);
    // The old first page's fresh copy arrives first.
    await host(page, () => (window.__zarivoTestHost.replies.get_about_content.map['about.md'] = '# 关于 zarivo（新版）'));
    await announce('about-content-updated', 'about.md');
    await settle(page);
    assert.equal(await text(page, '#about-content h1'), '关于 zarivo（新版）');
    // Then the fresh manifest puts a new page in front, of which the native side has no copy yet.
    const manifest = [
      { title: '新功能', file: 'whats-new.md' },
      { title: '关于', file: 'about.md' },
    ];
    await host(page, (m) => {
      const h = window.__zarivoTestHost;
      h.replies.get_about_manifest = m;
      h.replies.get_about_content.map['whats-new.md'] = '';
    }, manifest);
    await announce('about-manifest-updated', manifest);
    await settle(page);
    assert.equal(await page.locator('.about-tab.active').textContent(), '新功能');
    assert.equal(await text(page, '#about-content'), '');
    // Its own fresh copy arrives.
    await host(page, (md) => (window.__zarivoTestHost.replies.get_about_content.map['whats-new.md'] = md), `# 新功能介绍\n\n${NEWS_TITLES[3]}`);
    await announce('about-content-updated', 'whats-new.md');
    await settle(page);
    assert.equal(await text(page, '#about-content'), `新功能介绍\n${NEWS_TITLES[3]}\n`);
    // Each file is answered once: a second announcement of either page loads nothing.
    const loads = await count(page, 'get_about_content');
    await announce('about-content-updated', 'whats-new.md');
    await announce('about-manifest-updated', manifest);
    await settle(page);
    assert.equal(await count(page, 'get_about_content'), loads);
    await close();
  });

  test('a failed manifest shows its error', async () => {
    const fx = defaultFixtures({ failures: { get_about_manifest: '数据目录不可用' } });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-about');
    await settle(page);
    assert.equal(await text(page, '#about-content'), '加载失败: 数据目录不可用');
    await close();
  });
});
