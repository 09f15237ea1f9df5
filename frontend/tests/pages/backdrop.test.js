// In a transparent window an element's backdrop is only its page's own content. The controller's
// pill and the news panel have nothing of their page behind them, so the backdrop blur of their
// look changes no pixel, and the pages leave it out. Every state of the two widgets is shot three
// ways, the page's animations held at the same moment: as shipped, with the look's blur put back,
// and with a blur of 0 px. The blur's work shows nothing: the blurred shot equals the 0 px one
// byte for byte. Without any backdrop filter the engine composites the glass with the rest of the
// page instead of in a layer of its own, which rounds the glass's anti-aliased outline pixels by
// at most a few levels of 255; nothing else differs. A control puts page content behind the
// glass, where the same blur does change the shot.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, openPage, settle, transitionsDone } from './harness.js';
import { PATHS, decodePng, iconPng, item, scenePng, widgetFixtures } from './widget-fixtures.js';
import { DESIGNERS } from './texts.js';

let env;
before(async () => {
  env = await openBrowser({ showScrollbars: true });
  env.server.assets.set(PATHS.favicon, iconPng(60, 120, 220));
  for (let n = 1; n <= 3; n++) env.server.assets.set(PATHS.picture(n), scenePng(320, 180, n));
});
after(() => env.close());

const PILL_BLUR = '.controller-page #timeline-container { backdrop-filter: blur(4px); }';
const PANEL_BLUR = '.news-page #news-content-area { backdrop-filter: blur(20px); }';
// Striped page content laid under everything else: something for a blur to change.
const UNDERLAY =
  'position:fixed;inset:0;z-index:-1;background:repeating-linear-gradient(45deg,#f00 0 6px,#00f 6px 12px)';

// The window's pixels (transparent where the page paints nothing) with every animation and
// transition held at `at` ms: as shipped, with `blur` added to the page's styles and with that
// blur at 0 px.
async function threeShots(page, blur, at = 700) {
  const shot = async (css) => {
    const style = await page.evaluateHandle((text) => {
      const node = document.createElement('style');
      node.textContent = text;
      document.head.append(node);
      return node;
    }, css);
    await page.evaluate((ms) => {
      for (const a of document.getAnimations()) {
        a.pause();
        a.currentTime = ms;
      }
    }, at);
    const taken = await page.screenshot({ omitBackground: true });
    await style.evaluate((node) => node.remove());
    return taken;
  };
  return { shipped: await shot(''), blurred: await shot(blur), zero: await shot(blur.replace(/blur\(\d+px\)/, 'blur(0px)')) };
}

// Where two shots differ: the number of pixels, the largest difference of a channel and the
// bounding box of the differing pixels.
function difference(a, b) {
  const one = decodePng(a);
  const two = decodePng(b);
  let pixels = 0;
  let most = 0;
  const box = [Infinity, Infinity, -1, -1];
  for (let i = 0; i < one.width * one.height; i++) {
    let delta = 0;
    for (let c = 0; c < 4; c++) delta = Math.max(delta, Math.abs(one.rgba[i * 4 + c] - two.rgba[i * 4 + c]));
    if (!delta) continue;
    pixels++;
    most = Math.max(most, delta);
    const x = i % one.width;
    const y = Math.floor(i / one.width);
    box[0] = Math.min(box[0], x);
    box[1] = Math.min(box[1], y);
    box[2] = Math.max(box[2], x);
    box[3] = Math.max(box[3], y);
  }
  return { pixels, most, box };
}

// The most a channel of an outline pixel moves when the glass is composited with the page.
const OUTLINE_ROUNDING = 4;

async function assertBlurChangesNothing(page, blur, state, at) {
  const { shipped, blurred, zero } = await threeShots(page, blur, at);
  assert.ok(blurred.equals(zero), `${state}: the blur changed the shot (${JSON.stringify(difference(zero, blurred))})`);
  const left = difference(shipped, blurred);
  assert.ok(left.most <= OUTLINE_ROUNDING, `${state}: without the blur the shot differs by more than rounding: ${JSON.stringify(left)}`);
}

async function assertBlurShowsOverContent(page, blur, selector) {
  await page.evaluate(
    ([css, target]) => {
      const under = document.createElement('div');
      under.id = 'underlay';
      under.style.cssText = css;
      document.querySelector(target).before(under);
    },
    [UNDERLAY, selector],
  );
  const { blurred, zero } = await threeShots(page, blur);
  const changed = difference(zero, blurred);
  assert.ok(changed.most > 4 * OUTLINE_ROUNDING, `the blur over page content left the shot as good as unchanged: ${JSON.stringify(changed)}`);
}

