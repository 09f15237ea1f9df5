// The news and controller widgets' rules. Local times are those of Asia/Shanghai (UTC+8).
process.env.TZ = 'Asia/Shanghai';

import assert from 'node:assert/strict';
import { describe, mock, test } from 'node:test';
import { fileOrUrl, hoverReports, sameItem } from '../../src/news/common.js';
import { DragTracker, designerButtons, formatNewsTime } from '../../src/news/logic.js';
import {
  buildTimelineEntries,
  dockSide,
  pickRandom,
  pictureLabel,
  scrolledOffset,
  tooltipPlacement,
  tooltipTitle,
  visibleWindow,
} from '../../src/controller/logic.js';

const at = (publish_time, news_url, uuid = publish_time) => ({ uuid, publish_time, news_url });

describe('items', () => {
  test('identity by uuid, two absent uuids equal; the cached file before the address', () => {
    assert.equal(sameItem({ uuid: 'a' }, { uuid: 'a' }), true);
    assert.equal(sameItem({ uuid: 'a' }, { uuid: 'b' }), false);
    assert.equal(sameItem({ uuid: null }, {}), true);
    assert.equal(sameItem({ uuid: '' }, { uuid: null }), false);
    assert.equal(sameItem({ uuid: 'a' }, null), false);
    const asset = (p) => `asset:${p}`;
    assert.equal(fileOrUrl('C:\\x.png', 'https://a/x.png', asset), 'asset:C:\\x.png');
    assert.equal(fileOrUrl(null, 'https://a/x.png', asset), 'https://a/x.png');
    assert.equal(fileOrUrl('', null, asset), '');
  });
});

describe('news caption', () => {
  test('time as MM-DD HH:mm in local time, "--:--" without one', () => {
    const cases = [
      ['2026-03-01T23:05:00Z', '03-02 07:05'],
      ['2026-12-31T16:00:00Z', '01-01 00:00'],
      ['2026-03-02T09:30:00+08:00', '03-02 09:30'],
      [null, '--:--'],
      ['', '--:--'],
      ['yesterday', '--:--'],
    ];
    for (const [text, shown] of cases) assert.equal(formatNewsTime(text), shown, String(text));
  });

  test('designer buttons: the story in list order with the three looks', () => {
    const story = 'https://n/1';
    const items = [
      { uuid: 'a', news_url: story, designer: '水彩' },
      { uuid: 'x', news_url: 'https://n/2', designer: 'X' },
      { uuid: 'b', news_url: story, designer: null },
      { uuid: 'e', news_url: '', designer: 'E' },
      { uuid: 'f', news_url: '', designer: 'F' },
    ];
    const view = (shown, current) => designerButtons(items, shown, current).map((b) => `${b.index}:${b.label}:${b.look}`);
    assert.deepEqual(view(items[0], items[0]), ['0:水彩:current', '2:默认:live']);
    assert.deepEqual(view(items[1], items[1]), ['1:X:current']);
    assert.deepEqual(view(items[1], items[0]), ['1:X:single']);
    assert.deepEqual(view(items[3], items[3]), [], 'an empty story key groups nothing');
    const unnamed = [{ news_url: story }, { news_url: story, designer: 'B' }];
    assert.deepEqual(designerButtons(unnamed, unnamed[0], unnamed[0]).map((b) => b.look), ['current', 'current']);
  });
});

describe('news timers', () => {
  const timers = () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    return { setTimeout, clearTimeout, tick: (ms) => mock.timers.tick(ms), reset: () => mock.timers.reset() };
  };

  test('drag tracking saves once, 300 ms after the last move of a press', () => {
    const t = timers();
    let saves = 0;
    const drag = new DragTracker({ onSave: () => saves++, timers: t });
    drag.moved();
    t.tick(400);
    assert.equal(saves, 0, 'moves while idle');
    drag.press();
    drag.moved();
    t.tick(299);
    drag.moved();
    t.tick(299);
    assert.equal(saves, 0);
    t.tick(1);
    assert.equal([saves, drag.state].join(), '1,idle');
    // No move within 1 s: idle again, later moves ignored.
    drag.press();
    t.tick(1000);
    assert.equal(drag.state, 'idle');
    drag.moved();
    t.tick(400);
    assert.equal(saves, 1);
    // A press while a save is pending drops it; its own moves decide.
    drag.press();
    drag.moved();
    t.tick(200);
    drag.press();
    t.tick(1000);
    assert.equal([saves, drag.state].join(), '1,idle');
    t.reset();
  });

  test('hover reports: open after the delay unless left first; keep cancels only the close', () => {
    const t = timers();
    const sent = [];
    const hover = hoverReports({ openDelay: 50, closeDelay: 200, onOpen: () => sent.push('open'), onClose: () => sent.push('close'), timers: t });
    hover.enter();
    t.tick(30);
    hover.enter(); // a second enter while pending does not restart the delay
    t.tick(20);
    assert.deepEqual(sent, ['open']);
    hover.leave();
    t.tick(150);
    hover.keep();
    t.tick(500);
    assert.deepEqual(sent, ['open'], 'kept open');
    hover.enter();
    t.tick(10);
    hover.leave();
    t.tick(300);
    assert.deepEqual(sent, ['open', 'close'], 'a short pass sends only the close');
    t.reset();
  });
});

