// Rules shared by the two desktop widgets (the news page and the controller page): item identity,
// the address of an item's cached or remote file, the delayed hover reports, and redrawing a part
// of the page only when what it shows has changed.

export const textOf = (value) => (value === null || value === undefined ? '' : String(value));

// An item is the current one when the uuids match; two absent uuids count as equal.
export function sameItem(a, b) {
  if (!a || !b) return false;
  return (a.uuid ?? null) === (b.uuid ?? null);
}

// The cached file through its asset URL when there is one, else the remote address, else ''.
export function fileOrUrl(localPath, url, toAssetUrl) {
  if (textOf(localPath)) return toAssetUrl(localPath);
  return textOf(url);
}

// Delayed open and close reports of a hover: enter() schedules an open report unless one is
// pending and cancels a pending close; leave() cancels a pending open and schedules a close;
// keep() only cancels a pending close. timers: {setTimeout, clearTimeout}.
export function hoverReports({ openDelay, closeDelay, onOpen, onClose, timers = globalThis }) {
  let openTimer = null;
  let closeTimer = null;
  const cancelClose = () => {
    if (closeTimer !== null) timers.clearTimeout(closeTimer);
    closeTimer = null;
  };
  const cancelOpen = () => {
    if (openTimer !== null) timers.clearTimeout(openTimer);
    openTimer = null;
  };
  return {
    enter() {
      cancelClose();
      if (openTimer !== null) return;
      openTimer = timers.setTimeout(() => {
        openTimer = null;
        onOpen();
      }, openDelay);
    },
    leave() {
      cancelOpen();
      cancelClose();
      closeTimer = timers.setTimeout(() => {
        closeTimer = null;
        onClose();
      }, closeDelay);
    },
    keep: cancelClose,
    get openPending() {
      return openTimer !== null;
    },
    get closePending() {
      return closeTimer !== null;
    },
  };
}

export const pad2 = (n) => String(n).padStart(2, '0');

// A date-time text as the web view parses it, or null when it is empty or does not parse.
export function parseTime(text) {
  const raw = textOf(text);
  if (!raw) return null;
  const date = new Date(raw);
  return Number.isNaN(date.getTime()) ? null : date;
}

// MM-DD of a local date.
export const monthDay = (date) => `${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;

// The key each part was last drawn with. The widgets load their data every 60 s and on every
// "data-updated" event, nearly always the same data: drawing it again would make new nodes,
// listeners and icon requests each time and queue a style, layout and paint pass of the view,
// which the web process pays for in memory it keeps.
const drawnWith = new WeakMap();

// Runs draw() when `key` (a text naming everything the drawing shows) differs from the key `part`
// was last drawn with, and answers whether it ran.
export function redrawOnChange(part, key, draw) {
  if (drawnWith.has(part) && drawnWith.get(part) === key) return false;
  drawnWith.set(part, key);
  draw();
  return true;
}
