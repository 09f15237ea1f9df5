import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { WIDGET_SCREENSHOTS, calls, host, markNodes, markedNodes, openBrowser, openPage, reloadFourWays, settle, shoot, transitionsDone } from './harness.js';
import { PATHS, iconPng, item, scenePng, widgetFixtures } from './widget-fixtures.js';

let env;
before(async () => {
  env = await openBrowser({ screenshots: WIDGET_SCREENSHOTS, showScrollbars: true });
  env.server.assets.set(PATHS.favicon, iconPng(60, 120, 220));
  for (let n = 1; n <= 3; n++) env.server.assets.set(PATHS.picture(n), scenePng(320, 180, n));
});
after(() => env.close());

const VIEWPORTS = {
  right: { width: 450, height: 1032 },
  left: { width: 450, height: 1032 },
  top: { width: 1280, height: 450 },
  bottom: { width: 1280, height: 450 },
};
const openController = (fixtures, side = 'right') => openPage(env, '/controller.html', fixtures, { viewport: VIEWPORTS[side] });
const count = (page, cmd) => host(page, (c) => window.__zarivoTestHost.count(c), cmd);
const emit = (page, event, payload) => host(page, ([e, p]) => window.__zarivoTestHost.emit(e, p), [event, payload]);
// The timeline as text: date labels as they read, dots as "*" (marked) or "o".
const timeline = (page) =>
  page.locator('#timeline-dots > *').evaluateAll((nodes) =>
    nodes.map((n) => (n.classList.contains('date-label') ? n.textContent : n.classList.contains('is-marked') ? '*' : 'o')),
  );
const chevrons = (page) =>
  page.evaluate(() =>
    ['btn-prev', 'btn-next'].map((id) => {
      const b = document.getElementById(id);
      return `${b.querySelector('.chevron-count')?.textContent ?? ''}${b.classList.contains('is-dimmed') ? ' dimmed' : ''}`;
    }),
  );

// One story per day, 1 to 10 March: 20 entries (a label and a dot each).
const tenDays = Array.from({ length: 10 }, (_, k) =>
  item({ uuid: `d${k + 1}`, news_url: `https://news.example/day-${k + 1}`, publish_time: `2026-03-${String(k + 1).padStart(2, '0')}T04:00:00Z` }),
);

