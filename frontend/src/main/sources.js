// Independent sources (editable rows) and the add-source dialog.
import { invoke } from '../bridge.js';
import { UNKNOWN_SOURCE, independentSources, randomSourceId } from './logic.js';
import { refreshData, saveSettings } from './config.js';
import { CHANGES, announce, follow, state } from './state.js';
import { $, el, errText, invokeWithTimeout, setChecked, setText, setValue, showStatus, spinner } from './ui.js';

const displayName = (info) => info.title || info.name || UNKNOWN_SOURCE;
const isListed = (source) => state.sourceList.includes(source);

// The drawn rows, in their order. A row stays while its source is listed: every loaded
// configuration brings new source objects, and the row only takes the new one and writes what
// differs, so a "data-updated" event makes no nodes and no listeners, and no listener keeps a
// replaced source or the preview of a row that is gone.
let rows = [];

function renderSources() {
  const list = $('sources-list');
  const sources = independentSources(state.sourceList, state.discoverGroups);
  if (!sources.length) {
    rows = [];
    const empty = list.children.length === 1 && list.firstElementChild.classList.contains('empty-text');
    if (!empty) list.replaceChildren(el('div', 'empty-text', '暂无独立订阅源'));
    return;
  }
  const spare = rows;
  rows = sources.map((source) => {
    const at = spare.findIndex((row) => row.source.uuid === source.uuid);
    const row = at < 0 ? sourceRow() : spare.splice(at, 1)[0];
    showSource(row, source);
    return row;
  });
  const nodes = rows.map((row) => row.node);
  if (nodes.length !== list.children.length || nodes.some((node, i) => list.children[i] !== node)) list.replaceChildren(...nodes);
}

function showSource(row, source) {
  row.source = source;
  setText(row.name, source.name || UNKNOWN_SOURCE);
  setValue(row.url, source.url ?? '');
  setChecked(row.enabled, Boolean(source.is_enabled));
}

// One row's nodes and listeners; the listeners act on the source the row shows at the time.
function sourceRow() {
  const node = $('source-item-template').content.firstElementChild.cloneNode(true);
  const row = {
    node,
    source: null,
    name: node.querySelector('.source-name'),
    url: node.querySelector('.source-url'),
    enabled: node.querySelector('.source-enabled'),
  };
  const preview = node.querySelector('.source-preview');
  row.url.addEventListener('input', () => {
    row.source.url = row.url.value;
  });
  row.url.addEventListener('change', () => commitUrl(row.source, row.url, row.name));
  row.enabled.addEventListener('change', async () => {
    row.source.is_enabled = row.enabled.checked;
    await saveSettings();
    await refreshData(true);
  });
  node.querySelector('.delete-src-btn').addEventListener('click', async () => {
    const gone = row.source;
    state.sourceList = state.sourceList.filter((s) => s !== gone);
    announce(CHANGES.sourcesChanged);
    await saveSettings();
    await refreshData(true);
  });
  node.querySelector('.preview-src-btn').addEventListener('click', () => showSourcePreview(row.source.url, preview));
  return row;
}

async function commitUrl(source, field, nameNode) {
  const text = field.value.trim();
  if (text) {
    // A reply for a source that has left the list meanwhile is dropped; the save still follows.
    try {
      const info = await invoke('get_channel_info', { url: text });
      if (info && isListed(source)) {
        source.name = displayName(info);
        nameNode.textContent = source.name;
        if (info.uuid) source.uuid = info.uuid;
        showStatus('已自动解析订阅源信息');
      }
    } catch (err) {
      console.error('Failed to fetch channel info:', err);
      if (isListed(source)) {
        source.name = UNKNOWN_SOURCE;
        nameNode.textContent = UNKNOWN_SOURCE;
      }
    }
  }
  await saveSettings();
}

function previewCard(item) {
  const card = el('div', 'preview-card');
  const area = el('div', 'preview-pic');
  if (item.image_url) {
    const pulse = spinner('pulse');
    const img = el('img');
    img.addEventListener('load', () => {
      pulse.remove();
      img.classList.add('loaded');
    });
    img.addEventListener('error', () => {
      img.remove();
      pulse.remove();
      area.append(el('span', 'pic-note', '图片加载失败'));
    });
    img.src = item.image_url;
    area.append(pulse, img);
  } else {
    area.append(el('span', 'pic-note', '无图片'));
  }
  const title = el('div', 'preview-title', item.news_title ?? '');
  title.title = item.news_title ?? '';
  card.append(area, title);
  return card;
}

