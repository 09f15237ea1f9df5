// Serves the built page set over HTTP on 127.0.0.1 and opens a page in headless Chromium with the
// fixture host, a fixed time zone and locale, and the page clock under the test's control.
// Local files the pages ask for through asset URLs are served from the test's own table under
// /asset/ (see installAssetScheme).
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { launchBrowser } from './browser.js';
import { installFixtureHost } from './fixture-host.js';
import { DESIGNERS, NEWS_TITLES } from './texts.js';

const frontend = resolve(import.meta.dirname, '../..');
const dist = join(frontend, 'dist');
export const SCREENSHOTS = resolve(frontend, '..', 'build/screenshots/main');
export const WIDGET_SCREENSHOTS = resolve(frontend, '..', 'build/screenshots/widgets');
const ASSET_PREFIX = '/asset/';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

// assets: absolute local path -> bytes, what the native asset scheme would read from disk.
// held: path -> list of waiting answers, for requests a test lets through later (holdAsset).
export function startServer() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error('frontend/dist is missing: run npm run build first');
  const assets = new Map();
  const held = new Map();
  const served = [];
  const answerAsset = (local, res) => {
    const bytes = assets.get(local);
    if (bytes === undefined) {
      res.writeHead(404, { 'access-control-allow-origin': '*' }).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(local)] ?? 'application/octet-stream', 'access-control-allow-origin': '*' });
    res.end(bytes);
  };
  const server = createServer((req, res) => {
    const rawPath = new URL(req.url, 'http://127.0.0.1').pathname;
    if (rawPath.startsWith(ASSET_PREFIX)) {
      const local = decodeURIComponent(rawPath.slice(ASSET_PREFIX.length));
      served.push(local);
      if (held.has(local)) held.get(local).push(() => answerAsset(local, res));
      else answerAsset(local, res);
      return;
    }
    const path = normalize(decodeURIComponent(rawPath));
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({
        origin: `http://127.0.0.1:${server.address().port}`,
        assets,
        served,
        holdAsset(local) {
          held.set(local, held.get(local) ?? []);
        },
        releaseAsset(local) {
          const waiting = held.get(local) ?? [];
          held.delete(local);
          for (const answer of waiting) answer();
          return waiting.length;
        },
        close: () => server.close(),
      }),
    ),
  );
}

export const START = new Date('2026-03-02T09:30:00+08:00');

export function baseConfig(extra = {}) {
  return {
    sources: [
      { uuid: 'own-1', url: 'https://feeds.example/mine.json', name: '我的订阅', is_enabled: true },
      { uuid: 'c-news', url: '/channel/c-news', name: '新闻频道', is_enabled: true },
    ],
    update_interval_minutes: 5,
    wallpaper_switch_interval_minutes: 3,
    controller_position: 'right',
    theme_mode: 'light',
    news_widget_position: [0.5, 0.25],
    news_widget_monitor: 'DISPLAY1',
    vip_token: '',
    depth_enabled: false,
    depth_sensitivity: 0.1,
    switch_strategy: 'least_shown',
    auto_clean_cache: false,
    use_vip_route: false,
    ...extra,
  };
}

const thumbs = (n, first = 0) =>
  Array.from({ length: n }, (_, i) => ({ thumb_url: '', title: NEWS_TITLES[(first + i) % NEWS_TITLES.length] }));

// The ten designers after the first two, each with one ordinary 16:9 channel.
export const MORE_DESIGNERS = DESIGNERS.slice(2);
const moreDesigners = MORE_DESIGNERS.map((name, k) => ({
  name,
  channels: [
    { uuid: `c-style-${k}`, title: `${name}新闻`, is_vip: false, feed_url: `https://cdn.example/feeds/c-style-${k}.json`, aspect_ratios: ['16:9'], items: thumbs(3, k) },
  ],
}));

export const CATALOGUE = [
  {
    name: 'Daily',
    sources: [
      {
        name: '环球时报',
        description: '每日要闻\\n精选十条',
        favicon: '',
        designers: [
          {
            name: '水彩',
            channels: [
              { uuid: 'c-news', title: '', is_vip: false, feed_url: 'https://cdn.example/feeds/c-news.json', aspect_ratios: ['16:9'], items: thumbs(3) },
              { uuid: 'c-tall', title: '竖屏', is_vip: false, feed_url: 'https://cdn.example/feeds/c-tall.json', aspect_ratios: ['9:16'], items: [] },
            ],
          },
          {
            name: '像素风',
            channels: [
              { uuid: 'c-pixel', title: '像素新闻', is_vip: false, feed_url: 'https://cdn.example/feeds/c-pixel.json', aspect_ratios: ['16:9'], items: thumbs(2) },
              { uuid: 'v-gold', title: '金色', is_vip: true, feed_url: 'https://cdn.example/vip/feeds/v-gold.json', aspect_ratios: ['16:9'], items: [] },
            ],
          },
          ...moreDesigners,
        ],
      },
    ],
  },
];

export const ABOUT_MD = [
  '# 关于 zarivo',
  '',
  '把每天的新闻画成壁纸。访问 [主页](https://zarivo.app) 或发邮件到 [我们](mailto:hi@zarivo.app)。',
  '',
  '## 社区',
  '',
  '- 群号：`123456` 复制即可',
  '- 空白代码 `   ` 不需要按钮',
  '',
  '> 提示：壁纸每 3 分钟切换。',
  '',
  '```',
  'code block stays plain',
  '```',
  '',
  '| 项目 | 说明 |',
  '| --- | --- |',
  '| 频道 | 16:9 |',
  '',
  '<img src="x" onerror="window.__pwned = 1"><script>window.__pwned = 2</script>',
  '<a href="javascript:window.__pwned = 3">坏链接</a>',
].join('\n');