describe('timeline', () => {
  test('20 entries: the newest 15, scrolled by 3 toward older and stopping at the oldest 15', async () => {
    // The list is not in time order; the last day is current.
    const items = [...tenDays].reverse();
    const { page, errors, close } = await openController(widgetFixtures({ items, currentIndex: 0 }));
    assert.equal(await page.title(), 'Controller Widget');
    assert.deepEqual(await calls(page, 'get_config'), [{}]);
    const newest = ['o', '03-04', 'o', '03-05', 'o', '03-06', 'o', '03-07', 'o', '03-08', 'o', '03-09', 'o', '03-10', '*'];
    assert.deepEqual(await timeline(page), newest);
    assert.deepEqual(await chevrons(page), ['2', ' dimmed']);
    await page.click('#btn-prev');
    assert.deepEqual(await timeline(page), ['03-02', 'o', '03-03', 'o', '03-04', 'o', '03-05', 'o', '03-06', 'o', '03-07', 'o', '03-08', 'o', '03-09']);
    assert.deepEqual(await chevrons(page), ['1', '2']);
    await shoot(page, 'controller-timeline', { dir: WIDGET_SCREENSHOTS, omitBackground: true });
    // Wheel events go straight to the page: the mouse's wheel is not awaited by the driver.
    const wheel = (deltaX, deltaY) => page.evaluate(([x, y]) => document.body.dispatchEvent(new WheelEvent('wheel', { deltaX: x, deltaY: y, bubbles: true })), [deltaX, deltaY]);
    await wheel(0, -100);
    assert.deepEqual((await timeline(page)).slice(0, 2), ['03-01', 'o']);
    assert.deepEqual(await chevrons(page), [' dimmed', '3']);
    // Horizontal wheel movement does nothing; downward goes back toward the newest.
    await wheel(-100, 0);
    assert.deepEqual(await chevrons(page), [' dimmed', '3']);
    await wheel(0, 100);
    await wheel(0, 100);
    assert.deepEqual(await timeline(page), newest);
    // The offset outlives loads and is clamped when the list shrinks.
    await page.click('#btn-prev');
    await host(page, () => (window.__zarivoTestHost.items = window.__zarivoTestHost.items.slice(0, 8)));
    await emit(page, 'data-updated', 'refresh');
    await settle(page);
    // 16 entries: the offset is clamped to 1, which hides the newest dot; the oldest entry hidden
    // after one step back is a label, so no count shows on that side.
    assert.deepEqual(await chevrons(page), [' dimmed', '1']);
    assert.equal((await timeline(page)).length, 15);
    await page.click('#btn-next');
    assert.deepEqual(await chevrons(page), ['', ' dimmed']);
    assert.deepEqual(errors, []);
    await close();
  });

  test('stories, dates and marks', async () => {
    const items = [
      item({ uuid: 'late', news_url: 'https://news.example/s', publish_time: '2026-03-02T02:00:00Z' }),
      item({ uuid: 'early', news_url: 'https://news.example/s', publish_time: '2026-03-01T02:00:00Z' }),
      item({ uuid: 'same-day', news_url: 'https://news.example/t', publish_time: '2026-03-01T05:00:00Z' }),
      item({ uuid: 'lone-1', news_url: '', publish_time: '2026-03-03T01:00:00Z' }),
      item({ uuid: 'lone-2', news_url: '', publish_time: '2026-03-03T02:00:00Z' }),
      item({ uuid: 'undated', news_url: 'https://news.example/u', publish_time: null }),
    ];
    const { page, close } = await openController(widgetFixtures({ items, currentIndex: 0 }));
    // Undated first without a label; the story of two dates labelled once with its earliest.
    assert.deepEqual(await timeline(page), ['o', '03-01', '*', 'o', '03-03', 'o', 'o']);
    assert.deepEqual(await chevrons(page), [' dimmed', ' dimmed']);
    await close();
  });

  test('an empty list shows the two chevrons without dots; an unknown edge is the right edge', async () => {
    const { page, close } = await openController(widgetFixtures({ items: [], config: { controller_position: 'Left' } }));
    assert.deepEqual(await timeline(page), []);
    assert.equal(await page.isVisible('#btn-prev'), true);
    assert.equal(await page.isVisible('#btn-next'), true);
    assert.equal(await page.evaluate(() => document.body.className), 'side-right');
    const pill = await page.locator('#timeline-container').boundingBox();
    assert.equal(pill.x + pill.width, 450 - 8);
    assert.equal(pill.width, 40);
    await shoot(page, 'controller-empty', { dir: WIDGET_SCREENSHOTS, omitBackground: true });
    await close();
  });

  test('a list that becomes empty leaves the chevrons without counts', async () => {
    const { page, close } = await openController(widgetFixtures({ items: tenDays }));
    assert.deepEqual(await chevrons(page), ['2', ' dimmed']);
    await host(page, () => (window.__zarivoTestHost.items = []));
    await emit(page, 'data-updated', 'refresh');
    await settle(page);
    assert.deepEqual(await timeline(page), []);
    assert.deepEqual(await chevrons(page), ['', ' dimmed'], 'the last look, without counts');
    await close();
  });

  test('reloads in order on data-updated and every 60 s; a failed load keeps the timeline', async () => {
    const { page, console: log, close } = await openController(widgetFixtures({ items: tenDays }));
    await emit(page, 'data-updated', 'config-changed');
    await settle(page);
    await page.clock.runFor(60000);
    const order = await host(page, () => window.__zarivoTestHost.calls.map((c) => c.cmd).filter((c) => c.startsWith('get_')));
    assert.deepEqual(order, Array(3).fill(['get_config', 'get_current_item', 'get_all_items']).flat());
    await host(page, () => (window.__zarivoTestHost.failures.get_current_item = 'boom'));
    await page.clock.runFor(60000);
    assert.equal((await timeline(page)).length, 15);
    assert.ok(log.some((m) => m.type === 'error' && m.text.startsWith('Failed to fetch data:') && m.text.includes('boom')));
    await close();
  });
});

