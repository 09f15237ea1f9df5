import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { WIDGET_SCREENSHOTS, calls, host, markNodes, markedNodes, openBrowser, openPage, reloadFourWays, settle, shoot, text, transitionsDone } from './harness.js';
import { PATHS, iconPng, item, scenePng, widgetFixtures } from './widget-fixtures.js';
import { DESIGNERS, NEWS_TITLES, PICTURE_TITLE } from './texts.js';

let env;
before(async () => {
  env = await openBrowser({ screenshots: WIDGET_SCREENSHOTS, showScrollbars: true });
  env.server.assets.set(PATHS.favicon, iconPng(220, 60, 60));
});
after(() => env.close());

const openNews = (fixtures) => openPage(env, '/news.html', fixtures, { viewport: { width: 600, height: 400 } });
const count = (page, cmd) => host(page, (c) => window.__zarivoTestHost.count(c), cmd);
const emit = (page, event, payload) => host(page, ([e, p]) => window.__zarivoTestHost.emit(e, p), [event, payload]);
const buttons = (page) =>
  page.locator('#designer-buttons button').evaluateAll((nodes) => nodes.map((n) => `${n.textContent}:${n.className.replace('designer-btn is-', '')}`));
const logged = (console_, prefix) => console_.filter((m) => m.text.startsWith(prefix));

// One story painted by a dozen designers, a story of its own, and an item without a story.
const STORY = [
  item({ uuid: 'a', designer: DESIGNERS[0], local_favicon_path: PATHS.favicon }),
  item({ uuid: 'b', designer: '', image_title: '', news_title: NEWS_TITLES[1], news_url: 'https://news.example/other', publish_time: null }),
  item({ uuid: 'c', designer: DESIGNERS[1] }),
  item({ uuid: 'd', designer: DESIGNERS[2] }),
  item({ uuid: 'e', news_url: '', news_title: '', image_content: '', favicon: '' }),
  ...DESIGNERS.slice(3).map((designer, k) => item({ uuid: `f${k}`, designer })),
];
// The story's buttons in list order, the one at position `current` (0-based) the current item's.
const storyButtons = (current) => DESIGNERS.map((d, k) => `${d}:${k === current ? 'current' : 'live'}`);

