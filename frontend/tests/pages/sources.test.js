import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { CATALOGUE, MORE_DESIGNERS, baseConfig, calls, defaultFixtures, host, openBrowser, openMain, settle, shoot, text } from './harness.js';
import { NEWS_TITLES } from './texts.js';

let env;
before(async () => (env = await openBrowser()));
after(() => env.close());

const status = (page) => text(page, '#status-msg');
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

describe('independent sources', () => {
  test('preview shows three cards, texts as text, pictures straight from their address', async () => {
    const items = [
      { news_title: HOSTILE, image_url: '' },
      { news_title: NEWS_TITLES[1], image_url: 'http://127.0.0.1:9/missing.png' },
      { news_title: NEWS_TITLES[2], image_url: '' },
      { news_title: NEWS_TITLES[3], image_url: '' },
    ];
    const fx = defaultFixtures({ replies: { ...defaultFixtures().replies, preview_source: items } });
    const { page, close } = await openMain(env, fx);
    await page.click('.preview-src-btn');
    await settle(page);
    await page.waitForSelector('.preview-pic .pic-note:text("图片加载失败")');
    assert.deepEqual(await page.locator('.preview-title').allTextContents(), [HOSTILE, NEWS_TITLES[1], NEWS_TITLES[2]]);
    assert.equal(await page.locator('.preview-title').first().getAttribute('title'), HOSTILE);
    assert.deepEqual(await page.locator('.preview-pic .pic-note').allTextContents(), ['无图片', '图片加载失败', '无图片']);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await calls(page, 'preview_source'), [{ url: 'https://feeds.example/mine.json' }]);
    await shoot(page, 'sources-preview-light');
    await close();
  });

  test('preview of an empty URL, of an empty list and a failed one', async () => {
    const fx = defaultFixtures({ replies: { ...defaultFixtures().replies, preview_source: [] } });
    const { page, close } = await openMain(env, fx);
    await page.fill('.source-url', '   ');
    await page.click('.preview-src-btn');
    await settle(page);
    assert.equal(await status(page), '源URL不能为空，请先填写URL');
    assert.equal(await page.isVisible('.source-preview'), false);
    await page.fill('.source-url', 'https://feeds.example/mine.json');
    await page.click('.preview-src-btn');
    await settle(page);
    assert.equal(await text(page, '.source-preview'), '该源没有返回任何数据');
    await host(page, () => (window.__zarivoTestHost.failures.preview_source = 'VIP 频道认证失败，请检查 Token 是否有效'));
    await page.click('.preview-src-btn');
    await settle(page);
    assert.equal(await text(page, '.source-preview'), '获取预览失败: VIP 频道认证失败，请检查 Token 是否有效');
    await close();
  });

  test('committing a URL looks the name up, the switch and delete save and force a refresh', async () => {
    const info = { uuid: 'new-uuid', name: 'n', title: HOSTILE };
    const fx = defaultFixtures({ replies: { ...defaultFixtures().replies, get_channel_info: info } });
    const { page, close } = await openMain(env, fx);
    await page.fill('.source-url', ' https://feeds.example/other.json ');
    await page.press('.source-url', 'Enter');
    await settle(page);
    assert.equal(await text(page, '.source-name'), HOSTILE);
    let saved = (await calls(page, 'save_config')).at(-1).newConfig.sources[0];
    assert.deepEqual(saved, { uuid: 'new-uuid', url: 'https://feeds.example/other.json', name: HOSTILE, is_enabled: true });
    assert.equal(await status(page), '配置已保存');

    await page.click('.source-enabled + .slider');
    await settle(page);
    saved = (await calls(page, 'save_config')).at(-1).newConfig.sources[0];
    assert.equal(saved.is_enabled, false);
    assert.deepEqual((await calls(page, 'refresh_items')).at(-1), { forceRebuild: true });

    await page.hover('.source-card');
    await page.click('.delete-src-btn');
    await settle(page);
    assert.equal(await text(page, '#sources-list'), '暂无独立订阅源');
    assert.deepEqual((await calls(page, 'save_config')).at(-1).newConfig.sources.map((s) => s.uuid), ['c-news']);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('refresh_items')), 2);
    await close();
  });
});