describe('reloads of the same data', () => {
  test('keep every dot, label and chevron with its listeners; another current item redraws the dots', async () => {
    const items = [...tenDays].reverse();
    const { page, errors, close } = await openController(widgetFixtures({ items, currentIndex: 0 }));
    await markNodes(page, '#app');
    const before = await markedNodes(page, '#app');
    assert.ok(before.nodes > 30, `${before.nodes} nodes`);
    await reloadFourWays(page);
    assert.equal(await count(page, 'get_all_items'), 5, 'the first load, three events and the 60 s timer');
    assert.deepEqual(await markedNodes(page, '#app'), { nodes: before.nodes, marked: before.nodes });
    // The kept dots and chevrons still answer: the tooltip opens, the chevron scrolls.
    await page.locator('.dot-hit').nth(0).hover();
    await page.clock.runFor(60);
    assert.deepEqual(await calls(page, 'set_tooltip_state'), [{ isOpen: true }]);
    await page.click('#btn-prev');
    assert.deepEqual(await chevrons(page), ['1', '2']);

    // Another item becomes current: the dots are drawn anew with the new mark; the chevrons stay.
    await host(page, () => (window.__zarivoTestHost.currentIndex = 9));
    await page.click('#btn-next');
    await markNodes(page, '#app');
    await emit(page, 'data-updated', 'refresh');
    await settle(page);
    assert.deepEqual((await timeline(page)).slice(0, 4), ['o', '03-04', 'o', '03-05']);
    assert.equal((await timeline(page)).filter((t) => t === '*').length, 0, 'the first day is current, out of view');
    assert.equal((await markedNodes(page, '#timeline-dots')).marked, 1, 'only the list element itself is kept');
    const chevronNodes = await markedNodes(page, '#btn-prev, #btn-next');
    assert.equal(chevronNodes.marked, chevronNodes.nodes);
    assert.deepEqual(errors, []);
    await close();
  });
});

const LONG_TITLE = '全国两会今日开幕，代表委员齐聚北京共商国是，聚焦经济发展、民生改善、科技创新与生态保护等重点议题，会期七天。';
// A story of three pictures (one without any picture) and the day's only other story.
const STORY = [
  item({ uuid: 's1', designer: '水彩', local_image_path: PATHS.picture(1), local_favicon_path: PATHS.favicon, news_title: LONG_TITLE }),
  item({ uuid: 's2', designer: '', image_url: '', local_image_path: null }),
  item({ uuid: 's3', designer: '', local_image_path: PATHS.picture(2) }),
  item({ uuid: 'o1', designer: '', news_url: 'https://news.example/o', news_title: '<i>标记</i>', local_image_path: PATHS.picture(3), publish_time: '2026-03-02T01:00:00Z' }),
];

