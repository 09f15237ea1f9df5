// The channel catalogue: ordinary and VIP chips, their tooltips, and subscribing by chip.
import {
  channelSource,
  firstOrdinaryChannel,
  isOrdinaryChip,
  isVipChip,
  subscribedChannelIds,
  tooltipPlace,
} from './logic.js';
import { refreshData, saveSettings } from './config.js';
import { CHANGES, announce, follow, state } from './state.js';
import { $, el, errText, invokeWithTimeout, showStatus, spinner, withButtonSpinner } from './ui.js';

function placeholder() {
  const wrap = el('div', 'skeleton');
  wrap.append(el('div', 'sk-bar short'));
  const card = el('div', 'sk-card');
  card.append(el('div', 'sk-bar'));
  const pills = el('div', 'sk-pills');
  for (let i = 0; i < 3; i++) pills.append(el('div', 'sk-pill'));
  card.append(pills);
  wrap.append(card);
  return wrap;
}

// What each block's chips were drawn from: the catalogue (by identity, a fetch makes a new one)
// and the subscribed channels. The configuration is read again at every "data-updated" event;
// drawing the same chips again would only replace every node, preview picture and icon with
// its like, and keep the replaced ones until a late collection.
const drawn = new Map(); // list element -> {groups, subscribed}

function drawnAlready(list, groups, subscribed) {
  const key = [...subscribed].sort().join('\n');
  const last = drawn.get(list);
  if (last && last.groups === groups && last.subscribed === key) return true;
  drawn.set(list, { groups, subscribed: key });
  return false;
}

// The block shows something else now (a placeholder, an error): the next render draws it anew.
function replaceBlock(list, ...nodes) {
  drawn.delete(list);
  list.replaceChildren(...nodes);
}

async function loadDiscover() {
  const list = $('discover-list');
  if (!state.discoverGroups.length) {
    $('discover-section').hidden = false;
    replaceBlock(list, placeholder());
  }
  try {
    const groups = await invokeWithTimeout('fetch_discover_channels');
    state.discoverGroups = Array.isArray(groups) ? groups : [];
    if (!state.sourceList.length) {
      const first = firstOrdinaryChannel(state.discoverGroups);
      if (first) {
        state.sourceList.push(first);
        await saveSettings();
        refreshData(true);
        showStatus('已自动订阅默认频道');
      }
    }
    announce(CHANGES.catalogueChanged);
  } catch (err) {
    console.error('加载发现频道失败:', err);
    const retry = el('button', 'small-btn', '点击重试');
    retry.id = 'retry-discover-btn';
    retry.addEventListener('click', () => loadDiscover());
    const box = el('div', 'center-note');
    box.append(el('div', 'empty-text', '加载频道列表失败'), retry);
    replaceBlock(list, box);
    $('discover-section').hidden = false;
  }
}

function followPointer(tip, anchor) {
  document.body.append(tip);
  const move = (e) => {
    const r = tip.getBoundingClientRect();
    const { left, top } = tooltipPlace(e.clientX, e.clientY, r.width, r.height, window.innerWidth, window.innerHeight);
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
  };
  anchor.addEventListener('mouseenter', (e) => {
    tip.classList.add('shown');
    move(e);
  });
  anchor.addEventListener('mousemove', move);
  anchor.addEventListener('mouseleave', () => tip.classList.remove('shown'));
}

const tipClass = (vip) => (vip ? 'vip-tooltip' : 'discover-tooltip');

function descriptionTip(text, vip) {
  const tip = el('div', `tip desc-tooltip ${tipClass(vip)}`);
  String(text)
    .split('\\n')
    .forEach((line, i) => {
      if (i) tip.append(el('br'));
      tip.append(document.createTextNode(line));
    });
  return tip;
}

function previewTip(channel, vip) {
  const tip = el('div', `tip chip-tooltip ${tipClass(vip)}`);
  const grid = el('div', 'tip-grid');
  for (const item of channel.items.slice(0, 3)) {
    const cell = el('div', 'tip-cell');
    if (item.thumb_url) {
      const img = el('img', 'tip-thumb');
      img.src = item.thumb_url;
      cell.append(img);
    } else {
      cell.append(el('div', 'tip-thumb tip-empty', '无图片'));
    }
    cell.append(el('div', 'tip-title', item.title ?? ''));
    grid.append(cell);
  }
  tip.append(grid);
  return tip;
}