describe('add-source dialog', () => {
  test('looks the name up 500 ms after the last edit and adds the source', async () => {
    const fx = defaultFixtures({
      replies: {
        ...defaultFixtures().replies,
        get_channel_info: { byArg: 'url', map: { 'https://a.example/feed.json': { uuid: 'a-1', name: 'A', title: '' } } },
      },
    });
    const { page, close } = await openMain(env, fx);
    await page.click('#add-source-btn');
    await page.clock.runFor(100);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'modal-source-url');
    await page.type('#modal-source-url', 'https://a.example/feed.json');
    await page.press('#modal-source-url', 'Enter');
    await page.clock.runFor(499);
    assert.equal(await page.isDisabled('#modal-confirm-btn'), true);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('get_channel_info')), 0);
    await page.clock.runFor(1);
    await settle(page);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('get_channel_info')), 1, 'one look-up for the whole typing');
    assert.equal(await text(page, '#modal-source-name'), 'A');
    assert.equal(await page.isVisible('#modal-source-info'), true);
    await shoot(page, 'add-source-dialog-light');
    await page.press('#modal-source-url', 'Enter');
    await settle(page);
    assert.equal(await page.isVisible('#add-source-modal'), false);
    const sent = (await calls(page, 'save_config')).at(-1).newConfig.sources.at(-1);
    assert.deepEqual(sent, { uuid: 'a-1', url: 'https://a.example/feed.json', name: 'A', is_enabled: true });
    assert.deepEqual((await calls(page, 'refresh_items')).at(-1), { forceRebuild: true });
    assert.deepEqual(await page.locator('#sources-list .source-name').allTextContents(), ['我的订阅', 'A']);
    await close();
  });

  test('a failed look-up still adds, with a random id; Escape closes', async () => {
    const fx = defaultFixtures({ failures: { get_channel_info: 'boom' }, hold: ['refresh_items'] });
    const { page, close } = await openMain(env, fx);
    await page.click('#add-source-btn');
    await page.fill('#modal-source-url', 'https://b.example/feed');
    await page.clock.runFor(500);
    await settle(page);
    assert.equal(await text(page, '#modal-source-status'), '⚠ 解析失败，可直接添加');
    await page.click('#modal-confirm-btn');
    await settle(page);
    const sent = (await calls(page, 'save_config')).at(-1).newConfig.sources.at(-1);
    assert.equal(sent.name, '未知订阅源');
    assert.match(sent.uuid, /^[0-9a-z]{1,7}$/);
    assert.equal(await text(page, '#status-msg'), '订阅源已添加');
    await host(page, () => window.__zarivoTestHost.release('refresh_items', []));
    await settle(page);
    assert.equal(await text(page, '#status-msg'), '数据刷新成功');
    await page.click('#add-source-btn');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#add-source-modal'), false);
    await close();
  });
  test('one confirmation adds one source: Enter twice, or Enter and a click, before the page redraws', async () => {
    const map = {};
    const fx = defaultFixtures({ replies: { ...defaultFixtures().replies, get_channel_info: { byArg: 'url', map } } });
    const urls = { Enter: 'https://a.example/daily.json', click: 'https://b.example/weekly.json' };
    map[urls.Enter] = { uuid: 'a-1', name: 'A', title: NEWS_TITLES[4] };
    map[urls.click] = { uuid: 'b-1', name: 'B', title: NEWS_TITLES[5] };
    const { page, close } = await openMain(env, fx);
    for (const [second, url] of Object.entries(urls)) {
      await page.click('#add-source-btn');
      await page.fill('#modal-source-url', url);
      await page.clock.runFor(500);
      await settle(page);
      assert.equal(await page.isEnabled('#modal-confirm-btn'), true);
      // Both reach the page in one turn, as a quick double press does on a busy machine.
      await page.evaluate((how) => {
        const enter = () => document.getElementById('modal-source-url').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        enter();
        if (how === 'Enter') enter();
        else document.getElementById('modal-confirm-btn').click();
      }, second);
      await settle(page);
      const stored = await host(page, (u) => window.__zarivoTestHost.config.sources.filter((s) => s.url === u), url);
      assert.equal(stored.length, 1, `Enter then ${second}`);
      assert.equal(await page.isVisible('#add-source-modal'), false);
    }
    assert.deepEqual(await page.locator('#sources-list .source-name').allTextContents(), ['我的订阅', NEWS_TITLES[4], NEWS_TITLES[5]]);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('refresh_items')), 2);
    await close();
  });
});