describe('tooltip', () => {
  const tooltipState = (page) =>
    page.evaluate(() => {
      const t = document.getElementById('group-tooltip');
      if (!t) return null;
      const s = getComputedStyle(t);
      return { opacity: s.opacity, events: s.pointerEvents };
    });

  test('the story pictures, labels and title as text; open after 50 ms, close 200 ms after leaving', async () => {
    const { page, close } = await openController(widgetFixtures({ items: STORY, currentIndex: 2 }));
    assert.equal(await tooltipState(page), null, 'created on the first hover');
    const dots = page.locator('.dot-hit');
    await dots.nth(0).hover();
    await page.clock.runFor(20);
    const pictures = await page.locator('.tooltip-picture').evaluateAll((nodes) =>
      nodes.map((n) => ({
        label: n.querySelector('.tooltip-label')?.textContent ?? null,
        alt: n.querySelector('img').alt,
        current: n.classList.contains('is-current'),
        path: decodeURIComponent(n.querySelector('img').getAttribute('src').split('/asset/')[1]),
      })),
    );
    assert.deepEqual(pictures, [
      { label: '水彩', alt: '水彩', current: false, path: PATHS.picture(1) },
      { label: '默认', alt: '默认', current: true, path: PATHS.picture(2) },
    ]);
    assert.ok(LONG_TITLE.length > 50);
    assert.equal(await page.locator('.tooltip-title').textContent(), LONG_TITLE.slice(0, 50));
    assert.equal(await page.locator('.tooltip-time').textContent(), '07:05');
    assert.deepEqual(await calls(page, 'set_tooltip_state'), []);
    await page.clock.runFor(40);
    assert.deepEqual(await calls(page, 'set_tooltip_state'), [{ isOpen: true }]);
    await transitionsDone(page);
    assert.deepEqual(await tooltipState(page), { opacity: '1', events: 'auto' });

    // Leaving the dot for the tooltip within 200 ms keeps it and sends no close.
    await page.mouse.move(300, 5);
    await page.clock.runFor(100);
    await page.hover('.tooltip-title');
    await page.clock.runFor(400);
    assert.deepEqual(await calls(page, 'set_tooltip_state'), [{ isOpen: true }]);
    // Leaving the tooltip: closed and faded 200 ms later, without pointer input.
    await page.mouse.move(5, 5);
    await page.clock.runFor(199);
    assert.equal((await calls(page, 'set_tooltip_state')).length, 1);
    await page.clock.runFor(2);
    assert.deepEqual((await calls(page, 'set_tooltip_state')).at(-1), { isOpen: false });
    await transitionsDone(page);
    assert.deepEqual(await tooltipState(page), { opacity: '0', events: 'none' });

    // The single-item story without a designer: no label; markup in its title is text.
    await dots.nth(1).hover();
    await page.clock.runFor(20);
    assert.equal(await page.locator('.tooltip-label').count(), 0);
    assert.equal(await page.locator('.tooltip-title').textContent(), '<i>标记</i>');
    assert.equal(await page.locator('.tooltip-title i').count(), 0);
    await close();
  });

  for (const side of ['right', 'left', 'top', 'bottom']) {
    test(`placement beside a dot docked ${side}`, async () => {
      const { page, close } = await openController(widgetFixtures({ items: STORY, currentIndex: 0, config: { controller_position: side } }), side);
      await page.locator('.dot-hit').nth(0).hover();
      await page.clock.runFor(60);
      const [dot, tip, arrow] = await page.evaluate(() =>
        ['.dot-hit', '#group-tooltip', '.tooltip-arrow'].map((s) => {
          const r = document.querySelector(s).getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, cx: (r.left + r.right) / 2, cy: (r.top + r.bottom) / 2, w: r.width, h: r.height };
        }),
      );
      const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.6, `${side} ${what}: ${a} vs ${b}`);
      if (side === 'right' || side === 'left') {
        near(tip.cy, dot.cy, 'centred vertically');
        near(arrow.cy, tip.cy, 'arrow centred');
        assert.deepEqual([arrow.w, arrow.h], [6, 8]);
        if (side === 'right') {
          near(tip.right, dot.left - 12, 'gap');
          near(arrow.left, tip.right, 'arrow outside the right edge');
        } else {
          near(tip.left, dot.right + 12, 'gap');
          near(arrow.right, tip.left, 'arrow outside the left edge');
        }
      } else {
        near(tip.cx, dot.cx, 'centred horizontally');
        near(arrow.cx, tip.cx, 'arrow centred');
        assert.deepEqual([arrow.w, arrow.h], [12, 6]);
        if (side === 'top') {
          near(tip.top, dot.bottom + 12, 'gap');
          near(arrow.bottom, tip.top, 'arrow outside the top edge');
        } else {
          near(tip.bottom, dot.top - 12, 'gap');
          near(arrow.top, tip.bottom, 'arrow outside the bottom edge');
        }
      }
      // The pill hugs its edge 8 px away.
      const pill = await page.locator('#timeline-container').boundingBox();
      const { width, height } = VIEWPORTS[side];
      const edgeGap = { right: width - pill.x - pill.width, left: pill.x, top: pill.y, bottom: height - pill.y - pill.height }[side];
      assert.equal(edgeGap, 8);
      await shoot(page, `controller-${side}`, { dir: WIDGET_SCREENSHOTS, omitBackground: true });
      await close();
    });
  }
});