function chip(channel, source, designer, subscribed, vip) {
  const label = `${subscribed ? '✓ ' : ''}${designer.name}${vip ? ' ★' : ''}`;
  const node = el('button', `chip${vip ? ' chip-vip' : ''}${subscribed ? ' subscribed' : ''}`, label);
  node.addEventListener('click', () => {
    if (vip && !state.vipAuthed) {
      showStatus('VIP 认证未通过，无法操作', true);
      return;
    }
    if (subscribed) unsubscribeChannel(channel, node);
    else subscribeChannel(channel, source.name, designer.name, node);
  });
  if (channel.items?.length) followPointer(previewTip(channel, vip), node);
  return node;
}

function renderCatalogue(section, list, accepts, vip) {
  const subscribed = subscribedChannelIds(state.sourceList);
  if (drawnAlready(list, state.discoverGroups, subscribed)) return;
  document.querySelectorAll(`.${tipClass(vip)}`).forEach((t) => t.remove());
  const groups = state.discoverGroups
    .map((group) => ({
      group,
      sources: (group.sources || [])
        .map((source) => ({
          source,
          entries: (source.designers || []).flatMap((designer) =>
            (designer.channels || []).filter(accepts).map((channel) => ({ designer, channel })),
          ),
        }))
        .filter((s) => s.entries.length),
    }))
    .filter((g) => g.sources.length);
  if (!groups.length) {
    section.hidden = true;
    return;
  }
  section.hidden = false;
  list.replaceChildren();
  for (const { group, sources } of groups) {
    list.append(el('div', 'group-caption', group.name ?? ''));
    const card = el('div', 'group-card');
    sources.forEach(({ source, entries }, i) => {
      if (i) card.append(el('div', 'divider'));
      const head = el('div', 'source-head');
      if (source.favicon) {
        const icon = el('img', 'favicon');
        icon.src = source.favicon;
        icon.addEventListener('error', () => (icon.hidden = true));
        head.append(icon);
      }
      head.append(el('span', 'source-title', source.name ?? ''));
      if (source.description) followPointer(descriptionTip(source.description, vip), head);
      const chips = el('div', 'chips');
      for (const { designer, channel } of entries)
        chips.append(chip(channel, source, designer, subscribed.has(channel.uuid), vip));
      card.append(head, chips);
    });
    list.append(card);
  }
}

// The ordinary chips of the sources panel and the VIP chips of the VIP panel.
function renderChips() {
  renderCatalogue($('discover-section'), $('discover-list'), isOrdinaryChip, false);
  renderCatalogue($('vip-channels-section'), $('vip-channels-list'), isVipChip, true);
}

async function changeSubscription(node, change, failText) {
  if (state.subscribing) return;
  state.subscribing = true;
  const before = [...state.sourceList];
  const label = node.textContent;
  node.prepend(spinner(), document.createTextNode(' '));
  node.classList.add('working');
  try {
    change();
    await saveSettings();
    await refreshData(true);
    announce(CHANGES.sourcesChanged);
  } catch (err) {
    state.sourceList = before;
    node.textContent = label;
    node.classList.remove('working');
    showStatus(failText + errText(err), true);
  } finally {
    state.subscribing = false;
  }
}

function subscribeChannel(channel, sourceName, designerName, node) {
  return changeSubscription(
    node,
    () => state.sourceList.push(channelSource(channel, sourceName, designerName)),
    '订阅失败: ',
  );
}

function unsubscribeChannel(channel, node) {
  return changeSubscription(
    node,
    () => (state.sourceList = state.sourceList.filter((s) => s.uuid !== channel.uuid)),
    '取消订阅失败: ',
  );
}

// The chips of both blocks follow the sources and the catalogue; a loaded configuration shows the
// catalogue at hand, or fetches it while there is none yet.
export function wireDiscover() {
  follow(CHANGES.configLoaded, () => (state.discoverGroups.length ? renderChips() : loadDiscover()));
  follow(CHANGES.sourcesChanged, renderChips);
  follow(CHANGES.catalogueChanged, renderChips);
  follow(CHANGES.catalogueStale, () => loadDiscover());
  $('refresh-discover-btn').addEventListener('click', withButtonSpinner($('refresh-discover-btn'), loadDiscover));
}