describe('caption and panel', () => {
  test('shows the current item as text, with its story buttons, time, link and height report', async () => {
    const { page, errors, close } = await openNews(widgetFixtures({ items: STORY, currentIndex: 0 }));
    assert.equal(await page.title(), 'News Widget');
    assert.equal(await text(page, '#image-title'), PICTURE_TITLE);
    assert.equal(await text(page, '#news-title'), NEWS_TITLES[0]);
    // The cached icon goes through its asset URL: the whole path encoded as one component.
    const icon = await page.locator('#news-title img').getAttribute('src');
    assert.equal(decodeURIComponent(icon.split('/asset/')[1]), PATHS.favicon);
    assert.equal(await text(page, '#news-time'), '03-02 07:05');
    assert.deepEqual(await buttons(page), storyButtons(0));
    // Markup in the news text stays text, its line break stays a line break.
    assert.equal(await page.locator('#news-content b').count(), 0);
    assert.equal(await text(page, '#news-content'), '第一段新闻。\n第二段：<b>不是标记</b>\n>> 完整内容请点击查看 <<');
    assert.equal(await page.isVisible('#empty-state'), false);
    assert.equal(await text(page, '#image-content-text'), '水彩风格的会场，清晨阳光。');

    // Two animation frames after the render the caption's client height + 10 is reported.
    await page.clock.runFor(40);
    const barHeight = await page.locator('#news-title-bar').evaluate((n) => n.clientHeight);
    assert.deepEqual((await calls(page, 'set_news_title_height')).at(-1), { height: barHeight + 10 });

    // Collapsed panel: 34 px of padding and border, transparent, no pointer input.
    const panel = () =>
      page.locator('#news-content-area').evaluate((n) => {
        const s = getComputedStyle(n);
        return { height: n.getBoundingClientRect().height, opacity: s.opacity, events: s.pointerEvents };
      });
    assert.deepEqual(await panel(), { height: 34, opacity: '0', events: 'none' });
    const background = await page.evaluate(() => [getComputedStyle(document.documentElement).backgroundColor, getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).backgroundImage]);
    assert.deepEqual(background, ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)', 'none']);
    await shoot(page, 'news-caption', { dir: WIDGET_SCREENSHOTS, omitBackground: true });

    await page.hover('#news-title-bar');
    await transitionsDone(page);
    assert.equal((await panel()).opacity, '1');
    assert.equal((await panel()).events, 'auto');
    await shoot(page, 'news-panel', { dir: WIDGET_SCREENSHOTS, omitBackground: true });

    // Title and panel link open the story; a live button switches to its list position.
    await page.click('#news-title');
    await page.click('.news-link');
    assert.deepEqual(await calls(page, 'opener.open_url'), [{ url: 'https://news.example/story-1' }, { url: 'https://news.example/story-1' }]);
    await page.click('#designer-buttons button:nth-child(3)');
    await settle(page);
    assert.deepEqual(await calls(page, 'set_current_index'), [{ index: 3 }]);
    // The event that follows re-renders with the new current item and reports the height again.
    assert.deepEqual(await buttons(page), storyButtons(2));
    await page.click('#designer-buttons button:nth-child(3)');
    await settle(page);
    assert.equal(await count(page, 'set_current_index'), 1, 'the current button is inert');
    assert.deepEqual(errors, []);
    await close();
  });

  test('edge cases of the shown item', async () => {
    const cases = [
      // [items, current index, expected buttons, time, title, image title shown, link shown]
      [STORY, 1, ['默认:current'], '--:--', NEWS_TITLES[1], false, true],
      [STORY, 4, [], '03-02 07:05', '无标题', true, false],
      [[item({ uuid: undefined }), item({ uuid: undefined, designer: 'B' })], 1, ['水彩:current', 'B:current'], '03-02 07:05', NEWS_TITLES[0], true, true],
      [[item({ publish_time: 'not a date' })], 0, ['水彩:current'], '--:--', NEWS_TITLES[0], true, true],
    ];
    for (const [items, currentIndex, expected, time, title, imageTitle, link] of cases) {
      const { page, close } = await openNews(widgetFixtures({ items, currentIndex }));
      const label = `item ${currentIndex} of ${items.length}`;
      assert.deepEqual(await buttons(page), expected, label);
      assert.equal(await text(page, '#news-time'), time, label);
      assert.equal(await text(page, '#news-title'), title, label);
      assert.equal(await page.isVisible('#image-title'), imageTitle, label);
      assert.equal(await page.locator('.news-link').count(), link ? 1 : 0, label);
      await close();
    }
  });

  test('eight and twelve designers: one row of one-line labels, the current one in view', async () => {
    const story = (n) => DESIGNERS.slice(0, n).map((designer, k) => item({ uuid: `s${k}`, designer }));
    for (const [n, currentIndex] of [[8, 0], [12, 0], [12, 11]]) {
      const label = `${n} designers, current ${currentIndex}`;
      const { page, close } = await openNews(widgetFixtures({ items: story(n), currentIndex }));
      await page.clock.runFor(40);
      const layout = await page.evaluate(() => {
        const rect = (n) => n.getBoundingClientRect().toJSON();
        const row = document.getElementById('designer-buttons');
        return {
          view: innerWidth,
          row: rect(row),
          time: rect(document.getElementById('news-time')),
          buttons: [...row.children].map((b) => {
            const text = document.createRange();
            text.selectNodeContents(b);
            return { ...rect(b), lines: text.getClientRects().length, current: b.classList.contains('is-current') };
          }),
        };
      });
      assert.equal(layout.buttons.length, n, label);
      for (const b of layout.buttons) {
        assert.equal(b.lines, 1, `${label}: one line per label`);
        assert.equal(b.top, layout.buttons[0].top, `${label}: one row`);
        assert.equal(b.height, layout.buttons[0].height, `${label}: equal heights`);
      }
      assert.equal(layout.row.height, layout.buttons[0].height, `${label}: the row is one button high`);
      assert.ok(layout.row.left >= 0 && layout.time.left >= layout.row.right && layout.time.right <= layout.view - 16 + 0.5, `${label}: the row and the time inside the caption`);
      const current = layout.buttons.find((b) => b.current);
      assert.ok(current.left >= layout.row.left - 0.5 && current.right <= layout.row.right + 0.5, `${label}: the current button in view`);
      if (n === 12) {
        // The vertical wheel moves a row wider than the caption sideways.
        const before = await page.locator('#designer-buttons').evaluate((r) => r.scrollLeft);
        const delta = currentIndex === 0 ? 120 : -120;
        await page.locator('#designer-buttons').dispatchEvent('wheel', { deltaY: delta });
        const after = await page.locator('#designer-buttons').evaluate((r) => r.scrollLeft);
        assert.ok(Math.sign(after - before) === Math.sign(delta), `${label}: the wheel scrolls the row (${before} -> ${after})`);
        await shoot(page, `news-designers-${n}-current-${currentIndex}`, { dir: WIDGET_SCREENSHOTS, omitBackground: true });
      }
      await close();
    }
  });

  test('long texts scroll inside the panel with 4 px scrollbars', async () => {
    const long = item({ news_content: '很长的新闻。\n'.repeat(40), image_content: '图片说明。'.repeat(60) });
    const { page, close } = await openNews(widgetFixtures({ items: [long] }));
    await page.hover('#news-title-bar');
    await transitionsDone(page);
    const bars = await page.evaluate(() =>
      ['news-content', 'image-content-box'].map((id) => {
        const n = document.getElementById(id);
        const s = getComputedStyle(n);
        const borders = parseFloat(s.borderLeftWidth) + parseFloat(s.borderRightWidth);
        return { id, scrolls: n.scrollHeight > n.clientHeight, bar: n.offsetWidth - n.clientWidth - borders, height: n.offsetHeight };
      }),
    );
    assert.deepEqual(bars.map((b) => [b.id, b.scrolls, b.bar]), [['news-content', true, 4], ['image-content-box', true, 4]]);
    assert.equal(bars[1].height, 104, 'the picture text box stops at 104 px');
    await shoot(page, 'news-panel-scrolling', { dir: WIDGET_SCREENSHOTS, omitBackground: true });
    await close();
  });

  test('an item without a story after one with a link: no link, no buttons, the title opens nothing', async () => {
    const { page, close } = await openNews(widgetFixtures({ items: STORY, currentIndex: 0 }));
    await host(page, () => (window.__zarivoTestHost.currentIndex = 4));
    await emit(page, 'data-updated', 'refresh');
    await settle(page);
    assert.equal(await page.locator('#news-title img').count(), 0, 'no icon without favicon');
    assert.equal(await page.isVisible('#image-content-box'), false);
    await page.click('#news-title');
    assert.equal(await count(page, 'opener.open_url'), 0);
    assert.equal(await page.locator('#news-title').evaluate((n) => n.classList.contains('is-link')), false);
    await close();
  });
});

