// The VIP panel: token check, login, logout, the VIP features and the generator dialog.
import { invoke, openUrl } from '../bridge.js';
import { filterClientId, filterPhone, withoutVipSources } from './logic.js';
import { refreshData, saveSettings } from './config.js';
import { CHANGES, MAKER_SITE, announce, follow, state } from './state.js';
import { $, clampNumberInput, errText, invokeWithTimeout, setChecked, setHidden, setValue } from './ui.js';

function showVipLoggedIn(loggedIn) {
  setHidden($('vip-login-form'), loggedIn);
  setHidden($('vip-logged-in'), !loggedIn);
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

async function checkVipAuth() {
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
    announce(CHANGES.catalogueStale);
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
  announce(CHANGES.sourcesChanged);
  saveSettings();
  authStatus('已退出登录', 'grey', 3000);
}

const generatorShown = () => !$('generator-modal-backdrop').hidden;
const hideGenerator = () => ($('generator-modal-backdrop').hidden = true);

// The view chosen from whether a token is stored, and the feature controls; the token check
// starts with the first loaded configuration of the page life.
function fillVipPanel(config) {
  showVipLoggedIn(Boolean(config.vip_token));
  setChecked($('use-vip-route'), Boolean(config.use_vip_route));
  setChecked($('depth-enabled'), Boolean(config.depth_enabled));
  const sensitivity = String(config.depth_sensitivity ?? 0.1);
  setValue($('depth-sensitivity-input'), sensitivity);
  setValue($('depth-sensitivity-slider'), sensitivity);
  setHidden($('depth-sensitivity-section'), config.depth_enabled !== true);
  if (!state.vipCheckStarted) {
    state.vipCheckStarted = true;
    checkVipAuth();
  }
}

export function wireVipPanel() {
  follow(CHANGES.configLoaded, fillVipPanel);
  $('vip-client-id').addEventListener('input', (e) => (e.target.value = filterClientId(e.target.value)));
  $('vip-phone').addEventListener('input', (e) => (e.target.value = filterPhone(e.target.value)));
  $('vip-login-btn').addEventListener('click', loginVip);
  $('vip-logout-btn').addEventListener('click', logoutVip);
  $('use-vip-route').addEventListener('change', () => {
    saveSettings();
    announce(CHANGES.catalogueStale);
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
