// The system settings panel: theme, launch at login, cache, update and switch intervals, the
// controller's edge and the news widget's place. Fills itself from each loaded configuration.
import { autostart, invoke } from '../bridge.js';
import { saveSettings } from './config.js';
import { newsPositionText } from './logic.js';
import { CHANGES, follow } from './state.js';
import {
  $,
  applyTheme,
  clampNumberInput,
  errText,
  invokeWithTimeout,
  setChecked,
  setHidden,
  setText,
  setValue,
  showStatus,
  withButtonSpinner,
} from './ui.js';

function setSelect(id, value, fallback) {
  setValue($(id), value === undefined || value === null || value === '' ? fallback : String(value));
}

// Launch at login is the system's state, not the configuration's.
async function showAutostart() {
  let enabled = false;
  try {
    enabled = Boolean(await autostart.isEnabled());
  } catch {
    enabled = false;
  }
  setChecked($('autostart-enabled'), enabled);
  setHidden($('autostart-hint'), enabled);
}

function fillSystemPanel(config) {
  setValue($('update-interval'), String(config.update_interval_minutes ?? ''));
  setValue($('switch-interval'), String(config.wallpaper_switch_interval_minutes ?? ''));
  setSelect('switch-strategy', config.switch_strategy, 'least_shown');
  setSelect('controller-position', config.controller_position, 'right');
  setSelect('theme-mode', config.theme_mode, 'system');
  applyTheme($('theme-mode').value);
  setChecked($('auto-clean-cache'), Boolean(config.auto_clean_cache));
  setText($('news-position-display'), newsPositionText(config));
  showAutostart();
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
  follow(CHANGES.configLoaded, fillSystemPanel);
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
