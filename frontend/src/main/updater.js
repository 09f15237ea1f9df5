// The update check, the update dialog and the install with its progress.
import { getVersion, updater } from '../bridge.js';
import { isSkippedVersion, progressLabel } from './logic.js';
import { state } from './state.js';
import { $, el, errText } from './ui.js';

export const SKIP_KEY = 'zarivo_skip_update_version';

let statusTimer = null;
function updateStatus(nodes, color, hideAfterMs) {
  const row = $('update-status');
  clearTimeout(statusTimer);
  row.className = `update-status ${color}`;
  row.replaceChildren(...nodes);
  row.hidden = false;
  if (hideAfterMs) statusTimer = setTimeout(() => (row.hidden = true), hideAfterMs);
}
const text = (t) => document.createTextNode(t);

// Set while a download and install runs: its dialog stays as it is until the install ends.
let installing = false;

function openUpdateModal(update) {
  if (installing) return;
  state.pendingUpdate = update;
  $('update-modal-version').textContent = 'v' + update.version;
  $('update-modal-body').textContent = update.body || '修复已知问题，提升稳定性';
  $('update-modal-skip').checked = false;
  const install = $('update-modal-install');
  install.disabled = false;
  install.textContent = '下载并安装';
  $('update-modal-backdrop').hidden = false;
}

function closeUpdateModal() {
  if ($('update-modal-skip').checked && state.pendingUpdate)
    localStorage.setItem(SKIP_KEY, state.pendingUpdate.version);
  $('update-modal-backdrop').hidden = true;
}

export async function checkForUpdate(silent) {
  const button = $('check-update-btn');
  button.disabled = true;
  button.textContent = '检查中...';
  if (!silent) updateStatus([text('正在检查更新...')], 'grey');
  try {
    const update = await updater.check();
    if (update) {
      if (silent && isSkippedVersion(update.version, localStorage.getItem(SKIP_KEY))) {
        const hint = el('span', 'update-hint-link', `v${update.version} 可用`);
        hint.id = 'update-hint-link';
        hint.addEventListener('click', () => openUpdateModal(update));
        updateStatus([hint], 'indigo');
      } else {
        // A silent check leaves a dialog the user has open as it is, an install's error included.
        if (!silent || $('update-modal-backdrop').hidden) openUpdateModal(update);
        updateStatus([text('发现新版本 v' + update.version)], 'indigo');
      }
    } else if (!silent) {
      updateStatus([text('✓ 已是最新版本')], 'green', 3000);
    }
  } catch (err) {
    console.error('检查更新失败:', err);
    if (!silent) updateStatus([text('⚠ 检查更新失败，请稍后重试')], 'amber', 5000);
  } finally {
    button.disabled = false;
    button.textContent = '检查更新';
  }
}

async function installUpdate() {
  const update = state.pendingUpdate;
  if (!update || installing) return;
  const button = $('update-modal-install');
  installing = true;
  button.disabled = true;
  button.textContent = '下载中...';
  let downloaded = 0;
  let total = 0;
  try {
    await update.downloadAndInstall((message) => {
      if (message.event === 'Started') {
        total = message.data?.contentLength || 0;
        button.textContent = '下载中 0%';
      } else if (message.event === 'Progress') {
        downloaded += message.data?.chunkLength || 0;
        button.textContent = progressLabel(downloaded, total) ?? button.textContent;
      } else if (message.event === 'Finished') {
        button.textContent = '正在安装...';
      }
    });
  } catch (err) {
    installing = false;
    button.disabled = false;
    button.textContent = '下载并安装';
    // Long release notes scroll: bring the appended line into view.
    const body = $('update-modal-body');
    body.append(el('div', 'update-error', '更新失败: ' + errText(err)));
    body.scrollTop = body.scrollHeight;
  }
}

export async function initUpdater() {
  $('check-update-btn').addEventListener('click', () => checkForUpdate(false));
  $('update-modal-close').addEventListener('click', closeUpdateModal);
  $('update-modal-backdrop').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeUpdateModal();
  });
  $('update-modal-install').addEventListener('click', installUpdate);
  setTimeout(() => {
    checkForUpdate(true);
    setInterval(() => checkForUpdate(true), 14400 * 1000);
  }, 10000);
  try {
    $('current-version').textContent = 'v' + (await getVersion());
  } catch (err) {
    console.error('读取版本失败:', err);
  }
}
