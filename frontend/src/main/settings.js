// The exchange of the whole configuration with the native side, and the system settings panel.
import { autostart, invoke, listen } from '../bridge.js';
import { buildConfig, newsPositionText } from './logic.js';
import { state } from './state.js';
import { $, applyTheme, clampNumberInput, errText, invokeWithTimeout, showStatus, withButtonSpinner } from './ui.js';
import { renderSources } from './sources.js';
import { loadDiscover, renderDiscover, renderVipChannels } from './discover.js';
import { checkVipAuth, showVipLoggedIn } from './vip.js';

function setSelect(id, value, fallback) {
  $(id).value = value === undefined || value === null || value === '' ? fallback : value;
}

function readControls() {
  return {
    updateInterval: $('update-interval').value,
    switchInterval: $('switch-interval').value,
    controllerPosition: $('controller-position').value,
    themeMode: $('theme-mode').value,
    depthEnabled: $('depth-enabled').checked,
    depthSensitivity: $('depth-sensitivity-input').value,
    switchStrategy: $('switch-strategy').value,
    autoCleanCache: $('auto-clean-cache').checked,
    useVipRoute: $('use-vip-route').checked,
  };
}

export async function loadSettings() {
  let config;
  try {
    config = await invoke('get_config');
  } catch (err) {
    showStatus('提取配置失败: ' + errText(err), true);
    return;
  }
  config = config || {};
  state.sourceList = Array.isArray(config.sources) ? config.sources.map((s) => ({ ...s })) : [];
  $('update-interval').value = String(config.update_interval_minutes ?? '');
  $('switch-interval').value = String(config.wallpaper_switch_interval_minutes ?? '');
  setSelect('switch-strategy', config.switch_strategy, 'least_shown');
  setSelect('controller-position', config.controller_position, 'right');
  setSelect('theme-mode', config.theme_mode, 'system');
  applyTheme($('theme-mode').value);
  showVipLoggedIn(Boolean(config.vip_token));
  $('use-vip-route').checked = Boolean(config.use_vip_route);
  $('depth-enabled').checked = Boolean(config.depth_enabled);
  const sensitivity = config.depth_sensitivity ?? 0.1;
  $('depth-sensitivity-input').value = String(sensitivity);
  $('depth-sensitivity-slider').value = String(sensitivity);
  $('depth-sensitivity-section').hidden = config.depth_enabled !== true;
  $('auto-clean-cache').checked = Boolean(config.auto_clean_cache);
  $('news-position-display').textContent = newsPositionText(config);

  renderSources();
  if (state.discoverGroups.length) {
    renderDiscover();
    renderVipChannels();
  } else {
    loadDiscover();
  }
  if (!state.vipCheckStarted) {
    state.vipCheckStarted = true;
    checkVipAuth();
  }
  let enabled = false;
  try {
    enabled = Boolean(await autostart.isEnabled());
  } catch {
    enabled = false;
  }
  $('autostart-enabled').checked = enabled;
  $('autostart-hint').hidden = enabled;
}

export async function saveSettings() {
  state.busy = true;
  try {
    const controls = readControls();
    // The news widget stores its place itself at any time; take the stored one as it is now.
    const fresh = await invoke('get_config');
    const config = buildConfig(state.sourceList, controls, fresh);
    await invoke('save_config', { newConfig: config });
    showStatus('配置已保存');
  } catch (err) {
    showStatus('保存配置失败: ' + errText(err), true);
  } finally {
    state.busy = false;
  }
}

export async function refreshData(force = false) {
  state.busy = true;
  showStatus('正在刷新数据...');
  try {
    await invokeWithTimeout('refresh_items', { forceRebuild: force === true });
    showStatus('数据刷新成功');
  } catch (err) {
    showStatus('刷新失败: ' + errText(err), true);
  } finally {
    state.busy = false;
  }
}

async function toggleAutostart() {
  const box = $('autostart-enabled');
  const on = box.checked;
  try {
    if (on) {
      await autostart.enable();
      showStatus('已启用开机自动启动');
    } else {
      await autostart.disable();
      showStatus('已禁用开机自动启动');
    }
  } catch (err) {
    box.checked = !on;
    showStatus('设置开机启动失败: ' + errText(err), true);
  }
  $('autostart-hint').hidden = box.checked;
}

async function resetNewsPosition() {
  try {
    const config = await invoke('get_config');
    config.news_widget_position = null;
    config.news_widget_monitor = null;
    await invoke('save_config', { newConfig: config });
    $('news-position-display').textContent = '默认位置';
    showStatus('新闻窗口位置已重置');
  } catch (err) {
    showStatus('重置失败: ' + errText(err), true);
  }
}

async function cleanCache() {
  try {
    const count = await invokeWithTimeout('clean_cache');
    showStatus(count > 0 ? `已清理 ${count} 个缓存文件` : '没有需要清理的文件');
  } catch (err) {
    showStatus('清理失败: ' + errText(err), true);
  }
}

export function wireSystemPanel() {
  $('theme-mode').addEventListener('change', () => {
    applyTheme($('theme-mode').value);
    saveSettings();
  });
  $('autostart-enabled').addEventListener('change', toggleAutostart);
  $('auto-clean-cache').addEventListener('change', () => saveSettings());
  $('clean-cache-btn').addEventListener('click', withButtonSpinner($('clean-cache-btn'), cleanCache));
  $('update-interval').addEventListener('change', () => {
    clampNumberInput($('update-interval'), 1, 60, 5);
    saveSettings();
  });
  $('switch-interval').addEventListener('change', () => {
    clampNumberInput($('switch-interval'), 1, 60, 3);
    saveSettings();
  });
  // Saved at once, like the other controls: otherwise the next "data-updated" reload would put
  // the stored strategy back before anything saved the new choice.
  $('switch-strategy').addEventListener('change', () => saveSettings());
  $('controller-position').addEventListener('change', () => saveSettings());
  $('reset-news-position-btn').addEventListener('click', resetNewsPosition);
}

export function wireEvents() {
  listen('data-updated', () => {
    if (!state.busy) loadSettings();
  });
  listen('source-fetch-status', ({ payload }) => showStatus(String(payload), true));
  window.addEventListener('offline', () => showStatus('服务器连接失败 - 使用本地缓存', true));
  window.addEventListener('online', () => {
    showStatus('网络已恢复，正在刷新...');
    refreshData(false);
  });
}