async function showSourcePreview(rawUrl, container) {
  const url = String(rawUrl ?? '').trim();
  if (!url) {
    showStatus('源URL不能为空，请先填写URL', true);
    return;
  }
  container.hidden = false;
  container.replaceChildren(el('div', 'center-note'));
  container.firstChild.append(spinner(), document.createTextNode(' 正在加载...'));
  try {
    const items = await invokeWithTimeout('preview_source', { url });
    if (!Array.isArray(items) || !items.length) {
      container.replaceChildren(el('div', 'empty-text', '该源没有返回任何数据'));
      return;
    }
    const grid = el('div', 'preview-grid');
    for (const item of items.slice(0, 3)) grid.append(previewCard(item));
    container.replaceChildren(grid);
  } catch (err) {
    container.replaceChildren(el('div', 'error-text', '获取预览失败: ' + errText(err)));
  }
}

// The add-source dialog.
const dialog = { name: '', uuid: '', timer: null };

function setModalStatus(color, nodes) {
  const status = $('modal-source-status');
  status.className = `modal-status ${color}`;
  status.replaceChildren(...nodes);
  status.hidden = false;
}

function openAddSourceModal() {
  $('modal-source-url').value = '';
  dialog.name = '';
  dialog.uuid = '';
  $('modal-source-info').hidden = true;
  $('modal-source-status').hidden = true;
  $('modal-confirm-btn').disabled = true;
  $('add-source-modal-backdrop').hidden = false;
  setTimeout(() => $('modal-source-url').focus(), 100);
}

function closeAddSourceModal() {
  $('add-source-modal-backdrop').hidden = true;
  clearTimeout(dialog.timer);
  dialog.timer = null;
}

async function resolveSourceName(text) {
  setModalStatus('grey', [spinner(), document.createTextNode(' 正在解析...')]);
  const current = () => $('modal-source-url').value.trim() === text;
  try {
    const info = await invoke('get_channel_info', { url: text });
    if (!current()) return;
    if (info) {
      dialog.name = displayName(info);
      dialog.uuid = info.uuid || '';
      $('modal-source-name').textContent = dialog.name;
      $('modal-source-info').hidden = false;
      $('modal-source-status').hidden = true;
    } else {
      dialog.name = UNKNOWN_SOURCE;
      setModalStatus('amber', [document.createTextNode('⚠ 无法解析名称，可直接添加')]);
    }
  } catch (err) {
    if (!current()) return;
    console.error('解析订阅源失败:', err);
    dialog.name = UNKNOWN_SOURCE;
    setModalStatus('amber', [document.createTextNode('⚠ 解析失败，可直接添加')]);
  }
  $('modal-confirm-btn').disabled = false;
}

function onModalInput() {
  clearTimeout(dialog.timer);
  dialog.timer = null;
  $('modal-source-info').hidden = true;
  $('modal-source-status').hidden = true;
  $('modal-confirm-btn').disabled = true;
  dialog.name = '';
  dialog.uuid = '';
  const text = $('modal-source-url').value.trim();
  if (text) dialog.timer = setTimeout(() => resolveSourceName(text), 500);
}

// One confirmation adds one source: a second Enter, or a click that was already on its way, finds
// the dialog closed and does nothing.
const dialogOpen = () => !$('add-source-modal-backdrop').hidden;

async function confirmAdd() {
  const url = $('modal-source-url').value.trim();
  if (!url || !dialogOpen()) return;
  $('modal-confirm-btn').disabled = true;
  state.sourceList.push({
    uuid: dialog.uuid || randomSourceId(),
    name: dialog.name || UNKNOWN_SOURCE,
    url,
    is_enabled: true,
  });
  closeAddSourceModal();
  announce(CHANGES.sourcesChanged);
  await saveSettings();
  refreshData(true);
  showStatus('订阅源已添加');
}

// The rows show the sources that are no catalogue channels: they follow the sources, the
// catalogue and every loaded configuration.
export function wireSources() {
  for (const change of [CHANGES.configLoaded, CHANGES.sourcesChanged, CHANGES.catalogueChanged]) follow(change, renderSources);
  $('add-source-btn').addEventListener('click', openAddSourceModal);
  $('modal-source-url').addEventListener('input', onModalInput);
  $('modal-source-url').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !$('modal-confirm-btn').disabled) confirmAdd();
  });
  $('modal-confirm-btn').addEventListener('click', confirmAdd);
  $('modal-cancel-btn').addEventListener('click', closeAddSourceModal);
  $('add-source-modal-backdrop').addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeAddSourceModal();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && dialogOpen()) closeAddSourceModal();
  });
}