describe('loads', () => {
  test('an empty list asks for one refresh, then makes the first item current', async () => {
    const fx = widgetFixtures({ items: [], afterRefresh: [item()] });
    const { page, console: log, close } = await openNews(fx);
    await settle(page);
    assert.deepEqual(await calls(page, 'refresh_items'), [{ forceRebuild: false }]);
    assert.deepEqual(await calls(page, 'set_current_index'), [{ index: 0 }]);
    assert.equal(await page.isVisible('#news-title-bar'), true);
    assert.equal(await page.isVisible('#empty-state'), false);
    assert.equal(logged(log, 'No items found, triggering initial refresh...').length, 1);
    // The list empties again: the empty state shows, but no second refresh is asked for.
    await host(page, () => (window.__zarivoTestHost.items = []));
    await emit(page, 'data-updated', 'images-downloaded');
    await page.clock.runFor(60000);
    assert.equal(await page.isVisible('#empty-state'), true);
    assert.equal(await count(page, 'refresh_items'), 1);
    await shoot(page, 'news-empty', { dir: WIDGET_SCREENSHOTS, omitBackground: true });
    await close();
  });

  test('a current index past the list end shows the empty state without a refresh', async () => {
    const { page, close } = await openNews(widgetFixtures({ items: [item()], currentIndex: 5 }));
    assert.equal(await page.isVisible('#empty-state'), true);
    assert.equal(await page.isVisible('#news-title-bar'), false);
    assert.equal(await count(page, 'refresh_items'), 0);
    await close();
  });

  test('reloads on every data-updated and every 60 s; failures only log', async () => {
    const { page, console: log, close } = await openNews(widgetFixtures({ items: STORY }));
    assert.equal(await count(page, 'get_current_item'), 1);
    await emit(page, 'data-updated', 'position-changed');
    await settle(page);
    assert.equal(await count(page, 'get_current_item'), 2);
    assert.equal(logged(log, 'Received data-updated event, fetching new data.').length, 1);
    await page.clock.runFor(60000);
    assert.equal(await count(page, 'get_current_item'), 3);
    // A failed load keeps what is shown.
    await host(page, () => (window.__zarivoTestHost.failures.get_all_items = '数据库未初始化'));
    await page.clock.runFor(60000);
    assert.equal(await text(page, '#news-title'), NEWS_TITLES[0]);
    assert.equal(logged(log, 'Failed to fetch data:').length, 1);
    assert.match(logged(log, 'Failed to fetch data:')[0].text, /数据库未初始化/);
    // A failed switch logs and changes nothing.
    await host(page, () => (window.__zarivoTestHost.failures.set_current_index = 'File not found: x'));
    await page.click('#designer-buttons button:nth-child(2)');
    await settle(page);
    assert.match(logged(log, 'Failed to switch designer:')[0].text, /File not found: x/);
    await close();
  });
});