describe('catalogue', () => {
  test('no sources: the first ordinary 16:9 channel is subscribed automatically', async () => {
    const fx = defaultFixtures({ config: baseConfig({ sources: [] }), hold: ['refresh_items'] });
    const { page, close } = await openMain(env, fx);
    const [first] = await calls(page, 'save_config');
    assert.deepEqual(first.newConfig.sources, [{ uuid: 'c-news', name: '环球时报 - 水彩', url: '/channel/c-news', is_enabled: true }]);
    assert.equal(await text(page, '#status-msg'), '已自动订阅默认频道');
    assert.deepEqual(await page.locator('#discover-list .chip').allTextContents(), ['✓ 水彩', '像素风', ...MORE_DESIGNERS]);
    assert.equal(await text(page, '#sources-list'), '暂无独立订阅源');
    await close();
  });

  test('sources all switched off are still sources: nothing is subscribed', async () => {
    const fx = defaultFixtures({
      config: baseConfig({ sources: [{ uuid: 'x', url: '/channel/x', name: 'X', is_enabled: false }] }),
    });
    const { page, close } = await openMain(env, fx);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('save_config')), 0);
    await close();
  });

  test('a chip subscribes and unsubscribes, one change at a time', async () => {
    const fx = defaultFixtures({ hold: ['refresh_items'] });
    const { page, close } = await openMain(env, fx);
    await page.click('.chip:text("像素风")');
    await settle(page);
    await page.click('.chip:text("水彩")', { force: true });
    await settle(page);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('save_config')), 1, 'second click ignored');
    const sent = (await calls(page, 'save_config'))[0].newConfig.sources.at(-1);
    assert.deepEqual(sent, { uuid: 'c-pixel', name: '像素新闻', url: '/channel/c-pixel', is_enabled: true });
    await host(page, () => window.__zarivoTestHost.release('refresh_items', []));
    await settle(page);
    assert.deepEqual(await page.locator('#discover-list .chip').allTextContents(), ['✓ 水彩', '✓ 像素风', ...MORE_DESIGNERS]);
    await host(page, () => window.__zarivoTestHost.held.clear());
    await page.click('.chip:text("✓ 水彩")');
    await settle(page);
    assert.deepEqual((await calls(page, 'save_config')).at(-1).newConfig.sources.map((s) => s.uuid), ['own-1', 'c-pixel']);
    assert.deepEqual(await page.locator('#discover-list .chip').allTextContents(), ['水彩', '✓ 像素风', ...MORE_DESIGNERS]);
    await close();
  });

  test('a data-updated event redraws no chip while the catalogue and the subscriptions stay the same', async () => {
    const catalogue = JSON.parse(JSON.stringify(CATALOGUE));
    catalogue[0].sources[0].favicon = 'http://127.0.0.1:9/icon.png';
    const fx = defaultFixtures({ replies: { ...defaultFixtures().replies, fetch_discover_channels: catalogue } });
    const { page, close } = await openMain(env, fx);
    const block = () =>
      page.evaluate(() => ({
        nodes: [...document.querySelectorAll('#discover-list .chip, #discover-list .favicon')].map((n) => n.__first === true),
        tips: document.querySelectorAll('.discover-tooltip').length,
        previews: document.querySelectorAll('.discover-tooltip .tip-thumb').length,
      }));
    await page.evaluate(() => document.querySelectorAll('#discover-list .chip, #discover-list .favicon').forEach((n) => (n.__first = true)));
    const first = await block();
    assert.equal(first.nodes.length, 2 + MORE_DESIGNERS.length + 1, 'every chip and the icon');
    const reads = await host(page, () => window.__zarivoTestHost.count('get_config'));
    for (let i = 0; i < 3; i++) {
      await host(page, () => window.__zarivoTestHost.emit('data-updated', 'refresh'));
      await settle(page);
    }
    assert.equal(await host(page, () => window.__zarivoTestHost.count('get_config')), reads + 3, 'the configuration is read at each event');
    assert.deepEqual(await block(), first, 'the same nodes, tooltips and previews');

    // Another channel subscribed meanwhile: the chips are drawn anew and the replaced tooltips go.
    await host(page, () =>
      window.__zarivoTestHost.config.sources.push({ uuid: 'c-pixel', url: '/channel/c-pixel', name: '像素新闻', is_enabled: true }),
    );
    await host(page, () => window.__zarivoTestHost.emit('data-updated', 'refresh'));
    await settle(page);
    assert.deepEqual(await page.locator('#discover-list .chip').allTextContents(), ['✓ 水彩', '✓ 像素风', ...MORE_DESIGNERS]);
    const redrawn = await block();
    assert.ok(redrawn.nodes.every((kept) => !kept), 'every chip and icon is new');
    assert.equal(redrawn.tips, first.tips);
    assert.equal(redrawn.previews, first.previews);
    await close();
  });

  test('hover tooltips show the description lines and the previews', async () => {
    const { page, close } = await openMain(env);
    await page.hover('.source-head');
    const desc = page.locator('.discover-tooltip.desc-tooltip.shown');
    assert.equal(await desc.evaluate((n) => n.innerHTML), '每日要闻<br>精选十条');
    await page.hover('.chip:text("像素风")');
    const tip = page.locator('.chip-tooltip.shown');
    assert.deepEqual(await tip.locator('.tip-title').allTextContents(), NEWS_TITLES.slice(0, 2));
    await shoot(page, 'sources-chip-tooltip-light');
    await close();
  });

  test('the preview of a chip shares its width evenly between three titles that end inside their cells', async () => {
    const { page, close } = await openMain(env);
    // The last chip, nearest the window's right edge.
    const chip = page.locator('#discover-list .chip').last();
    await chip.hover();
    const tip = page.locator('.chip-tooltip.shown');
    const first = MORE_DESIGNERS.length - 1;
    assert.deepEqual(await tip.locator('.tip-title').allTextContents(), [0, 1, 2].map((i) => NEWS_TITLES[(first + i) % NEWS_TITLES.length]));
    const { view, box, cells, titles } = await tip.evaluate((n) => {
      const rect = (e) => e.getBoundingClientRect().toJSON();
      return {
        view: { width: innerWidth, height: innerHeight },
        box: rect(n),
        cells: [...n.querySelectorAll('.tip-cell')].map(rect),
        titles: [...n.querySelectorAll('.tip-title')].map((t) => ({ ...rect(t), cut: t.scrollWidth > t.clientWidth })),
      };
    });
    assert.equal(box.width, 320);
    assert.ok(box.left >= 8 && box.right <= view.width - 8 && box.bottom <= view.height - 8, `tooltip ${JSON.stringify(box)} in ${JSON.stringify(view)}`);
    for (const cell of cells) assert.ok(Math.abs(cell.width - cells[0].width) < 0.5, `cell widths ${cells.map((c) => c.width)}`);
    for (const [i, t] of titles.entries()) {
      assert.ok(t.left >= cells[i].left - 0.5 && t.right <= cells[i].right + 0.5, `title ${i} inside its cell`);
      assert.ok(t.right <= box.right, `title ${i} inside the tooltip`);
      assert.equal(t.cut, true, `title ${i} ends in an ellipsis`);
    }
    await shoot(page, 'sources-chip-preview-long-titles-light');
    await close();
  });

  test('a failed catalogue fetch offers a retry', async () => {
    const fx = defaultFixtures({ failures: { fetch_discover_channels: 'thumb feed 返回非 200: 502' } });
    const { page, close } = await openMain(env, fx);
    assert.equal(await text(page, '#discover-list .empty-text'), '加载频道列表失败');
    assert.deepEqual(await page.locator('#sources-list .source-name').allTextContents(), ['我的订阅', '新闻频道']);
    await host(page, () => delete window.__zarivoTestHost.failures.fetch_discover_channels);
    await page.click('#retry-discover-btn');
    await settle(page);
    assert.deepEqual(await page.locator('#discover-list .chip').allTextContents(), ['✓ 水彩', '像素风', ...MORE_DESIGNERS]);
    assert.deepEqual(await page.locator('#sources-list .source-name').allTextContents(), ['我的订阅']);
    await close();
  });

  test('a catalogue of only VIP or other ratios hides the block', async () => {
    const only = structuredClone(CATALOGUE);
    only[0].sources[0].designers = [only[0].sources[0].designers[1]];
    only[0].sources[0].designers[0].channels = only[0].sources[0].designers[0].channels.filter((c) => c.is_vip);
    const fx = defaultFixtures({ config: baseConfig({ sources: [] }) });
    fx.replies.fetch_discover_channels = only;
    const { page, close } = await openMain(env, fx);
    assert.equal(await page.isVisible('#discover-section'), false);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('save_config')), 0);
    await close();
  });
});

