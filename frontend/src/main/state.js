// The main page's state for one page life.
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

// The maker's site; the build can point it elsewhere.
export const MAKER_SITE = import.meta.env?.VITE_ZARIVO_SITE || 'https://zarivo.app';
