// Pure rules of the main page: no document, no native side. The page modules call these, and the
// unit tests run them in Node.

export const UNKNOWN_SOURCE = '未知订阅源';
export const DEFAULT_POSITION_TEXT = '默认位置';

// Reads a field's text as an integer (or a decimal) and clamps it to [min, max].
// Returns the value and whether the field must be rewritten and flashed.
export function clampNumber(text, min, max, fallback, decimal = false) {
  const raw = String(text ?? '');
  let parsed = decimal ? Number.parseFloat(raw) : Number.parseInt(raw, 10);
  if (Number.isNaN(parsed)) parsed = fallback;
  const value = Math.min(Math.max(parsed, min), max);
  return { value, rewrite: value !== parsed || raw.trim() === '' };
}

// The integer prefix of an interval field; the fallback when it has none or it is 0.
export function intervalValue(text, fallback) {
  const n = Number.parseInt(String(text ?? ''), 10);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}

export function sensitivityValue(text) {
  const n = Number.parseFloat(String(text ?? ''));
  return Number.isNaN(n) ? 0.1 : n;
}

function cleanSource(s) {
  return {
    uuid: s.uuid,
    url: String(s.url ?? '').trim(),
    name: String(s.name ?? '').trim() || UNKNOWN_SOURCE,
    is_enabled: s.is_enabled,
  };
}

// The whole configuration that a save sends, all 16 keys in their order.
// controls: the page's field values; fresh: the reply of a get_config made during the save.
export function buildConfig(sourceList, controls, fresh) {
  return {
    sources: sourceList.map(cleanSource),
    update_interval_minutes: intervalValue(controls.updateInterval, 5),
    wallpaper_switch_interval_minutes: intervalValue(controls.switchInterval, 3),
    controller_position: controls.controllerPosition || 'right',
    theme_mode: controls.themeMode || 'system',
    news_widget_position: fresh?.news_widget_position ?? null,
    news_widget_monitor: fresh?.news_widget_monitor ?? null,
    vip_token: '',
    vip_username: '',
    vip_password: '',
    main_site_url: '',
    depth_enabled: Boolean(controls.depthEnabled),
    depth_sensitivity: sensitivityValue(controls.depthSensitivity),
    switch_strategy: controls.switchStrategy || 'least_shown',
    auto_clean_cache: Boolean(controls.autoCleanCache),
    use_vip_route: Boolean(controls.useVipRoute),
  };
}

export function newsPositionText(config) {
  const pos = config?.news_widget_position;
  if (!Array.isArray(pos) || pos.length !== 2) return DEFAULT_POSITION_TEXT;
  const text = `X: ${Math.round(pos[0] * 100)}%, Y: ${Math.round(pos[1] * 100)}%`;
  return config.news_widget_monitor ? `指定屏幕  ${text}` : text;
}

// Source URL of a catalogue channel from its feed address.
export function feedUrlToSourceUrl(feedUrl) {
  const url = String(feedUrl ?? '');
  const vip = url.match(/\/vip\/feeds\/([^/]+)\.json$/);
  if (vip) return `/vip/channel/${vip[1]}`;
  const plain = url.match(/\/feeds\/([^/]+)\.json$/);
  if (plain) return `/channel/${plain[1]}`;
  return url;
}

export function subscribedChannelIds(sourceList) {
  const ids = new Set();
  for (const s of sourceList) {
    const m = String(s.url ?? '').match(/\/channel\/([^/]+)$/);
    if (m) ids.add(m[1]);
  }
  return ids;
}

const is169 = (channel) => (channel.aspect_ratios || []).includes('16:9');
export const isOrdinaryChip = (channel) => !channel.is_vip && is169(channel);
export const isVipChip = (channel) => Boolean(channel.is_vip) && is169(channel);

// Calls visit(group, source, designer, channel) for every channel of the catalogue, in order.
// Stops when visit returns true.
export function walkChannels(groups, visit) {
  for (const group of groups || [])
    for (const source of group.sources || [])
      for (const designer of source.designers || [])
        for (const channel of designer.channels || [])
          if (visit(group, source, designer, channel)) return;
}

export function catalogueUuids(groups, filter = () => true) {
  const ids = new Set();
  walkChannels(groups, (_g, _s, _d, channel) => {
    if (filter(channel)) ids.add(channel.uuid);
  });
  return ids;
}

export function independentSources(sourceList, groups) {
  const known = catalogueUuids(groups);
  return sourceList.filter((s) => !known.has(s.uuid));
}

export function channelSource(channel, sourceName, designerName) {
  return {
    uuid: channel.uuid,
    name: channel.title || `${sourceName} - ${designerName}`,
    url: feedUrlToSourceUrl(channel.feed_url),
    is_enabled: true,
  };
}

export function firstOrdinaryChannel(groups) {
  let found = null;
  walkChannels(groups, (_g, source, designer, channel) => {
    if (!isOrdinaryChip(channel)) return false;
    found = channelSource(channel, source.name, designer.name);
    return true;
  });
  return found;
}

export function randomSourceId(random = Math.random) {
  const text = random().toString(36);
  const dot = text.indexOf('.');
  return dot < 0 ? '' : text.slice(dot + 1, dot + 8);
}

// Removes what a logout takes away: VIP catalogue channels of any ratio and "/vip/" sources.
export function withoutVipSources(sourceList, groups) {
  const vip = catalogueUuids(groups, (c) => Boolean(c.is_vip));
  return sourceList.filter((s) => !vip.has(s.uuid) && !String(s.url ?? '').includes('/vip/'));
}

// Places a tooltip of size (w, h) near the pointer inside a view of size (vw, vh).
export function tooltipPlace(pointerX, pointerY, w, h, vw, vh) {
  let left = pointerX + 8;
  let top = pointerY + 12;
  if (top + h > vh - 8) top = pointerY - h - 8;
  if (left + w > vw - 8) left = pointerX - w - 8;
  return { left: Math.max(8, left), top: Math.max(8, top) };
}

export function progressLabel(downloaded, total) {
  return total > 0 ? `下载中 ${Math.round((downloaded / total) * 100)}%` : null;
}

export function isSkippedVersion(version, skipped) {
  return skipped !== null && skipped !== undefined && String(version) === String(skipped);
}

export const filterClientId = (text) => String(text).replace(/[^A-Za-z0-9]/g, '');
export const filterPhone = (text) => String(text).replace(/[^0-9]/g, '');
