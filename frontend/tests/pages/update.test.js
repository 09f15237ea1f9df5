import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { defaultFixtures, host, openBrowser, openMain, settle, shoot, text } from './harness.js';
import { RELEASE_NOTES } from './texts.js';

let env;
before(async () => (env = await openBrowser()));
after(() => env.close());

const UPDATE = { id: 3, version: '0.4.0', body: RELEASE_NOTES };
const count = (page) => host(page, () => window.__zarivoTestHost.count('updater.check'));

// A check by hand from the system tab, its answer shown.
const checkByHand = async (page) => {
  await page.click('#tab-system');
  await page.click('#check-update-btn');
  await settle(page);
};

// A download that sends its progress and then stays open, as a large one does.
const keepDownloadOpen = (page) =>
  host(page, () => {
    const h = window.__zarivoTestHost;
    h.answer = ((answer) => (cmd, args, onChannel) => {
      if (cmd === 'updater.download_and_install') {
        for (const m of h.progress) onChannel(m);
        return new Promise(() => {});
      }
      return answer(cmd, args, onChannel);
    })(h.answer);
  });

describe('update check', () => {
  test('silent check after 10 s opens the dialog; skipping a version leaves only the hint', async () => {
    // Nothing is offered until the first timed check (a check when the page turned visible at
    // load may already have run and found nothing).
    const { page, close } = await openMain(env, defaultFixtures());
    const atLoad = await count(page);
    await host(page, (u) => (window.__zarivoTestHost.update = u), UPDATE);
    await page.clock.runFor(9990);
    assert.equal(await count(page), atLoad);
    await page.clock.runFor(10);
    await settle(page);
    assert.equal(await count(page), atLoad + 1);
    assert.equal(await page.isVisible('#update-modal'), true);
    assert.equal(await text(page, '#update-modal-version'), 'v0.4.0');
    assert.equal(await text(page, '#update-modal-body'), UPDATE.body);
    assert.equal(await text(page, '#update-status'), '发现新版本 v0.4.0');
    await shoot(page, 'update-dialog-light');
    await page.check('#update-modal-skip');
    await page.click('#update-modal-close');
    assert.equal(await page.evaluate(() => localStorage.getItem('zarivo_skip_update_version')), '0.4.0');

    await page.clock.runFor(14400 * 1000);
    await settle(page);
    assert.equal(await count(page), atLoad + 2);
    assert.equal(await page.isVisible('#update-modal'), false);
    assert.equal(await text(page, '#update-hint-link'), 'v0.4.0 可用');
    await page.click('#tab-system');
    await shoot(page, 'system-update-hint-light');
    await page.click('#update-hint-link');
    assert.equal(await page.isVisible('#update-modal'), true);
    await page.click('#update-modal-close');

    await page.click('#check-update-btn');
    await settle(page);
    assert.equal(await page.isVisible('#update-modal'), true, 'a manual check always opens the dialog');
    await close();
  });

  test('manual check: up to date, and failure in amber for 5 s; silent failures show nothing', async () => {
    const { page, close } = await openMain(env);
    await checkByHand(page);
    assert.equal(await text(page, '#update-status'), '✓ 已是最新版本');
    await page.clock.runFor(3000);
    assert.equal(await page.isVisible('#update-status'), false);
    await host(page, () => (window.__zarivoTestHost.failures['updater.check'] = 'network unreachable'));
    await page.clock.runFor(10000);
    await settle(page);
    assert.equal(await page.isVisible('#update-status'), false);
    await page.click('#check-update-btn');
    await settle(page);
    assert.equal(await text(page, '#update-status'), '⚠ 检查更新失败，请稍后重试');
    assert.equal(await text(page, '#check-update-btn'), '检查更新');
    await page.clock.runFor(5000);
    assert.equal(await page.isVisible('#update-status'), false);
    await close();
  });

  test('install follows the progress; without a total the label stays at 0 %', async () => {
    const cases = [
      {
        progress: [
          { event: 'Started', data: { contentLength: 1000 } },
          { event: 'Progress', data: { chunkLength: 333 } },
        ],
        hold: true,
        label: '下载中 33%',
      },
      {
        progress: [{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 50 } }],
        hold: true,
        label: '下载中 0%',
      },
      { progress: [{ event: 'Started', data: {} }, { event: 'Finished' }], hold: false, label: '正在安装...' },
    ];
    for (const { progress, hold, label } of cases) {
      const fx = defaultFixtures({ update: UPDATE, progress, hold: hold ? ['updater.download_and_install'] : [] });
      const { page, close } = await openMain(env, fx);
      await page.click('#tab-system');
      await page.click('#check-update-btn');
      await settle(page);
      // Held calls send their progress only when released; send it now and keep the call open.
      if (hold) await keepDownloadOpen(page);
      await page.click('#update-modal-install');
      await settle(page);
      assert.equal(await text(page, '#update-modal-install'), label);
      await close();
    }
  });

  test('a failed install appends the error and allows another try', async () => {
    const fx = defaultFixtures({ update: { ...UPDATE, body: '' }, failures: { 'updater.download_and_install': 'signature mismatch' } });
    const { page, close } = await openMain(env, fx);
    await page.click('#tab-system');
    await page.click('#update-modal-close').catch(() => {});
    await page.click('#check-update-btn');
    await settle(page);
    assert.equal(await text(page, '#update-modal-body'), '修复已知问题，提升稳定性');
    await page.click('#update-modal-install');
    await settle(page);
    assert.equal(await text(page, '#update-modal-body .update-error'), '更新失败: signature mismatch');
    assert.equal(await page.isEnabled('#update-modal-install'), true);
    assert.equal(await text(page, '#update-modal-install'), '下载并安装');
    await page.click('#update-modal-backdrop', { position: { x: 5, y: 5 } });
    assert.equal(await page.isVisible('#update-modal'), false);
    await close();
  });

  test("a failed install's error stays through silent checks", async () => {
    const fx = defaultFixtures({ update: UPDATE, failures: { 'updater.download_and_install': '更新包签名校验失败: 签名与文件内容不符' } });
    const { page, close } = await openMain(env, fx);
    await checkByHand(page);
    await page.click('#update-modal-install');
    await settle(page);
    const failed = { shown: true, error: '更新失败: 更新包签名校验失败: 签名与文件内容不符' };
    const dialog = () =>
      page.evaluate(() => ({
        shown: !document.getElementById('update-modal-backdrop').hidden,
        error: document.querySelector('#update-modal-body .update-error')?.textContent,
      }));
    assert.deepEqual(await dialog(), failed);
    const checks = await count(page);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await settle(page);
    await page.clock.runFor(14400 * 1000 + 20000);
    await settle(page);
    assert.equal(await count(page), checks + 3, 'the checks ran');
    assert.deepEqual(await dialog(), failed);
    await close();
  });

  test('a running install keeps its dialog through silent checks', async () => {
    const progress = [
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 500 } },
    ];
    const { page, close } = await openMain(env, defaultFixtures({ update: UPDATE, progress }));
    await checkByHand(page);
    await keepDownloadOpen(page);
    await page.click('#update-modal-install');
    await settle(page);
    const dialog = () =>
      page.evaluate(() => {
        const install = document.getElementById('update-modal-install');
        return { shown: !document.getElementById('update-modal-backdrop').hidden, label: install.textContent, disabled: install.disabled };
      });
    const downloading = { shown: true, label: '下载中 50%', disabled: true };
    assert.deepEqual(await dialog(), downloading);
    const checks = await count(page);
    // The main window shown again, then the timed checks (10 s after the start, every 4 hours).
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await settle(page);
    assert.deepEqual(await dialog(), downloading, 'after a visibility check');
    await page.clock.runFor(14400 * 1000 + 20000);
    await settle(page);
    assert.equal(await count(page), checks + 3, 'the checks ran');
    assert.deepEqual(await dialog(), downloading, 'after the timed checks');
    await page.locator('#update-modal-install').dispatchEvent('click');
    await settle(page);
    assert.equal(await host(page, () => window.__zarivoTestHost.count('updater.download_and_install')), 1, 'one download');
    await close();
  });

  test('a failed install after release notes of several screens shows its error in sight', async () => {
    const fx = defaultFixtures({ update: UPDATE, failures: { 'updater.download_and_install': 'signature mismatch: 安装包签名与公钥不匹配' } });
    const { page, close } = await openMain(env, fx);
    await checkByHand(page);
    const body = page.locator('#update-modal-body');
    assert.ok(await body.evaluate((n) => n.scrollHeight > 3 * n.clientHeight), 'the notes fill several screens of the box');
    await page.click('#update-modal-install');
    await settle(page);
    const line = page.locator('#update-modal-body .update-error');
    assert.equal(await line.textContent(), '更新失败: signature mismatch: 安装包签名与公钥不匹配');
    const [box, shown] = await page.evaluate(() =>
      ['#update-modal-body', '#update-modal-body .update-error'].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()),
    );
    assert.ok(shown.top >= box.top - 0.5 && shown.bottom <= box.bottom + 0.5, `error line ${shown.top}-${shown.bottom} inside the box ${box.top}-${box.bottom}`);
    await shoot(page, 'update-failed-light');
    await close();
  });

  test('the page becoming visible runs a silent check', async () => {
    const { page, close } = await openMain(env);
    const atLoad = await count(page);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await settle(page);
    assert.equal(await count(page), atLoad + 1);
    await close();
  });
});
