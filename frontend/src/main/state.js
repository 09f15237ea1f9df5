// The main page's state for one page life, and the changes through which its panels meet: a
// panel that changes what others show announces it here, and every panel that shows it follows
// the change and renders itself again. No panel calls another panel.
export const state = {
  sourceList: [],
  busy: false,
  vipCheckStarted: false,
  discoverGroups: [],
  vipAuthed: false,
  aboutLoaded: false,
  currentAboutFile: '',
  pendingUpdate: null,
  subscribing: false,
};

export const CHANGES = Object.freeze({
  // The configuration was read from the native side (detail: the reply of get_config);
  // sourceList already holds its sources.
  configLoaded: 'config-loaded',
  // sourceList was edited: a row, a chip, a logout.
  sourcesChanged: 'sources-changed',
  // discoverGroups holds a newly fetched catalogue.
  catalogueChanged: 'catalogue-changed',
  // The catalogue must be fetched again: the VIP route changed, or a VIP login passed.
  catalogueStale: 'catalogue-stale',
});

const followers = new Map(Object.values(CHANGES).map((change) => [change, []]));

// Calls fn(detail) on every announcement of change, after the followers registered before it.
export function follow(change, fn) {
  const list = followers.get(change);
  if (!list) throw new Error(`unknown change: ${change}`);
  list.push(fn);
}

export function announce(change, detail) {
  const list = followers.get(change);
  if (!list) throw new Error(`unknown change: ${change}`);
  for (const fn of list) fn(detail);
}

// The maker's site; the build can point it elsewhere.
export const MAKER_SITE = import.meta.env?.VITE_ZARIVO_SITE || 'https://zarivo.app';
