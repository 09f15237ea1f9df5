// The controller widget: the item list as a timeline of story dots with date labels along the
// docked screen edge, 15 entries at a time, the story tooltip with its pictures, and clicks that
// make an item current.
import '../styles.css';
import '../news/widgets.css';
import './controller.css';
import { convertFileSrc, currentWindow, invoke, listen } from '../bridge.js';
import { setHidden, setText } from '../main/ui.js';
import { fileOrUrl, hoverReports, redrawOnChange, sameItem } from '../news/common.js';
import { followMarkedDot } from './pulse.js';
import {
  buildTimelineEntries,
  dockSide,
  pickRandom,
  pictureLabel,
  scrolledOffset,
  tooltipPlacement,
  tooltipTime,
  tooltipTitle,
  visibleWindow,
} from './logic.js';

const RELOAD_MS = 60000;
const OPEN_REPORT_MS = 50;
const HIDE_MS = 200;
const SVG = 'http://www.w3.org/2000/svg';
const CHEVRONS = {
  up: 'm18 15-6-6-6 6',
  down: 'm6 9 6 6 6-6',
  left: 'm15 18-6-6 6-6',
  right: 'm9 18 6-6-6-6',
};

const $ = (id) => document.getElementById(id);
const appWindow = currentWindow();

let items = [];
let current = null;
let side = 'right';
let scrollOffset = 0;
let tooltip = null; // {root, body, arrow}

const logSwitchFailure = (err) => console.error('Failed to switch index:', err);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function chevronIcon(path) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  const line = document.createElementNS(SVG, 'path');
  line.setAttribute('d', path);
  svg.append(line);
  return svg;
}

export function applyControllerLayout() {
  const arrangement = `side-${side}`;
  if (document.body.className !== arrangement) document.body.className = arrangement;
  const across = side === 'top' || side === 'bottom';
  for (const [id, path] of [
    ['btn-prev', across ? CHEVRONS.left : CHEVRONS.up],
    ['btn-next', across ? CHEVRONS.right : CHEVRONS.down],
  ]) {
    const button = $(id);
    redrawOnChange(button, path, () => {
      const count = button.querySelector('.chevron-count') ?? el('span', 'chevron-count');
      button.replaceChildren(chevronIcon(path), count);
    });
    setHidden(button, false);
  }
}

// ---- tooltip ----------------------------------------------------------------------------------

const reports = hoverReports({
  openDelay: OPEN_REPORT_MS,
  closeDelay: HIDE_MS,
  onOpen: () => report(true),
  onClose: () => {
    report(false);
    fadeTooltip();
  },
});

function report(isOpen) {
  invoke('set_tooltip_state', { isOpen }).catch((err) => console.error('Failed to set tooltip state:', err));
}

function fadeTooltip() {
  if (!tooltip) return;
  tooltip.root.classList.remove('is-shown', 'takes-pointer');
}

function ensureTooltip() {
  if (tooltip) return tooltip;
  const root = el('div', 'group-tooltip');
  root.id = 'group-tooltip';
  const body = el('div', 'tooltip-body glass glass-over-page thin-scroll');
  const arrow = el('div', 'tooltip-arrow');
  root.append(body, arrow);
  root.addEventListener('mouseenter', reports.keep);
  root.addEventListener('mouseleave', reports.leave);
  document.body.append(root);
  tooltip = { root, body, arrow };
  return tooltip;
}

function tooltipPicture(pair, groupSize) {
  const { item, index } = pair;
  const src = fileOrUrl(item.local_image_path, item.image_url, convertFileSrc);
  if (!src) return null;
  const label = pictureLabel(item, groupSize);
  const box = el('div', 'tooltip-picture');
  box.classList.toggle('is-current', sameItem(item, current));
  const img = el('img');
  img.alt = label;
  img.draggable = false;
  img.src = src;
  box.append(img);
  if (label) box.append(el('div', 'tooltip-label', label));
  box.addEventListener('click', () => invoke('set_current_index', { index }).catch(logSwitchFailure));
  return box;
}

function fillTooltip(body, group) {
  const pictures = group.map((pair) => tooltipPicture(pair, group.length)).filter(Boolean);
  const first = group[0].item;
  const title = el('div', 'tooltip-title');
  const icon = fileOrUrl(first.local_favicon_path, first.favicon, convertFileSrc);
  if (icon) {
    const img = el('img', 'tooltip-icon');
    img.alt = '';
    img.draggable = false;
    img.src = icon;
    title.append(img);
  }
  title.append(document.createTextNode(tooltipTitle(first)));
  const row = el('div', 'tooltip-info');
  row.append(title, el('div', 'tooltip-time', tooltipTime(first)));
  body.replaceChildren(...pictures, row);
}