describe('reloads of the same data', () => {
  const iconRequests = () => env.server.served.filter((path) => path === PATHS.favicon).length;

  test('keep every node, listener and icon of the caption; a changed title redraws the title alone', async () => {
    const { page, errors, close } = await openNews(widgetFixtures({ items: STORY, currentIndex: 0 }));
    await page.clock.runFor(40);
    await markNodes(page, '#news-title-bar, #news-content-area');
    const before = await markedNodes(page, '#news-title-bar, #news-content-area');
    assert.ok(before.nodes > 2 * DESIGNERS.length, `${before.nodes} nodes`);
    const icons = iconRequests();
    const heights = await count(page, 'set_news_title_height');
    await reloadFourWays(page);
    assert.equal(await count(page, 'get_current_item'), 5, 'the first load, three events and the 60 s timer');
    assert.deepEqual(await markedNodes(page, '#news-title-bar, #news-content-area'), { nodes: before.nodes, marked: before.nodes });
    assert.equal(iconRequests(), icons, 'the icon is not asked for again');
    assert.equal(await count(page, 'set_news_title_height'), heights + 4, 'the height is still reported after every load');

    // The story's title changes: the title is drawn anew, the story text and the buttons stay.
    const longer = `${NEWS_TITLES[2]}（更新）`;
    await host(page, (title) => (window.__zarivoTestHost.items[0].news_title = title), longer);
    await emit(page, 'data-updated', 'refresh');
    await settle(page);
    assert.equal(await text(page, '#news-title'), longer);
    assert.equal((await markedNodes(page, '#news-title')).marked, 1, 'only the title element itself is kept');
    const kept = await markedNodes(page, '#news-content, #designer-buttons');
    assert.equal(kept.marked, kept.nodes);

    // The buttons kept their listeners: a click on the second designer switches to its item.
    await page.click('#designer-buttons button:nth-child(2)');
    await settle(page);
    assert.deepEqual((await calls(page, 'set_current_index')).at(-1), { index: 2 });
    assert.deepEqual(errors, []);
    await close();
  });
});

