// Pure rules of the controller widget: the dock side, the timeline entries (date labels and story
// dots), the visible window of 15 entries scrolled by 3, and the tooltip's texts and placement.
import { DEFAULT_DESIGNER } from '../news/logic.js';
import { monthDay, parseTime, textOf } from '../news/common.js';

export const VISIBLE_SLOTS = 15;
export const SCROLL_STEP = 3;
export const NO_TITLE = 'No Title';
export const TITLE_LIMIT = 50;

export function dockSide(position) {
  const side = textOf(position) || 'right';
  return side === 'left' || side === 'top' || side === 'bottom' ? side : 'right';
}

// A missing or unreadable publish_time counts as the epoch.
const timeValue = (item) => parseTime(item?.publish_time)?.getTime() ?? 0;

// Entries oldest to newest: {kind: 'date', text: 'MM-DD'} wherever the date of a story's first
// item differs from the last label, and {kind: 'dot', group: [{item, index}, ...]} per story.
export function buildTimelineEntries(items) {
  const sorted = items.map((item, index) => ({ item, index })).sort((a, b) => timeValue(a.item) - timeValue(b.item));
  const groups = [];
  const byStory = new Map();
  for (const pair of sorted) {
    const story = textOf(pair.item?.news_url);
    if (!story) {
      groups.push([pair]);
      continue;
    }
    let group = byStory.get(story);
    if (!group) {
      group = [];
      byStory.set(story, group);
      groups.push(group);
    }
    group.push(pair);
  }
  const entries = [];
  let lastLabel = null;
  for (const group of groups) {
    const date = parseTime(group[0].item?.publish_time);
    if (date) {
      const label = monthDay(date);
      if (label !== lastLabel) entries.push({ kind: 'date', text: label });
      lastLabel = label;
    }
    entries.push({ kind: 'dot', group });
  }
  return entries;
}

export const highestOffset = (count, slots = VISIBLE_SLOTS) => Math.max(0, count - slots);

// The run of entries shown for a scroll offset (entries hidden on the newest side), with the
// number of dots hidden on either side and whether each chevron has anything left to reveal.
export function visibleWindow(entries, scrollOffset, slots = VISIBLE_SLOTS) {
  const count = entries.length;
  const max = highestOffset(count, slots);
  const offset = Math.min(Math.max(0, scrollOffset), max);
  const end = count - offset;
  const start = Math.max(0, end - slots);
  const dots = (from, to) => entries.slice(from, to).filter((e) => e.kind === 'dot').length;
  return {
    offset,
    start,
    end,
    olderDots: dots(0, start),
    newerDots: dots(end, count),
    prevDimmed: offset >= max,
    nextDimmed: offset === 0,
  };
}

// direction 'older' (wheel up, btn-prev) or 'newer' (wheel down, btn-next); null when nothing moves.
export function scrolledOffset(offset, count, direction, slots = VISIBLE_SLOTS) {
  const max = highestOffset(count, slots);
  if (direction === 'older') return offset < max ? Math.min(offset + SCROLL_STEP, max) : null;
  return offset > 0 ? Math.max(offset - SCROLL_STEP, 0) : null;
}

export function tooltipTitle(item) {
  const title = textOf(item?.news_title) || textOf(item?.image_title) || NO_TITLE;
  return title.slice(0, TITLE_LIMIT);
}

export function tooltipTime(item, locale) {
  const date = parseTime(item?.publish_time);
  if (!date) return '';
  return date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

export function pictureLabel(item, groupSize) {
  return textOf(item?.designer) || (groupSize > 1 ? DEFAULT_DESIGNER : '');
}

export const TOOLTIP_GAP = 12;

// Top-left corner of the tooltip (fixed position) beside a dot's hit area
// (rect {left, top, width, height}) for a tooltip of the given size.
export function tooltipPlacement(side, rect, size) {
  const centreX = rect.left + rect.width / 2;
  const centreY = rect.top + rect.height / 2;
  switch (side) {
    case 'left':
      return { left: rect.left + rect.width + TOOLTIP_GAP, top: centreY - size.height / 2 };
    case 'top':
      return { left: centreX - size.width / 2, top: rect.top + rect.height + TOOLTIP_GAP };
    case 'bottom':
      return { left: centreX - size.width / 2, top: rect.top - TOOLTIP_GAP - size.height };
    default:
      return { left: rect.left - TOOLTIP_GAP - size.width, top: centreY - size.height / 2 };
  }
}

// A uniformly chosen member of a story; random() gives a number in [0, 1).
export function pickRandom(group, random = Math.random) {
  return group[Math.min(group.length - 1, Math.floor(random() * group.length))];
}