describe('clicks and dragging', () => {
  test('a picture sets its item; a dot sets a random item of its story, marks at once, restores on failure', async () => {
    const { page, console: log, close } = await openController(widgetFixtures({ items: STORY, currentIndex: 3 }));
    assert.deepEqual(await timeline(page), ['03-02', 'o', '*']);
    await page.locator('.dot-hit').nth(0).hover();
    await page.clock.runFor(60);
    await page.locator('.tooltip-picture').nth(1).click();
    await settle(page);
    assert.deepEqual(await calls(page, 'set_current_index'), [{ index: 2 }]);
    assert.deepEqual(await timeline(page), ['03-02', '*', 'o'], 're-rendered after data-updated');

    await page.evaluate(() => (Math.random = () => 0.5));
    await page.locator('.dot-hit').nth(1).click();
    await settle(page);
    assert.deepEqual((await calls(page, 'set_current_index')).at(-1), { index: 3 });
    assert.deepEqual(await timeline(page), ['03-02', 'o', '*']);

    // A failed switch: marked at once, then both dots back as before.
    await host(page, () => window.__zarivoTestHost.hold('set_current_index'));
    await page.evaluate(() => (Math.random = () => 0.99));
    await page.locator('.dot-hit').nth(0).click();
    assert.deepEqual(await timeline(page), ['03-02', '*', 'o']);
    await host(page, () => window.__zarivoTestHost.release('set_current_index', undefined, 'File not found: x'));
    await settle(page);
    assert.deepEqual((await calls(page, 'set_current_index')).at(-1), { index: 2 });
    assert.deepEqual(await timeline(page), ['03-02', 'o', '*']);
    assert.ok(log.some((m) => m.type === 'error' && m.text.startsWith('Failed to switch index:') && m.text.includes('File not found: x')));
    await close();
  });

  test('the window draws the pulse where the page reports its marked dot; without the window the page pulses itself', async () => {
    const centre = (page, n) =>
      page.locator('.dot-hit .dot').nth(n).evaluate((dot) => {
        const box = dot.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      });
    const disc = (page) =>
      page.evaluate(() => ({
        byHost: document.documentElement.classList.contains('pulse-by-host'),
        animation: getComputedStyle(document.querySelector('.is-marked .dot'), '::before').animationName,
      }));
    const { page, close } = await openController(widgetFixtures({ items: STORY, currentIndex: 3 }));
    await settle(page);
    assert.deepEqual(await calls(page, 'window.set_pulse'), [{ ...(await centre(page, 1)), size: 10, color: '#fff' }]);
    assert.deepEqual(await disc(page), { byHost: true, animation: 'none' });
    // Another dot marked: its place; a re-render that leaves the mark where it was: nothing new.
    await page.evaluate(() => (Math.random = () => 0.5));
    await page.locator('.dot-hit').nth(0).click();
    await settle(page);
    const marked = await centre(page, 0);
    assert.deepEqual((await calls(page, 'window.set_pulse')).at(-1), { ...marked, size: 10, color: '#fff' });
    const sent = (await calls(page, 'window.set_pulse')).length;
    await emit(page, 'data-updated', 'refresh');
    await settle(page);
    assert.equal((await calls(page, 'window.set_pulse')).length, sent);
    await close();

    // A window that does not draw it: the page's own disc pulses.
    const alone = await openController(widgetFixtures({ items: STORY, currentIndex: 3, failures: { 'window.set_pulse': 'window.set_pulse not allowed' } }));
    await settle(alone.page);
    assert.deepEqual(await disc(alone.page), { byHost: false, animation: 'dot-pulse' });
    await alone.close();

    // No marked dot: the window is told to stop.
    const empty = await openController(widgetFixtures({ items: [] }));
    await settle(empty.page);
    assert.deepEqual(await calls(empty.page, 'window.set_pulse'), [{}]);
    await empty.close();
  });

  test('a press on the pill drags the window; on a dot or a chevron it does not', async () => {
    const { page, close } = await openController(widgetFixtures({ items: tenDays }));
    await page.locator('.dot-hit').first().dispatchEvent('mousedown');
    await page.locator('#btn-next').dispatchEvent('mousedown');
    await page.locator('.date-label').first().dispatchEvent('mousedown');
    await page.locator('#timeline-container').dispatchEvent('mousedown');
    assert.equal(await count(page, 'window.start_dragging'), 2);
    await close();
  });
});
