// Pure rules of the news widget: the caption's time, the designer buttons of a story and the
// drag tracking that decides when the widget's new place is saved.
import { monthDay, pad2, parseTime, sameItem, textOf } from './common.js';

export const NO_TITLE = '无标题';
export const DEFAULT_DESIGNER = '默认';
export const NO_TIME = '--:--';

// MM-DD HH:mm in local time; "--:--" without a time or for a text that does not parse.
export function formatNewsTime(publishTime) {
  const date = parseTime(publishTime);
  if (!date) return NO_TIME;
  return `${monthDay(date)} ${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

// One button per item of the shown item's story, in list order.
// look: 'current' (the current item's), 'single' (the only one, not current) or 'live'.
export function designerButtons(items, shown, current) {
  const story = textOf(shown?.news_url);
  if (!story) return [];
  const members = [];
  items.forEach((item, index) => {
    if (textOf(item?.news_url) === story) members.push({ item, index });
  });
  return members.map(({ item, index }) => {
    const isCurrent = sameItem(item, current);
    const look = isCurrent ? 'current' : members.length === 1 ? 'single' : 'live';
    return { index, label: textOf(item.designer) || DEFAULT_DESIGNER, look, live: look === 'live' };
  });
}

export const PRESS_TIMEOUT_MS = 1000;
export const SAVE_DELAY_MS = 300;

// Drag tracking: idle -> pressed on a qualifying press (from any state, dropping a pending save);
// pressed -> idle 1 s later when no window move followed; pressed or moving -> moving on each
// window move; moving -> idle with onSave() 300 ms after the last move, unless a press came since.
export class DragTracker {
  constructor({ onSave, timers = globalThis }) {
    this.onSave = onSave;
    this.timers = timers;
    this.state = 'idle';
    this.presses = 0;
    this.pressTimer = null;
    this.saveTimer = null;
  }

  #clear(name) {
    if (this[name] !== null) this.timers.clearTimeout(this[name]);
    this[name] = null;
  }

  press() {
    this.presses += 1;
    this.state = 'pressed';
    this.#clear('saveTimer');
    this.#clear('pressTimer');
    this.pressTimer = this.timers.setTimeout(() => {
      this.pressTimer = null;
      if (this.state === 'pressed') this.state = 'idle';
    }, PRESS_TIMEOUT_MS);
  }

  moved() {
    if (this.state === 'idle') return;
    this.#clear('pressTimer');
    this.state = 'moving';
    this.#clear('saveTimer');
    const pressesAtMove = this.presses;
    this.saveTimer = this.timers.setTimeout(() => {
      this.saveTimer = null;
      if (this.presses !== pressesAtMove) return;
      this.state = 'idle';
      this.onSave();
    }, SAVE_DELAY_MS);
  }
}