// Sources that are no catalogue channels, with long Chinese names, beside one catalogue channel.
const OWN_SOURCES = NEWS_TITLES.slice(0, 6).map((title, i) => ({
  uuid: `own-${i}`,
  url: `https://feeds.example/own-${i}.json`,
  name: title,
  is_enabled: i % 2 === 0,
}));

// Records every change of the page's nodes from now on, and remembers the rows drawn now.
function watchPage(page) {
  return page.evaluate(() => {
    window.__changes = [];
    const describe = (r) => `${r.type} ${r.target.id || r.target.className || r.target.nodeName} ${r.attributeName ?? ''}`.trim();
    new MutationObserver((records) => window.__changes.push(...records.map(describe))).observe(document, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
    window.__rows = [...document.querySelectorAll('#sources-list .source-card')];
  });
}

const sameRows = (page) =>
  page.evaluate(() => {
    const now = [...document.querySelectorAll('#sources-list .source-card')];
    return now.length === window.__rows.length && now.every((row, i) => row === window.__rows[i]);
  });

describe('a loaded configuration redraws only what changed', () => {
  const fixtures = () => defaultFixtures({ config: baseConfig({ sources: [...OWN_SOURCES, { uuid: 'c-news', url: '/channel/c-news', name: '新闻频道', is_enabled: true }] }) });

  test('many "data-updated" events with the same configuration change no node and keep every row', async () => {
    const { page, close } = await openMain(env, fixtures());
    await page.waitForSelector('.chip');
    assert.equal(await page.locator('#sources-list .source-card').count(), OWN_SOURCES.length);
    await watchPage(page);
    for (let i = 0; i < 30; i++) {
      await host(page, () => window.__zarivoTestHost.emit('data-updated', 'refresh'));
      await settle(page);
    }
    assert.equal(await host(page, () => window.__zarivoTestHost.count('get_config')) >= 31, true);
    assert.deepEqual(await page.evaluate(() => window.__changes), []);
    assert.equal(await sameRows(page), true);
    await close();
  });

  test('a changed source is written into its row, and the row edits the source loaded last', async () => {
    const { page, close } = await openMain(env, fixtures());
    await page.waitForSelector('.chip');
    await watchPage(page);
    await host(page, () => {
      const sources = window.__zarivoTestHost.config.sources;
      sources[1].name = '改名后的订阅源：每日要闻精选';
      sources[1].is_enabled = true;
      sources.splice(3, 1);
      window.__zarivoTestHost.emit('data-updated', 'config-changed');
    });
    await settle(page);
    const names = await page.locator('#sources-list .source-name').allTextContents();
    assert.deepEqual(names, [OWN_SOURCES[0].name, '改名后的订阅源：每日要闻精选', OWN_SOURCES[2].name, OWN_SOURCES[4].name, OWN_SOURCES[5].name]);
    assert.equal(await page.locator('#sources-list .source-enabled').nth(1).isChecked(), true);
    const kept = await page.evaluate(() => {
      const now = [...document.querySelectorAll('#sources-list .source-card')];
      return [0, 1, 2, 4, 5].map((was, i) => now[i] === window.__rows[was]);
    });
    assert.deepEqual(kept, [true, true, true, true, true]);

    // The switch of a kept row saves the source as loaded last, name included.
    await page.locator('#sources-list .source-enabled + .slider').nth(2).click();
    await settle(page);
    const saved = (await calls(page, 'save_config')).at(-1).newConfig.sources;
    assert.deepEqual(
      saved.map((s) => [s.uuid, s.name, s.is_enabled]),
      [
        ['own-0', OWN_SOURCES[0].name, true],
        ['own-1', '改名后的订阅源：每日要闻精选', true],
        ['own-2', OWN_SOURCES[2].name, false],
        ['own-4', OWN_SOURCES[4].name, true],
        ['own-5', OWN_SOURCES[5].name, false],
        ['c-news', '新闻频道', true],
      ],
    );
    await close();
  });
});
