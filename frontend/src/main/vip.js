// The VIP panel: token check, login, logout, the VIP features and the generator dialog.
import { invoke, openUrl } from '../bridge.js';
import { filterClientId, filterPhone, withoutVipSources } from './logic.js';
import { MAKER_SITE, state } from './state.js';
import { $, clampNumberInput, errText, invokeWithTimeout } from './ui.js';
import { refreshData, saveSettings } from './settings.js';
import { renderSources } from './sources.js';
import { loadDiscover, renderDiscover, renderVipChannels } from './discover.js';

export function showVipLoggedIn(loggedIn) {
  $('vip-login-form').hidden = loggedIn;
  $('vip-logged-in').hidden = !loggedIn;
}

function setVipCardStyle(authed) {
  $('vip-auth-card').classList.toggle('authed', authed);
}

function setFeaturesUsable(usable) {
  $('vip-features-wrapper').classList.toggle('greyed', !usable);
}

let statusTimer = null;
function authStatus(text, color, hideAfterMs) {
  const status = $('vip-auth-status');
  clearTimeout(statusTimer);
  status.textContent = text;
  status.className = `vip-status ${color}`;
  status.hidden = false;
  if (hideAfterMs) statusTimer = setTimeout(() => (status.hidden = true), hideAfterMs);
}

function setAuthed(authed) {
  state.vipAuthed = authed;
  setFeaturesUsable(authed);
  showVipLoggedIn(authed);
  setVipCardStyle(authed);
}

export async function checkVipAuth() {
  try {
    setAuthed(Boolean(await invokeWithTimeout('validate_vip_auth')));
  } catch (err) {
    console.error('VIP 验证网络错误:', err);
  }
}

async function loginVip() {
  const clientId = $('vip-client-id').value.trim();
  const phone = $('vip-phone').value.trim();
  if (!clientId || !phone) {
    authStatus('请输入客户号和手机号', 'amber');
    return;
  }
  const button = $('vip-login-btn');
  button.disabled = true;
  button.textContent = '登录中...';
  authStatus('⏳ 正在验证...', 'grey');
  try {
    await invokeWithTimeout('vip_login', { clientId, phone });
    setAuthed(true);
    authStatus('✓ 登录成功', 'green', 3000);
    loadDiscover();
    refreshData(true);
  } catch (err) {
    authStatus('✗ ' + errText(err), 'red');
  } finally {
    button.disabled = false;
    button.textContent = '登录';
  }
}

async function logoutVip() {
  try {
    await invoke('vip_logout');
  } catch (err) {
    console.error('VIP 登出失败:', err);
    return;
  }
  setAuthed(false);
  $('use-vip-route').checked = false;
  $('depth-enabled').checked = false;
  $('depth-sensitivity-section').hidden = true;
  state.sourceList = withoutVipSources(state.sourceList, state.discoverGroups);
  renderSources();
  renderDiscover();
  renderVipChannels();
  saveSettings();
  authStatus('已退出登录', 'grey', 3000);
}

const generatorShown = () => !$('generator-modal-backdrop').hidden;
const hideGenerator = () => ($('generator-modal-backdrop').hidden = true);

export function wireVipPanel() {
  $('vip-client-id').addEventListener('input', (e) => (e.target.value = filterClientId(e.target.value)));
  $('vip-phone').addEventListener('input', (e) => (e.target.value = filterPhone(e.target.value)));
  $('vip-login-btn').addEventListener('click', loginVip);
  $('vip-logout-btn').addEventListener('click', logoutVip);
  $('use-vip-route').addEventListener('change', () => {
    saveSettings();
    loadDiscover();
  });
  $('depth-enabled').addEventListener('change', () => {
    $('depth-sensitivity-section').hidden = !$('depth-enabled').checked;
    saveSettings();
  });
  const slider = $('depth-sensitivity-slider');
  const field = $('depth-sensitivity-input');
  slider.addEventListener('input', () => (field.value = slider.value));
  slider.addEventListener('change', () => saveSettings());
  field.addEventListener('input', () => (slider.value = field.value));
  field.addEventListener('change', () => {
    slider.value = String(clampNumberInput(field, 0, 0.15, 0.1, true));
    saveSettings();
  });
}

export function wireGenerator() {
  $('generator-address').textContent = `${MAKER_SITE}/generator`;
  $('generator-link-btn').addEventListener('click', () => ($('generator-modal-backdrop').hidden = false));
  $('generator-modal-cancel').addEventListener('click', hideGenerator);
  $('generator-modal-backdrop').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) hideGenerator();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && generatorShown()) hideGenerator();
  });
  $('generator-modal-confirm').addEventListener('click', () => {
    hideGenerator();
    openUrl(`${MAKER_SITE}/generator/`).catch((err) => console.error('open url failed:', err));
  });
}
