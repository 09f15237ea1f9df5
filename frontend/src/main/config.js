// The exchange of the whole configuration with the native side: loading it (the panels fill
// themselves from the announced reply), saving it from sourceList and the page's settings
// controls, refreshing the items, and the page's reactions to native events and the network.
import { invoke, listen } from '../bridge.js';
import { buildConfig } from './logic.js';
import { CHANGES, announce, state } from './state.js';
import { $, errText, invokeWithTimeout, showStatus } from './ui.js';

// The controls whose values a save sends, by id: the system panel's and the VIP panel's.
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
  announce(CHANGES.configLoaded, config);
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

export function wireConfigEvents() {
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
