import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  buildConfig,
  clampNumber,
  feedUrlToSourceUrl,
  firstOrdinaryChannel,
  independentSources,
  isSkippedVersion,
  newsPositionText,
  progressLabel,
  randomSourceId,
  subscribedChannelIds,
  tooltipPlace,
  withoutVipSources,
} from '../../src/main/logic.js';

describe('clampNumber', () => {
  const cases = [
    // text, min, max, default, decimal, value, rewrite
    ['0', 1, 60, 5, false, 1, true],
    ['61', 1, 60, 5, false, 60, true],
    ['', 1, 60, 5, false, 5, true],
    ['  ', 1, 60, 3, false, 3, true],
    ['2.5', 1, 60, 5, false, 2, false],
    ['abc', 1, 60, 3, false, 3, false],
    ['30', 1, 60, 5, false, 30, false],
    ['0.2', 0, 0.15, 0.1, true, 0.15, true],
    ['', 0, 0.15, 0.1, true, 0.1, true],
    ['0', 0, 0.15, 0.1, true, 0, false],
    ['-1', 0, 0.15, 0.1, true, 0, true],
  ];
  for (const [text, min, max, def, decimal, value, rewrite] of cases) {
    test(`${JSON.stringify(text)} in [${min}, ${max}]`, () => {
      assert.deepEqual(clampNumber(text, min, max, def, decimal), { value, rewrite });
    });
  }
});

describe('buildConfig', () => {
  const controls = {
    updateInterval: '2.5',
    switchInterval: '0',
    controllerPosition: '',
    themeMode: 'dark',
    depthEnabled: true,
    depthSensitivity: '0',
    switchStrategy: '',
    autoCleanCache: false,
    useVipRoute: true,
  };
  const sources = [
    { uuid: 'a', url: '  /channel/a ', name: '   ', is_enabled: false },
    { uuid: 'b', url: 'http://x/feed.json', name: ' 新闻 ', is_enabled: true },
  ];
  const fresh = { news_widget_position: [0.5, 0.25], news_widget_monitor: 'DISPLAY1' };

  test('sends all 16 keys in their order with the page values', () => {
    const config = buildConfig(sources, controls, fresh);
    assert.deepEqual(Object.keys(config), [
      'sources',
      'update_interval_minutes',
      'wallpaper_switch_interval_minutes',
      'controller_position',
      'theme_mode',
      'news_widget_position',
      'news_widget_monitor',
      'vip_token',
      'vip_username',
      'vip_password',
      'main_site_url',
      'depth_enabled',
      'depth_sensitivity',
      'switch_strategy',
      'auto_clean_cache',
      'use_vip_route',
    ]);
    assert.deepEqual(config.sources, [
      { uuid: 'a', url: '/channel/a', name: '未知订阅源', is_enabled: false },
      { uuid: 'b', url: 'http://x/feed.json', name: '新闻', is_enabled: true },
    ]);
    assert.equal(config.update_interval_minutes, 2);
    assert.equal(config.wallpaper_switch_interval_minutes, 3);
    assert.equal(config.controller_position, 'right');
    assert.equal(config.switch_strategy, 'least_shown');
    assert.equal(config.depth_sensitivity, 0, 'a sensitivity of 0 stays 0');
    assert.deepEqual(config.news_widget_position, [0.5, 0.25]);
    assert.equal(config.news_widget_monitor, 'DISPLAY1');
    assert.equal(config.vip_token, '');
    assert.equal(sources[0].name, '   ', 'the page copy is not changed');
  });

  test('defaults for empty intervals and an unreadable sensitivity', () => {
    const config = buildConfig([], { ...controls, updateInterval: '', switchInterval: 'x', depthSensitivity: '' }, {});
    assert.equal(config.update_interval_minutes, 5);
    assert.equal(config.wallpaper_switch_interval_minutes, 3);
    assert.equal(config.depth_sensitivity, 0.1);
    assert.equal(config.news_widget_position, null);
    assert.equal(config.news_widget_monitor, null);
  });
});

test('newsPositionText', () => {
  assert.equal(newsPositionText({ news_widget_position: [0.5, 0.25], news_widget_monitor: 'M' }), '指定屏幕  X: 50%, Y: 25%');
  assert.equal(newsPositionText({ news_widget_position: [0.126, 0.994], news_widget_monitor: null }), 'X: 13%, Y: 99%');
  assert.equal(newsPositionText({ news_widget_position: null, news_widget_monitor: 'M' }), '默认位置');
});