describe('hover reports', () => {
  test('open 50 ms after entering, close 50 ms after leaving; a short pass sends only the close', async () => {
    const { page, close } = await openNews(widgetFixtures({ items: STORY }));
    const reports = () => calls(page, 'set_news_tooltip_state');
    const box = await page.locator('#news-title-bar').boundingBox();
    await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
    await page.clock.runFor(49);
    assert.deepEqual(await reports(), []);
    await page.clock.runFor(2);
    assert.deepEqual(await reports(), [{ isOpen: true }]);
    await page.mouse.move(5, 5);
    await page.clock.runFor(60);
    assert.deepEqual(await reports(), [{ isOpen: true }, { isOpen: false }]);
    // A pass of 30 ms.
    await page.mouse.move(box.x + box.width - 20, box.y + box.height / 2);
    await page.clock.runFor(30);
    await page.mouse.move(5, 5);
    await page.clock.runFor(100);
    assert.deepEqual((await reports()).slice(2), [{ isOpen: false }]);
    await close();
  });
});

describe('dragging', () => {
  const moved = (page) => emit(page, 'zarivo:window-moved', { x: 100, y: 100 });

  test('one save 300 ms after the last move; a press without a move saves nothing', async () => {
    const { page, console: log, close } = await openNews(widgetFixtures({ items: STORY }));
    const saves = () => count(page, 'save_news_widget_position');
    const bar = await page.locator('#news-title-bar').boundingBox();
    const pressCaption = async () => {
      // The caption's own area left of its right-aligned rows.
      await page.mouse.move(bar.x + 10, bar.y + bar.height - 4);
      await page.mouse.down();
      await page.mouse.up();
    };
    await moved(page);
    await page.clock.runFor(400);
    assert.equal(await saves(), 0, 'moves while idle are the layout, not a drag');

    await pressCaption();
    assert.equal(await count(page, 'window.start_dragging'), 1);
    for (let k = 0; k < 3; k++) {
      await moved(page);
      await page.clock.runFor(200);
    }
    assert.equal(await saves(), 0);
    await page.clock.runFor(100);
    assert.equal(await saves(), 1);
    assert.equal(logged(log, '新闻窗口位置已保存').length, 1);

    // A press with no move: idle again after 1 s, so a later move is ignored.
    await pressCaption();
    await page.clock.runFor(1000);
    await moved(page);
    await page.clock.runFor(400);
    assert.equal(await saves(), 1);

    // A press while a save is pending drops it: the newer press decides.
    await pressCaption();
    await moved(page);
    await page.clock.runFor(200);
    await pressCaption();
    await page.clock.runFor(1100);
    assert.equal(await saves(), 1);

    // A failed save logs.
    await host(page, () => (window.__zarivoTestHost.failures.save_news_widget_position = '新闻窗口不存在'));
    await pressCaption();
    await moved(page);
    await page.clock.runFor(300);
    assert.match(logged(log, '保存位置失败:')[0].text, /新闻窗口不存在/);
    await close();
  });

  test('a press on the news title, its icon or a designer button starts no drag', async () => {
    const { page, close } = await openNews(widgetFixtures({ items: STORY }));
    for (const selector of ['#news-title', '#news-title img', '#designer-buttons button']) {
      await page.locator(selector).first().dispatchEvent('mousedown');
    }
    await page.locator('#news-time').dispatchEvent('mousedown');
    assert.equal(await count(page, 'window.start_dragging'), 1, 'only the press on the time row');
    await close();
  });
});