// Three stories over three days; the middle one holds the current item and two designers.
const STORIES = [
  item({ uuid: 's1', news_url: 'https://news.example/1', publish_time: '2026-03-01T04:00:00Z', local_image_path: PATHS.picture(1) }),
  item({ uuid: 's2a', designer: DESIGNERS[0], news_url: 'https://news.example/2', publish_time: '2026-03-02T04:00:00Z', local_image_path: PATHS.picture(2) }),
  item({ uuid: 's2b', designer: DESIGNERS[1], news_url: 'https://news.example/2', publish_time: '2026-03-02T05:00:00Z', local_image_path: PATHS.picture(3) }),
  item({ uuid: 's3', news_url: 'https://news.example/3', publish_time: '2026-03-03T04:00:00Z', local_favicon_path: PATHS.favicon }),
];
const MANY = Array.from({ length: 20 }, (_, k) =>
  item({ uuid: `m${k}`, news_url: `https://news.example/m${k}`, publish_time: `2026-03-${String(k + 1).padStart(2, '0')}T04:00:00Z` }),
);
const CONTROLLER_VIEWPORTS = { right: [450, 1032], left: [450, 1032], top: [1280, 450], bottom: [1280, 450] };

describe('the controller pill', () => {
  for (const side of Object.keys(CONTROLLER_VIEWPORTS)) {
    test(`docked ${side}: no state of the widget shows the pill's blur`, async () => {
      const [width, height] = CONTROLLER_VIEWPORTS[side];
      const fixtures = widgetFixtures({ items: STORIES, currentIndex: 1, config: { controller_position: side } });
      const { page, errors, close } = await openPage(env, '/controller.html', fixtures, { viewport: { width, height } });
      await assertBlurChangesNothing(page, PILL_BLUR, 'the timeline with its pulsing dot');
      // A dot under the pointer, and its story's tooltip beside the pill.
      await page.hover('.dot-hit.is-marked');
      await settle(page, 60);
      await transitionsDone(page);
      assert.equal(await page.locator('.group-tooltip.is-shown').count(), 1);
      await assertBlurChangesNothing(page, PILL_BLUR, 'a story tooltip shown');
      // The tooltip fading out.
      await page.mouse.move(width / 2, height / 2);
      await settle(page, 250);
      await assertBlurChangesNothing(page, PILL_BLUR, 'the tooltip fading');
      assert.deepEqual(errors, []);
      await close();
    });
  }

  test('scrolled, with a chevron under the pointer, and empty', async () => {
    const { page, close } = await openPage(env, '/controller.html', widgetFixtures({ items: MANY, currentIndex: 19 }), {
      viewport: { width: 450, height: 1032 },
    });
    await page.click('#btn-prev');
    await page.hover('#btn-prev');
    await assertBlurChangesNothing(page, PILL_BLUR, 'scrolled, chevron hovered');
    await close();
    const empty = await openPage(env, '/controller.html', widgetFixtures({ items: [] }), { viewport: { width: 450, height: 1032 } });
    await assertBlurChangesNothing(empty.page, PILL_BLUR, 'no items');
    await empty.close();
  });

  test('control: over page content the same blur changes the shot', async () => {
    const { page, close } = await openPage(env, '/controller.html', widgetFixtures({ items: STORIES, currentIndex: 1 }), {
      viewport: { width: 450, height: 1032 },
    });
    await assertBlurShowsOverContent(page, PILL_BLUR, '#app');
    await close();
  });
});

describe('the news panel', () => {
  const openNews = (fixtures) => openPage(env, '/news.html', fixtures, { viewport: { width: 600, height: 400 } });

  test('closed, opening, open, scrolled and closing: no state shows the panel blur', async () => {
    const long = item({ uuid: 'long', designer: DESIGNERS[0], local_favicon_path: PATHS.favicon, news_content: '很长的新闻内容。'.repeat(120) });
    const { page, errors, close } = await openNews(widgetFixtures({ items: [long, ...STORIES], currentIndex: 0 }));
    await assertBlurChangesNothing(page, PANEL_BLUR, 'caption, panel closed');
    await page.hover('#news-title-bar');
    // The panel halfway through sliding up (held at 150 of its 300 ms), then open.
    await assertBlurChangesNothing(page, PANEL_BLUR, 'panel opening', 150);
    await transitionsDone(page);
    await assertBlurChangesNothing(page, PANEL_BLUR, 'panel open');
    await page.locator('#news-content').evaluate((n) => n.scrollBy(0, 200));
    await assertBlurChangesNothing(page, PANEL_BLUR, 'panel open, its text scrolled');
    await page.mouse.move(10, 10);
    await page.mouse.move(5, 5);
    await assertBlurChangesNothing(page, PANEL_BLUR, 'panel closing', 150);
    assert.deepEqual(errors, []);
    await close();
  });

  test('waiting for updates, with no item', async () => {
    const { page, close } = await openNews(widgetFixtures({ items: STORIES, currentIndex: 9 }));
    assert.equal(await page.isVisible('#empty-state'), true);
    await assertBlurChangesNothing(page, PANEL_BLUR, 'the empty state');
    await close();
  });

  test('control: over page content the same blur changes the shot', async () => {
    const { page, close } = await openNews(widgetFixtures({ items: STORIES, currentIndex: 0 }));
    await page.hover('#news-title-bar');
    await transitionsDone(page);
    await assertBlurShowsOverContent(page, PANEL_BLUR, '#app');
    await close();
  });
});