describe('timeline entries', () => {
  const view = (items) => buildTimelineEntries(items).map((e) => (e.kind === 'date' ? e.text : e.group.map((p) => p.index).join('+')));

  test('sorted by time, grouped by story, labelled where the date changes', () => {
    const items = [
      at('2026-03-02T02:00:00Z', 'https://n/s'), // 0: story s, later date
      at('2026-03-01T02:00:00Z', 'https://n/s'), // 1: story s, earliest
      at('2026-03-01T05:00:00Z', 'https://n/t'), // 2: same day, another story
      at('2026-03-03T01:00:00Z', ''), // 3: no story key
      at('2026-03-03T02:00:00Z', ''), // 4: no story key, same date
      at(null, 'https://n/u'), // 5: no time: first, unlabelled
      at('2026-03-03T02:00:00Z', 'https://n/v', 'same-time'), // 6: equal time keeps list order
    ];
    assert.deepEqual(view(items), ['5', '03-01', '1+0', '2', '03-03', '3', '4', '6']);
    assert.deepEqual(view([]), []);
    // An undated story between two dated ones leaves the last label as it was.
    assert.deepEqual(view([at('2026-03-01T02:00:00Z', 'a'), at('2026-03-01T03:00:00Z', 'b')]), ['03-01', '0', '1']);
  });

  test('15 visible entries, scrolled by 3, stopping at either end', () => {
    const entries = (n) => Array.from({ length: n }, (_, k) => ({ kind: k % 2 ? 'dot' : 'date' }));
    const twenty = entries(20);
    let w = visibleWindow(twenty, 0);
    assert.deepEqual([w.start, w.end, w.olderDots, w.newerDots, w.prevDimmed, w.nextDimmed], [5, 20, 2, 0, false, true]);
    const older = scrolledOffset(0, 20, 'older');
    w = visibleWindow(twenty, older);
    assert.deepEqual([older, w.start + 1, w.end], [3, 3, 17], 'entries 3 to 17 counting from 1');
    assert.equal(scrolledOffset(3, 20, 'older'), 5);
    assert.equal(scrolledOffset(5, 20, 'older'), null);
    assert.equal(visibleWindow(twenty, 5).prevDimmed, true);
    assert.equal(scrolledOffset(5, 20, 'newer'), 2);
    assert.equal(scrolledOffset(2, 20, 'newer'), 0);
    assert.equal(scrolledOffset(0, 20, 'newer'), null);
    // 15 or fewer: nothing scrolls, both chevrons dimmed, a kept offset is clamped.
    w = visibleWindow(entries(15), 9);
    assert.deepEqual([w.offset, w.start, w.end, w.prevDimmed, w.nextDimmed], [0, 0, 15, true, true]);
    assert.equal(scrolledOffset(0, 15, 'older'), null);
  });
});

describe('controller tooltip and dock', () => {
  test('dock side: exact, case-sensitive, right otherwise', () => {
    const cases = [['left', 'left'], ['top', 'top'], ['bottom', 'bottom'], ['right', 'right'], ['', 'right'], [null, 'right'], ['Left', 'right'], ['diagonal', 'right']];
    for (const [given, side] of cases) assert.equal(dockSide(given), side, String(given));
  });

  test('title, labels and a uniform pick', () => {
    assert.equal(tooltipTitle({ news_title: 'x'.repeat(60) }), 'x'.repeat(50));
    assert.equal(tooltipTitle({ news_title: '', image_title: '画' }), '画');
    assert.equal(tooltipTitle({ news_title: null, image_title: null }), 'No Title');
    assert.equal(tooltipTitle({ news_title: '😀'.repeat(30) }).length, 50, 'UTF-16 units');
    assert.equal(pictureLabel({ designer: 'A' }, 1), 'A');
    assert.equal(pictureLabel({ designer: '' }, 2), '默认');
    assert.equal(pictureLabel({ designer: null }, 1), '');
    const group = ['a', 'b', 'c'];
    assert.deepEqual([0, 0.34, 0.67, 0.999999].map((r) => pickRandom(group, () => r)), ['a', 'b', 'c', 'c']);
  });

  test('placement 12 px from the dot on the side away from the edge', () => {
    const dot = { left: 400, top: 300, width: 24, height: 24 };
    const size = { width: 192, height: 100 };
    assert.deepEqual(tooltipPlacement('right', dot, size), { left: 400 - 12 - 192, top: 312 - 50 });
    assert.deepEqual(tooltipPlacement('left', dot, size), { left: 424 + 12, top: 262 });
    assert.deepEqual(tooltipPlacement('top', dot, size), { left: 412 - 96, top: 324 + 12 });
    assert.deepEqual(tooltipPlacement('bottom', dot, size), { left: 316, top: 300 - 12 - 100 });
  });
});