describe('catalogue channel URLs', () => {
  const cases = [
    ['https://cdn.example/feeds/abc.json', '/channel/abc'],
    ['https://cdn.example/vip/feeds/v1.json', '/vip/channel/v1'],
    ['/feeds/x-y_z.json', '/channel/x-y_z'],
    ['https://cdn.example/feeds/a/b', 'https://cdn.example/feeds/a/b'],
    ['https://cdn.example/feeds/.json', 'https://cdn.example/feeds/.json'],
    ['https://cdn.example/other/abc.json', 'https://cdn.example/other/abc.json'],
  ];
  for (const [feed, url] of cases) test(feed, () => assert.equal(feedUrlToSourceUrl(feed), url));

  test('subscribed ids come from /channel/<id> and /vip/channel/<id> addresses only', () => {
    const ids = subscribedChannelIds([
      { url: '/channel/a' },
      { url: '/vip/channel/b' },
      { url: 'https://x/feeds/c.json' },
      { url: '/channel/d/e' },
    ]);
    assert.deepEqual([...ids].sort(), ['a', 'b']);
  });
});

const catalogue = [
  {
    name: 'G1',
    sources: [
      {
        name: '新华',
        designers: [
          {
            name: '设计师甲',
            channels: [
              { uuid: 'wide', title: '', is_vip: false, feed_url: 'https://c/feeds/wide.json', aspect_ratios: ['21:9'] },
              { uuid: 'vip', title: 'V', is_vip: true, feed_url: 'https://c/vip/feeds/vip.json', aspect_ratios: ['16:9'] },
              { uuid: 'first', title: '', is_vip: false, feed_url: 'https://c/feeds/first.json', aspect_ratios: ['16:9'] },
            ],
          },
        ],
      },
    ],
  },
];

test('the first ordinary 16:9 channel, named after source and designer when untitled', () => {
  assert.deepEqual(firstOrdinaryChannel(catalogue), {
    uuid: 'first',
    name: '新华 - 设计师甲',
    url: '/channel/first',
    is_enabled: true,
  });
  assert.equal(firstOrdinaryChannel([{ name: 'g', sources: [] }]), null);
});

test('independent sources exclude every catalogue uuid, any ratio or VIP', () => {
  const list = [{ uuid: 'wide' }, { uuid: 'vip' }, { uuid: 'mine' }];
  assert.deepEqual(independentSources(list, catalogue), [{ uuid: 'mine' }]);
  assert.deepEqual(independentSources(list, []), list);
});

test('logout drops VIP channels and /vip/ addresses', () => {
  const list = [
    { uuid: 'vip', url: '/x' },
    { uuid: 'own', url: 'https://h/vip/feed' },
    { uuid: 'keep', url: '/channel/first' },
  ];
  assert.deepEqual(withoutVipSources(list, catalogue), [{ uuid: 'keep', url: '/channel/first' }]);
});

test('randomSourceId takes seven base-36 digits after the point', () => {
  assert.equal(randomSourceId(() => 0.5), 'i');
  assert.equal(randomSourceId(() => 0.123456789), '4fzzzxj');
  assert.equal(randomSourceId(() => 0), '');
  assert.match(randomSourceId(), /^[0-9a-z]{0,7}$/);
});

test('tooltip placement keeps 8 px from the edges', () => {
  assert.deepEqual(tooltipPlace(100, 100, 320, 100, 1000, 750), { left: 108, top: 112 });
  assert.deepEqual(tooltipPlace(900, 700, 320, 100, 1000, 750), { left: 572, top: 592 });
  assert.deepEqual(tooltipPlace(50, 60, 320, 100, 300, 120), { left: 8, top: 8 });
});

test('progress label and skipped version', () => {
  assert.equal(progressLabel(512, 2048), '下载中 25%');
  assert.equal(progressLabel(1, 3), '下载中 33%');
  assert.equal(progressLabel(100, 0), null);
  assert.equal(isSkippedVersion('0.4.0', '0.4.0'), true);
  assert.equal(isSkippedVersion('0.4.1', '0.4.0'), false);
  assert.equal(isSkippedVersion('0.4.0', null), false);
});
