// The bridge to the program and the state the page's parts share.
const bridgeApi = globalThis.__VAEL__;
export const invoke = bridgeApi && bridgeApi.core && typeof bridgeApi.core.invoke === 'function'
  ? bridgeApi.core.invoke.bind(bridgeApi.core) : null;

export const MAX_ATTACH_BYTES = 26214400;
export const POLL_MS = 5000;
export const STATUS_TICK_MS = 1000;
export const AUTOSAVE_MS = 1500;
export const AUTOSAVE_MAX_MS = 5000;
// How long after the loaded version last changed the poll reads a shared note
// again though the list shows no change (see recheckOpenNote).
export const RECHECK_MS = 12000;
export const SEARCH_MS = 200;
const DISMISSED_KEY = 'vael.dismissedBanners';

// What more than one part reads or changes, as one object: an imported binding
// cannot be assigned to.
export const state = {
  view: 'list',
  currentId: null,
  loadedUpdatedAt: null,
  // The stored version the editor shows (noteVersion); a listed note that differs was changed.
  loadedVersion: null,
  // When (Date.now()) the page last took a new loaded version.
  versionTakenAt: 0,
  previewMode: false,
  scanning: false,
  notes: [],
  categories: [],
  activeFilter: 'all',
  currentAttachments: [],
  currentNoteCategories: [],
  currentAuthors: [],
  status: { peers: [], peerStates: [], connections: [] },
  peers: [],
  justPairedId: null,
  dismissedBanners: loadDismissed(),
  confirmResolve: null,
  pairStep: 'choose',
  // Counts edits, so an answer can tell whether the fields changed while it was on its way.
  editGen: 0,
  // A change made elsewhere to the open note was seen while it had unsaved edits.
  heldRemote: false,
  savesOnTheirWay: 0,
  // The fields as the store last held the open note ({ title, body }); edits
  // with an editGen past `gen` are typed on top of it. The body goes with every
  // save as the text the edit started from.
  base: null,
  // The body of the save on its way, the base of anything sent beside the turns.
  savingBody: null,
  // The open note was deleted on another device: it is shown, not stored.
  noteGone: false,
  // Counts requests as they are sent; seenStoredAt is the count of the last one
  // that found the open note stored, so an older list cannot say it is gone.
  requestClock: 0,
  seenStoredAt: 0,
};

// `dirty`: the fields hold typing not stored yet. The shell hears of each
// change, so that should the page's process or the display go, the program
// can say that such typing was lost.
const pageApi = bridgeApi && bridgeApi.page && typeof bridgeApi.page.unsaved === 'function' ? bridgeApi.page : null;
let dirty = false;
Object.defineProperty(state, 'dirty', {
  enumerable: true,
  get: () => dirty,
  set: (value) => {
    const next = !!value;
    if (next === dirty) return;
    dirty = next;
    if (pageApi) pageApi.unsaved(next);
  },
});

// Calls a part makes to one above it: importing that part would close a
// circle, so app.js, which imports them all, fills these in at start, before it
// wires anything.
export const hooks = {
  // list: a row opens its note; the "+ tag" chip opens the tag manager.
  selectNote: null,
  openTagManager: null,
  // editor: what is drawn around the open note, and the view it opens or
  // leaves; devices: a device renamed shows in the banners.
  setView: null,
  renderAttachments: null,
  renderPreview: null,
  renderBanners: null,
};

const ids = [
  'app', 'titlebar', 'titlebar-context', 'open-devices', 'appbar', 'm-open-devices', 'm-back', 'm-editor-meta',
  'm-attach', 'm-preview', 'm-overflow', 'm-devices-back', 'list-pane', 'search', 'search-hint', 'new-note',
  'chip-row', 'note-list', 'list-empty', 'list-empty-title', 'list-empty-body', 'list-empty-action', 'editor-pane',
  'editor-empty', 'editor-empty-title', 'editor-empty-body', 'empty-show-code', 'empty-enter-code', 'editor',
  'editor-meta', 'attach-note', 'toggle-preview', 'preview-label', 'delete-note', 'save-note', 'editor-scroll',
  'banner-stack', 'note-title', 'tag-row', 'note-body', 'note-blocks', 'md-preview', 'attachments', 'm-delete', 'm-save',
  'attach-input', 'devices-pane', 'sync-now', 'pair-device', 'peer-rows', 'background-mode', 'm-sync-now',
  'm-pair-device', 'statusbar', 'status-own', 'status-own-id', 'status-peers', 'status-storage', 'status-storage-text',
  'status-sync', 'devices-subtitle', 'encryption-note', 'toast-stack', 'pair-title', 'pair-foot-note', 'pair-foot-actions',
  'pair-connect', 'pair-qr', 'pair-ticket-out', 'pair-copy', 'show-fingerprint', 'wait-card', 'wait-title', 'wait-detail',
  'pair-ticket-in', 'pair-input-error', 'pair-input-help', 'pair-scan', 'pair-paste', 'enter-fingerprint',
  'pair-enter-status', 'choose-show', 'choose-enter', 'pair-panel', 'pair-overlay', 'pair-back', 'pair-close', 'pair-cancel',
  'pair-step-choose', 'pair-step-show', 'pair-step-enter', 'confirm-overlay', 'confirm-title', 'confirm-body',
  'confirm-input', 'confirm-cancel', 'confirm-ok', 'popover',
];
export const $ = {};
for (const id of ids) $[id] = document.getElementById(id);

export const narrow = matchMedia('(max-width: 700px), (pointer: coarse) and (max-width: 1024px)');
export const darkQuery = matchMedia('(prefers-color-scheme: dark)');

function loadDismissed() {
  try {
    const text = localStorage.getItem(DISMISSED_KEY);
    if (!text) return new Set();
    const list = JSON.parse(text);
    return new Set(Array.isArray(list) ? list.filter((x) => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}

export function storeDismissed() {
  try {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify([...state.dismissedBanners]));
  } catch {
    // private mode or quota: the banner simply shows again next launch
  }
}