export function showGroupTooltip(hitArea, group) {
  const { root, body } = ensureTooltip();
  fillTooltip(body, group);
  root.dataset.side = side;
  const rect = hitArea.getBoundingClientRect();
  const place = tooltipPlacement(side, rect, { width: root.offsetWidth, height: root.offsetHeight });
  root.style.left = `${place.left}px`;
  root.style.top = `${place.top}px`;
  root.classList.add('takes-pointer');
  requestAnimationFrame(() => root.classList.add('is-shown'));
}

// ---- timeline ---------------------------------------------------------------------------------

function markDot(dot, marked) {
  dot.classList.toggle('is-marked', marked);
}

function dotNode(group) {
  const hit = el('div', 'dot-hit');
  hit.append(el('div', 'dot'));
  markDot(hit, group.some(({ item }) => sameItem(item, current)));
  hit.addEventListener('mouseenter', () => {
    reports.enter();
    showGroupTooltip(hit, group);
  });
  hit.addEventListener('mouseleave', reports.leave);
  hit.addEventListener('click', () => {
    const before = [...$('timeline-dots').querySelectorAll('.dot-hit.is-marked')];
    for (const dot of before) markDot(dot, false);
    markDot(hit, true);
    const chosen = pickRandom(group);
    invoke('set_current_index', { index: chosen.index }).catch((err) => {
      markDot(hit, false);
      for (const dot of before) markDot(dot, true);
      logSwitchFailure(err);
    });
  });
  return hit;
}

function setCount(id, count) {
  const counter = $(id).querySelector('.chevron-count');
  if (counter) setText(counter, count > 0 ? String(count) : '');
}

function setChevron(id, count, dimmed) {
  $(id).classList.toggle('is-dimmed', dimmed);
  setCount(id, count);
}

// What a visible entry shows: a date label's text, or a dot's items (their list positions and
// everything the tooltip shows) and whether it is marked.
function entryKey(entry) {
  if (entry.kind === 'date') return ['date', entry.text];
  return ['dot', entry.group.some(({ item }) => sameItem(item, current)), entry.group];
}

export function renderTimeline() {
  const dots = $('timeline-dots');
  const entries = buildTimelineEntries(items);
  if (entries.length === 0) {
    redrawOnChange(dots, '[]', () => dots.replaceChildren());
    // Nothing is hidden on either side: the chevrons keep their look but show no counts.
    setCount('btn-prev', 0);
    setCount('btn-next', 0);
    return;
  }
  const view = visibleWindow(entries, scrollOffset);
  scrollOffset = view.offset;
  setChevron('btn-prev', view.olderDots, view.prevDimmed);
  setChevron('btn-next', view.newerDots, view.nextDimmed);
  const shown = entries.slice(view.start, view.end);
  // The same entries keep their nodes, and the dots their listeners and their look.
  redrawOnChange(dots, JSON.stringify(shown.map(entryKey)), () =>
    dots.replaceChildren(...shown.map((entry) => (entry.kind === 'date' ? el('div', 'date-label', entry.text) : dotNode(entry.group)))),
  );
}

function scroll(direction) {
  const next = scrolledOffset(scrollOffset, buildTimelineEntries(items).length, direction);
  if (next === null) return;
  scrollOffset = next;
  renderTimeline();
}

export async function refreshTimeline() {
  try {
    const config = await invoke('get_config');
    const item = await invoke('get_current_item');
    const list = await invoke('get_all_items');
    side = dockSide(config?.controller_position);
    current = item ?? null;
    items = Array.isArray(list) ? list : [];
    applyControllerLayout();
    renderTimeline();
  } catch (err) {
    console.error('Failed to fetch data:', err);
  }
}

function initControllerDrag() {
  $('app').addEventListener('mousedown', (event) => {
    if (event.target.closest('.dot-hit, .chevron')) return;
    appWindow.startDragging().catch((err) => console.error(err));
  });
}

async function initController() {
  await refreshTimeline();
  await listen('data-updated', () => refreshTimeline());
  setInterval(refreshTimeline, RELOAD_MS);
  $('btn-prev').addEventListener('click', () => scroll('older'));
  $('btn-next').addEventListener('click', () => scroll('newer'));
  window.addEventListener('wheel', (event) => {
    if (event.deltaY < 0) scroll('older');
    else if (event.deltaY > 0) scroll('newer');
  });
}

document.addEventListener('contextmenu', (event) => event.preventDefault());

function start() {
  initControllerDrag();
  followMarkedDot(appWindow);
  initController();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