export function defaultFixtures(extra = {}) {
  return {
    config: baseConfig(),
    replies: {
      fetch_discover_channels: CATALOGUE,
      get_about_manifest: [{ title: '关于', file: 'about.md' }],
      get_about_content: { byArg: 'filename', map: { 'about.md': ABOUT_MD }, otherwise: '' },
    },
    ...extra,
  };
}

export async function openBrowser({ screenshots = SCREENSHOTS, browserArgs = [], showScrollbars = false } = {}) {
  mkdirSync(screenshots, { recursive: true });
  const browser = await launchBrowser(browserArgs, { showScrollbars });
  const server = await startServer();
  return {
    browser,
    server,
    async close() {
      await browser.close();
      server.close();
    },
  };
}

// Stands in for the native asset scheme inside the page: asset URLs given to pictures and to
// fetch() go to the harness server's /asset/ table instead. Serialised into the page.
export function installAssetScheme(origin) {
  const ASSET = 'asset://localhost/';
  const map = (url) => (typeof url === 'string' && url.startsWith(ASSET) ? `${origin}/asset/${url.slice(ASSET.length)}` : url);
  const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
  Object.defineProperty(HTMLImageElement.prototype, 'src', {
    configurable: true,
    get: src.get,
    set(value) {
      src.set.call(this, map(String(value)));
    },
  });
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => realFetch(map(input), init);
}

// Opens one page of the set with the given fixtures; the page clock is paused at START.
export async function openPage(env, path, fixtures, { viewport, colorScheme = 'light', permissions = [] } = {}) {
  const context = await env.browser.newContext({ viewport, locale: 'zh-CN', timezoneId: 'Asia/Shanghai', colorScheme });
  if (permissions.length) await context.grantPermissions(permissions, { origin: env.server.origin });
  const page = await context.newPage();
  const errors = [];
  const console_ = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  page.on('console', (msg) => console_.push({ type: msg.type(), text: msg.text() }));
  // An installed clock runs until it is paused: install it a little before START, then pause at START.
  await page.clock.install({ time: new Date(START.getTime() - 5000) });
  await page.clock.pauseAt(START);
  await page.addInitScript(installFixtureHost, fixtures);
  await page.addInitScript(installAssetScheme, env.server.origin);
  await page.goto(env.server.origin + path);
  await settle(page);
  return { page, context, errors, console: console_, close: () => context.close() };
}

export function openMain(env, fixtures = defaultFixtures(), { colorScheme = 'light' } = {}) {
  return openPage(env, '/index.html', fixtures, {
    viewport: { width: 1000, height: 750 },
    colorScheme,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
}

// Lets promise chains and zero-delay work finish without moving the page clock much.
export async function settle(page, ms = 1) {
  await page.clock.runFor(ms);
  await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  await page.clock.runFor(1);
}

export const host = (page, fn, arg) => page.evaluate(fn, arg);
export const calls = (page, cmd) => page.evaluate((c) => window.__zarivoTestHost.argsOf(c), cmd);
export const text = (page, selector) => page.locator(selector).textContent();

// Four reloads of a widget page, each way the program asks for one: "data-updated" with each of
// three payloads, then the page's own 60 s timer.
export async function reloadFourWays(page) {
  for (const payload of ['refresh', 'images-downloaded', 'config-changed']) {
    await page.evaluate(([e, p]) => window.__zarivoTestHost.emit(e, p), ['data-updated', payload]);
    await settle(page);
  }
  await page.clock.runFor(60000);
}

// Marks every node (elements and texts) inside the elements that match `selector`, so that a test
// can tell later which of them a page kept.
export const markNodes = (page, selector) =>
  page.evaluate((s) => {
    for (const root of document.querySelectorAll(s)) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
      for (let node = walker.currentNode; node; node = walker.nextNode()) node.__marked = true;
    }
  }, selector);

// {nodes, marked}: how many nodes are inside the elements that match `selector` now, and how many
// of them carry markNodes' mark.
export const markedNodes = (page, selector) =>
  page.evaluate((s) => {
    const found = { nodes: 0, marked: 0 };
    for (const root of document.querySelectorAll(s)) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
      for (let node = walker.currentNode; node; node = walker.nextNode()) {
        found.nodes++;
        if (node.__marked === true) found.marked++;
      }
    }
    return found;
  }, selector);

// How long a test waits for a condition before it fails; generous for a loaded machine drawing
// through the software rasteriser.
export const WAIT_LIMIT_MS = 60000;

// Waits until fn(arg) is true in the page, polling in real time (the page clock may be paused);
// fails naming what it waited for when the limit passes.
export async function waitUntil(page, what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg, { polling: 20, timeout: WAIT_LIMIT_MS });
  } catch (err) {
    throw new Error(`gave up after ${WAIT_LIMIT_MS / 1000} s waiting for ${what}: ${err.message}`);
  }
}

// CSS transitions (panel fades, the news panel sliding up, tooltip fades) run on the document's
// own timeline, not on the page clock: wait until none is running.
export function transitionsDone(page) {
  return waitUntil(page, 'the CSS transitions to end', () =>
    document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'),
  );
}

export async function shoot(page, name, { dir = SCREENSHOTS, omitBackground = false } = {}) {
  await transitionsDone(page);
  await page.screenshot({ path: join(dir, `${name}.png`), omitBackground });
}
