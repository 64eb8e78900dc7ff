// The whole behaviour of the page. It reaches the program only through the
// shell's command bridge and learns of every change by polling.
'use strict';

// ---------- bridge and state ----------

const bridgeApi = globalThis.__VAEL__;
const invoke = bridgeApi && bridgeApi.core && typeof bridgeApi.core.invoke === 'function'
  ? bridgeApi.core.invoke.bind(bridgeApi.core) : null;

export const MAX_ATTACH_BYTES = 26214400;
const POLL_MS = 5000;
const STATUS_TICK_MS = 1000;
const AUTOSAVE_MS = 1500;
const AUTOSAVE_MAX_MS = 5000;
const NOT_FOUND = 'note not found';
const SEARCH_MS = 200;
const DISMISSED_KEY = 'vael.dismissedBanners';

let view = 'list';
let currentId = null;
let loadedUpdatedAt = null;
let dirty = false;
let previewMode = false;
let syncing = false;
let pairing = false;
let scanning = false;
let notes = [];
let categories = [];
let activeFilter = 'all';
let currentAttachments = [];
let currentNoteCategories = [];
let currentAuthors = [];
let status = { peers: [], peerStates: [], connections: [] };
let peers = [];
let justPairedId = null;
let offlineBannerDismissed = false;
let pairPollTimer = null;
let saveDebounce = null;
let dismissedBanners = loadDismissed();
let popoverCloser = null;
let confirmResolve = null;
let confirmDismiss = false;
let mdPromise = null;
let pairStep = 'choose';
let searchTimer = null;
// Counts edits, so an answer can tell whether the fields changed while it was on its way.
let editGen = 0;
// A change made elsewhere to the open note was seen while it had unsaved edits.
let heldRemote = false;
let savesOnTheirWay = 0;
// The fields as the store last held the open note ({ title, body }); edits
// with an editGen past `gen` are typed on top of it. The body goes with every
// save as the text the edit started from.
let base = null;
// The body of the save on its way, the base of anything sent beside the turns.
let savingBody = null;
let noteIo = Promise.resolve();
// editGen when the open note was opened.
let openedGen = 0;
// The open note was deleted on another device: it is shown, not stored.
let noteGone = false;
// When the oldest edit not yet sent was typed (ms), null when there is none.
let firstUnsavedAt = null;
// Counts requests as they are sent; seenStoredAt is the count of the last one
// that found the open note stored, so an older list cannot say it is gone.
let requestClock = 0;
let seenStoredAt = 0;

const ids = [
  'app', 'titlebar', 'titlebar-context', 'open-devices', 'appbar', 'm-open-devices', 'm-back', 'm-editor-meta',
  'm-attach', 'm-preview', 'm-overflow', 'm-devices-back', 'list-pane', 'search', 'search-hint', 'new-note',
  'chip-row', 'note-list', 'list-empty', 'list-empty-title', 'list-empty-body', 'list-empty-action', 'editor-pane',
  'editor-empty', 'editor-empty-title', 'editor-empty-body', 'empty-show-code', 'empty-enter-code', 'editor',
  'editor-meta', 'attach-note', 'toggle-preview', 'preview-label', 'delete-note', 'save-note', 'editor-scroll',
  'banner-stack', 'note-title', 'tag-row', 'note-body', 'md-preview', 'attachments', 'm-delete', 'm-save',
  'attach-input', 'devices-pane', 'sync-now', 'pair-device', 'peer-rows', 'background-mode', 'm-sync-now',
  'm-pair-device', 'statusbar', 'status-own', 'status-own-id', 'status-peers', 'status-storage', 'status-storage-text',
  'status-sync', 'devices-subtitle', 'encryption-note', 'toast-stack', 'pair-title', 'pair-foot-note', 'pair-foot-actions',
  'pair-connect', 'pair-qr', 'pair-ticket-out', 'pair-copy', 'show-fingerprint', 'wait-card', 'wait-title', 'wait-detail',
  'pair-ticket-in', 'pair-input-error', 'pair-input-help', 'pair-scan', 'pair-paste', 'enter-fingerprint',
  'pair-enter-status', 'choose-show', 'choose-enter', 'pair-panel', 'pair-overlay', 'pair-back', 'pair-close', 'pair-cancel',
  'pair-step-choose', 'pair-step-show', 'pair-step-enter', 'confirm-overlay', 'confirm-title', 'confirm-body',
  'confirm-input', 'confirm-cancel', 'confirm-ok', 'popover',
];
const $ = {};
for (const id of ids) $[id] = document.getElementById(id);

const narrow = matchMedia('(max-width: 700px), (pointer: coarse) and (max-width: 1024px)');
const darkQuery = matchMedia('(prefers-color-scheme: dark)');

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

function storeDismissed() {
  try {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify([...dismissedBanners]));
  } catch {
    // private mode or quota: the banner simply shows again next launch
  }
}

// ---------- helpers ----------

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = text;
  return e;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgEl(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  return e;
}

export function icon(name, cls = 'ico') {
  const s = svgEl('svg', { class: cls, 'aria-hidden': 'true' });
  s.appendChild(svgEl('use', { href: '#i-' + name }));
  return s;
}

const MARK_VARIANTS = {
  'two-color': { a: '#4F8A5B', b: '#8E5A86', fill: '#4A3C55' },
  dark: { a: '#7CBF89', b: '#C289B8', fill: '#B9A3CC' },
};

export function markStroke(size) {
  if (size >= 44) return 3.5;
  if (size >= 32) return 5;
  if (size >= 18) return 7;
  return 10;
}

export function prefersDark() {
  return darkQuery.matches;
}

export function resolvedVariant(variant) {
  return variant === 'two-color' && prefersDark() ? 'dark' : variant;
}

export function markSvg(variant, size) {
  const s = svgEl('svg', { viewBox: '0 0 88 88', width: size, height: size, 'aria-hidden': 'true' });
  const square = (x, extra) => svgEl('rect', { x, y: x, width: 52, height: 52, rx: 19, fill: 'none', ...extra });
  if (variant === 'dashed' || variant === 'dashed-color') {
    const c = MARK_VARIANTS[prefersDark() ? 'dark' : 'two-color'];
    const plain = variant === 'dashed';
    s.setAttribute('opacity', plain ? '0.4' : '0.5');
    const dash = plain ? '5 5' : '6 6';
    s.appendChild(square(6, { stroke: plain ? 'currentColor' : c.a, 'stroke-width': 3, 'stroke-dasharray': dash }));
    s.appendChild(square(30, { stroke: plain ? 'currentColor' : c.b, 'stroke-width': 3, 'stroke-dasharray': dash }));
    return s;
  }
  const c = MARK_VARIANTS[variant] || MARK_VARIANTS['two-color'];
  const w = markStroke(size);
  s.appendChild(square(6, { stroke: c.a, 'stroke-width': w }));
  s.appendChild(square(30, { stroke: c.b, 'stroke-width': w }));
  const g = svgEl('g', { 'clip-path': 'url(#vaelClip)' });
  g.appendChild(svgEl('rect', { x: 30, y: 30, width: 52, height: 52, rx: 19, fill: c.fill }));
  s.appendChild(g);
  return s;
}

export function paintMarkSlots(root = document) {
  for (const slot of root.querySelectorAll('.mark-slot[data-mark]')) {
    const size = Number(slot.dataset.markSize) || 20;
    slot.replaceChildren(markSvg(resolvedVariant(slot.dataset.mark), size));
  }
}

const roundHalfUp = (x) => Math.floor(x + 0.5);

export function relTime(t, now = Date.now() / 1000) {
  if (!t) return '';
  const s = Math.max(0, roundHalfUp(now - t));
  if (s < 45) return 'JUST NOW';
  if (s < 3600) return roundHalfUp(s / 60) + 'M AGO';
  if (s < 86400) return roundHalfUp(s / 3600) + 'H AGO';
  const days = roundHalfUp(s / 86400);
  if (days === 1) return 'YESTERDAY';
  if (days < 7) return days + 'D AGO';
  if (days < 56) return roundHalfUp(days / 7) + 'W AGO';
  return roundHalfUp(days / 30) + 'MO AGO';
}

export function clockTime(t) {
  if (!t) return '';
  return new Date(t * 1000).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
}

export function humanSize(n) {
  const oneDecimal = (x) => (roundHalfUp(x * 10) / 10).toFixed(1);
  if (n < 1024) return n + ' B';
  if (n < 1048576) return oneDecimal(n / 1024) + ' KB';
  return oneDecimal(n / 1048576) + ' MB';
}

export function idLabel(id) {
  return id ? 'device-' + String(id).slice(0, 4) : 'unknown device';
}

export function deviceName(id, nickname) {
  if (nickname) return nickname;
  if (id && id === status.endpointId) return status.deviceName || idLabel(id);
  return idLabel(id);
}

export function peerColor(id, ownId) {
  if (!id || id === ownId) return 'moss';
  let sum = 0;
  for (let i = 0; i < id.length; i++) sum += id.charCodeAt(i);
  return sum % 2 === 0 ? 'plum' : 'moss';
}

function ownName() {
  return deviceName(status.endpointId, null);
}

// ---------- pure rules ----------

// Every run of white space holding a line break becomes one blank.
export function flattenTitle(text) {
  return text.replace(/\s+/g, (run) => (/[\n\r\u2028\u2029]/.test(run) ? ' ' : run)).trim();
}

// The link always stands on a line of its own.
export function insertLinkText(before, after, link) {
  const prefix = before === '' || before.endsWith('\n') ? '' : '\n';
  const suffix = after === '' || after.startsWith('\n') ? '\n' : '\n\n';
  return { text: before + prefix + link + suffix + after, caret: (before + prefix + link + suffix).length };
}

// Beyond this many differing characters the middle counts as replaced whole.
const DIFF_BUDGET = 2000;

// How `b` is made from `a` (both arrays of characters): runs of ['=', n],
// ['-', n] and ['+', n] in order, kept, removed from a, added from b.
function diffRuns(a, b) {
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const x = a.slice(head, a.length - tail);
  const y = b.slice(head, b.length - tail);
  const runs = [];
  const push = (op, n) => {
    if (n === 0) return;
    const last = runs[runs.length - 1];
    if (last && last[0] === op) last[1] += n;
    else runs.push([op, n]);
  };
  push('=', head);
  for (const [op, n] of middleRuns(x, y)) push(op, n);
  push('=', tail);
  return runs;
}

// Shortest edit of x into y (Myers), or all of x replaced by all of y past the budget.
function middleRuns(x, y) {
  const n = x.length;
  const m = y.length;
  if (n === 0 || m === 0) return [['-', n], ['+', m]];
  const max = Math.min(n + m, DIFF_BUDGET);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = []; // trace[d][k + d]: the furthest x on diagonal k before step d
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice(off - d, off + d + 1));
    for (let k = -d; k <= d; k += 2) {
      let i = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let j = i - k;
      while (i < n && j < m && x[i] === y[j]) {
        i++;
        j++;
      }
      v[off + k] = i;
      if (i >= n && j >= m) return backtrack(trace, n, m, d);
    }
  }
  return [['-', n], ['+', m]];
}

function backtrack(trace, n, m, dEnd) {
  const steps = [];
  let i = n;
  let j = m;
  for (let d = dEnd; d > 0; d--) {
    const prev = (k) => trace[d][k + d];
    const k = i - j;
    const down = k === -d || (k !== d && prev(k - 1) < prev(k + 1));
    const pk = down ? k + 1 : k - 1;
    const pi = prev(pk);
    const pj = pi - pk;
    while (i > (down ? pi : pi + 1) && j > (down ? pj + 1 : pj)) {
      steps.push('=');
      i--;
      j--;
    }
    steps.push(down ? '+' : '-');
    i = pi;
    j = pj;
  }
  for (; i > 0; i--) steps.push('=');
  const runs = [];
  for (let s = steps.length - 1; s >= 0; s--) {
    const last = runs[runs.length - 1];
    if (last && last[0] === steps[s]) last[1]++;
    else runs.push([steps[s], 1]);
  }
  return runs;
}

// The edits that turned `base` into `typed`, carried onto `fresh` (another
// version of `base`) where base's characters now stand, so that neither the
// typing nor what `fresh` brought is lost. An insertion goes before the first
// following base character that `fresh` kept, else at its end.
export function rebaseTyping(base, typed, fresh) {
  const b = Array.from(base);
  const t = Array.from(typed);
  const f = Array.from(fresh);
  const at = new Array(b.length).fill(-1);
  let i = 0;
  let k = 0;
  for (const [op, n] of diffRuns(b, f)) {
    if (op === '=') for (let c = 0; c < n; c++) at[i++] = k++;
    else if (op === '-') i += n;
    else k += n;
  }
  const gap = (from) => {
    for (let c = from; c < b.length; c++) if (at[c] >= 0) return at[c];
    return f.length;
  };
  const steps = [];
  i = 0;
  let j = 0;
  for (const [op, n] of diffRuns(b, t)) {
    if (op === '=') {
      i += n;
      j += n;
    } else if (op === '-') {
      for (let c = i; c < i + n; c++) if (at[c] >= 0) steps.push({ pos: at[c], remove: 1, text: [], seq: steps.length });
      i += n;
    } else {
      steps.push({ pos: gap(i), remove: 0, text: t.slice(j, j + n), seq: steps.length });
      j += n;
    }
  }
  // From the end backwards so every position still holds; at one position the
  // removal first, insertions in reverse so they end up in typing order.
  steps.sort((p, q) => q.pos - p.pos || q.remove - p.remove || q.seq - p.seq);
  for (const s of steps) f.splice(s.pos, s.remove, ...s.text);
  return f.join('');
}

function nameSeparator(i, n) {
  if (i < n - 2) return ', ';
  if (i === n - 2) return ' and ';
  return '';
}

export function joinNames(names) {
  return names.map((name, i) => name + nameSeparator(i, names.length)).join('');
}

export function allOffline(peerList, peerStates) {
  if (!(peerList || []).some((p) => p.authorized)) return false;
  return !(peerStates || []).some((s) => s.state === 'live' || s.state === 'connecting');
}

// The match is found case-insensitively on the preview's own indices: each
// character is lower-cased on its own and mapped back, since lower-casing may
// change the length ("İ" becomes two code units).
export function findMatch(text, query) {
  const q = query.toLowerCase();
  if (!q) return null;
  let lowered = '';
  const startOf = [];
  const endOf = [];
  let i = 0;
  for (const ch of text) {
    const lc = ch.toLowerCase();
    for (let k = 0; k < lc.length; k++) {
      startOf.push(i);
      endOf.push(i + ch.length);
    }
    lowered += lc;
    i += ch.length;
  }
  const p = lowered.indexOf(q);
  if (p < 0) return null;
  return { start: startOf[p], end: endOf[p + q.length - 1] };
}

export function excerpt(preview, query) {
  const text = preview || '';
  const frag = document.createDocumentFragment();
  const m = findMatch(text, query);
  if (!m) {
    frag.append(text);
    return frag;
  }
  const cut = Math.max(0, m.start - 24);
  if (cut > 0) frag.append('…');
  frag.append(text.slice(cut, m.start));
  frag.append(el('mark', null, text.slice(m.start, m.end)));
  frag.append(text.slice(m.end));
  return frag;
}

// ---------- errors ----------

export function errText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  try {
    const j = JSON.stringify(err);
    if (j !== undefined) return j;
  } catch {
    // falls through to the plain form
  }
  return String(err);
}

function logError(context, err) {
  console.error(context, err);
  showToast(context + ': ' + errText(err), { ms: 6000 });
}

function logQuiet(context, err) {
  console.error(context, err);
}

// ---------- views ----------

function setView(next) {
  view = next;
  $['devices-pane'].hidden = next !== 'devices';
  $['list-pane'].hidden = next === 'devices';
  $['editor-pane'].hidden = next === 'devices';
  document.body.dataset.view = next;
  for (const g of document.querySelectorAll('.appbar-group')) g.hidden = g.dataset.mode !== next;
  $['titlebar-context'].textContent = next === 'devices' ? '— Devices' : '';
  $['open-devices'].classList.toggle('is-emphasised', next === 'devices');
  renderStatusBar();
  if (next === 'devices') refreshDevices().catch((e) => logError('load devices failed', e));
}

function backToList() {
  saveCurrentSilently({ refresh: true }).catch((e) => logQuiet('auto-save failed', e));
  setView('list');
}

function leaveDevices() {
  setView(currentId ? 'editor' : 'list');
}

function handleBack() {
  if (scanning) {
    import('@vael/barcode-scanner').then((m) => m.cancel()).catch((e) => logQuiet('scan cancel failed', e));
    return true;
  }
  if (!$.popover.hidden) {
    closePopover();
    return true;
  }
  if (confirmResolve) {
    dismissConfirmDialog();
    return true;
  }
  if (!$['pair-overlay'].hidden) {
    if (pairStep !== 'choose') backToChoose();
    else closePairing();
    return true;
  }
  if (view === 'editor') {
    backToList();
    return true;
  }
  if (view === 'devices') {
    setView('list');
    return true;
  }
  return false;
}

// ---------- status ----------

async function refreshStatus() {
  try {
    const s = await invoke('get_status');
    status = s || { peers: [], peerStates: [], connections: [] };
    peers = Array.isArray(status.peers) ? status.peers : [];
    renderStatusBar();
  } catch (e) {
    logQuiet('status refresh failed', e);
  }
}

const UI_LABEL = { live: 'LIVE', reconnecting: 'RECONNECTING', offline: 'OFFLINE' };

export function peerUiState(state) {
  if (state === 'live') return 'live';
  if (state === 'connecting' || state === 'backoff') return 'reconnecting';
  return 'offline';
}

// The backend lists connections oldest first, so the last record for a peer is its current path.
export function connectionTypeFor(id, connections = status.connections) {
  const mine = (connections || []).filter((c) => c.remote === id);
  if (mine.length === 0) return null;
  const kind = String(mine[mine.length - 1].pathKind || '').toLowerCase();
  if (kind.includes('relay')) return 'RELAYED';
  if (kind.includes('direct')) return 'DIRECT';
  return null;
}

export function dotClass(uiState, id, offset = 0, ownId = status.endpointId) {
  if (uiState === 'live') {
    return 'dot dot-live dot-' + peerColor(id, ownId) + (offset % 2 === 1 ? ' dot-offset' : '');
  }
  return uiState === 'reconnecting' ? 'dot dot-reconnecting' : 'dot dot-offline';
}

const sinceText = (t, now) => relTime(t, now).replace(' AGO', '');

// What the bar shows for a status; `narrow` and `view` pick the short forms and the hidden sync item.
export function statusBarModel(st, peerList, { narrow: isNarrow = false, view: shownView = 'list', now } = {}) {
  const states = st.peerStates || [];
  const authorised = (peerList || []).filter((p) => p.authorized);
  const out = {
    own: (st.deviceName || idLabel(st.endpointId)).toUpperCase(),
    ownTitle: st.endpointId || '',
    peers: [],
    storage: st.storageEncrypted === true
      ? (isNarrow ? 'ENCRYPTED' : 'ENCRYPTED AT REST')
      : (isNarrow ? 'NOT ENCRYPTED' : 'NOT ENCRYPTED AT REST'),
    storageTitle: st.keystoreStatus || '',
    sync: st.lastSyncAt ? 'SYNCED ' + sinceText(st.lastSyncAt, now) : 'NOT SYNCED YET',
    syncTitle: st.lastSync || '',
    syncHidden: authorised.length === 0 || (isNarrow && shownView !== 'editor'),
  };
  if (authorised.length === 0) {
    out.peers.push({ text: 'NO PEERS', live: false, dot: null, title: '' });
  } else if (states.length > 3 || isNarrow) {
    const counts = { live: 0, reconnecting: 0, offline: 0 };
    for (const s of states) counts[peerUiState(s.state)]++;
    for (const ui of ['live', 'reconnecting', 'offline']) {
      if (counts[ui] === 0) continue;
      out.peers.push({ text: counts[ui] + ' ' + UI_LABEL[ui], live: ui === 'live', dot: dotClass(ui, null, 0, st.endpointId), title: '' });
    }
  } else {
    states.forEach((s, i) => {
      const ui = peerUiState(s.state);
      const peer = (peerList || []).find((p) => p.endpointId === s.endpointId);
      const parts = [((peer && peer.nickname) || idLabel(s.endpointId)).toUpperCase(), UI_LABEL[ui]];
      const type = connectionTypeFor(s.endpointId, st.connections);
      if (ui === 'live' && type) parts.push('·', type);
      if (ui === 'offline' && s.sinceUnix) parts.push(sinceText(s.sinceUnix, now));
      out.peers.push({ text: parts.join(' '), live: ui === 'live', dot: dotClass(ui, s.endpointId, i, st.endpointId), title: s.detail || '' });
    });
  }
  return out;
}

function renderStatusBar() {
  const m = statusBarModel(status, peers, { narrow: narrow.matches, view });
  $['status-own-id'].textContent = m.own;
  $['status-own'].title = m.ownTitle;
  const items = m.peers.map((p) => {
    const item = el('span', 'status-peer' + (p.live ? ' is-live' : ''));
    if (p.dot) item.append(el('span', p.dot));
    item.append(el('span', null, p.text));
    item.title = p.title;
    return item;
  });
  $['status-peers'].replaceChildren(...items);
  $['status-storage-text'].textContent = m.storage;
  $['status-storage'].title = m.storageTitle;
  $['status-sync'].textContent = m.sync;
  $['status-sync'].title = m.syncTitle;
  $['status-sync'].hidden = m.syncHidden;
}

function authorisedPeers() {
  return peers.filter((p) => p.authorized);
}

// ---------- note list ----------

function searchText() {
  return $.search.value.trim();
}

function liveCategoryIds(note) {
  const known = new Set(categories.map((c) => c.id));
  return (note.categories || []).filter((id) => known.has(id));
}

function categoryName(id) {
  const c = categories.find((x) => x.id === id);
  return c ? c.name : '?';
}

function passesFilter(note) {
  if (activeFilter === 'all') return true;
  if (activeFilter === 'merged') return !!note.multiAuthor;
  return liveCategoryIds(note).includes(activeFilter);
}

// The list as fetched, when it was asked for, and whether it is every note (no search).
async function refreshNoteList() {
  const q = searchText();
  const asked = ++requestClock;
  const list = q ? await invoke('search_notes', { query: q }) : await invoke('list_notes');
  notes = Array.isArray(list) ? list : [];
  renderChips();
  renderNoteList();
  return { list: notes, asked, whole: q === '' };
}

function setFilter(next) {
  activeFilter = next;
  renderChips();
  renderNoteList();
}

function renderChips() {
  const counts = new Map();
  let merged = 0;
  for (const n of notes) {
    for (const id of liveCategoryIds(n)) counts.set(id, (counts.get(id) || 0) + 1);
    if (n.multiAuthor) merged++;
  }
  const chip = (label, value, count, extra) => {
    const b = el('button', 'chip' + (extra ? ' ' + extra : ''));
    b.type = 'button';
    b.append(label, el('span', 'chip-count', String(count)));
    if (activeFilter === value) b.classList.add('is-active');
    b.addEventListener('click', () => {
      setFilter(activeFilter === value && value !== 'all' ? 'all' : value);
    });
    return b;
  };
  const row = [chip('All', 'all', notes.length)];
  for (const c of categories) row.push(chip(c.name, c.id, counts.get(c.id) || 0));
  if (merged > 0) row.push(chip('merged', 'merged', merged, 'chip-merged'));
  const add = el('button', 'chip chip-add', '+ tag');
  add.type = 'button';
  add.title = 'Create a tag';
  add.addEventListener('click', () => openTagManager(add));
  row.push(add);
  $['chip-row'].replaceChildren(...row);
}

function renderNoteList() {
  const q = searchText();
  const visible = notes.filter(passesFilter);
  $['search-hint'].textContent = q ? visible.length + ' ' + (visible.length === 1 ? 'RESULT' : 'RESULTS') : '';
  const items = visible.map((n) => {
    const li = el('li');
    li.dataset.id = n.id;
    li.tabIndex = 0;
    if (n.id === currentId) li.classList.add('is-active');
    const head = el('div', 'row-head');
    head.append(el('span', 'row-title', n.title || 'Untitled'));
    if (n.multiAuthor) {
      const badge = el('span', 'badge badge-merged');
      badge.title = 'Contains edits merged from more than one device';
      const slot = el('span', 'mark-slot');
      slot.append(markSvg(resolvedVariant('two-color'), 9));
      badge.append(slot, 'MERGED');
      head.append(badge);
    }
    li.append(head);
    if (q) {
      const p = el('div', 'row-preview');
      p.append(excerpt(n.preview, q));
      li.append(p);
    } else if (n.preview) {
      li.append(el('div', 'row-preview', n.preview));
    }
    const meta = el('div', 'row-meta');
    for (const id of liveCategoryIds(n)) meta.append(el('span', 'tag', categoryName(id)));
    meta.append(el('span', 'row-time', relTime(n.updatedAt)));
    li.append(meta);
    li.addEventListener('click', () => selectNote(n.id));
    li.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        selectNote(n.id);
      }
    });
    return li;
  });
  $['note-list'].replaceChildren(...items);
  const empty = visible.length === 0;
  $['note-list'].hidden = empty;
  $['list-empty'].hidden = !empty;
  if (empty) {
    const filtered = q !== '' || activeFilter !== 'all';
    $['list-empty-title'].textContent = filtered ? 'Nothing matches' : 'Nothing written yet';
    $['list-empty-body'].textContent = filtered
      ? 'No note matches this search or tag.'
      : 'Notes live on this device until you pair a second one. Then both keep a full copy.';
    $['list-empty-action'].textContent = filtered ? 'Clear filters' : 'Write a note';
    paintMarkSlots($['list-empty']);
  }
}

function markActiveRow() {
  for (const li of $['note-list'].children) li.classList.toggle('is-active', li.dataset.id === currentId);
}

function onListEmptyAction() {
  if (searchText() !== '' || activeFilter !== 'all') {
    $.search.value = '';
    activeFilter = 'all';
    refreshNoteList().catch((e) => logError('search failed', e));
  } else {
    createNote();
  }
}

function onSearchInput() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    refreshNoteList().catch((e) => logError('search failed', e));
  }, SEARCH_MS);
}

// ---------- editor ----------

function titleValue() {
  return flattenTitle($['note-title'].value);
}

function showEditor(visible) {
  $.editor.hidden = !visible;
  $['editor-empty'].hidden = visible;
  if (!visible) renderEmptyState();
}

function renderEmptyState() {
  const paired = authorisedPeers().length > 0;
  $['editor-empty-title'].textContent = paired ? 'No note selected' : 'No devices paired';
  $['editor-empty-body'].textContent = paired
    ? 'Pick a note from the list, or write a new one. Every device you paired keeps a full copy.'
    : 'Vael needs a twin. Pair a second device and both keep a full copy of every note — no server holds anything in between.';
  $['empty-show-code'].hidden = paired;
  $['empty-enter-code'].hidden = paired;
  paintMarkSlots($['editor-empty']);
}

function renderEditorMeta() {
  if (previewMode || !currentId) return;
  if (noteGone) {
    $['editor-meta'].textContent = 'DELETED ON ANOTHER DEVICE';
    $['m-editor-meta'].textContent = 'DELETED ELSEWHERE';
    return;
  }
  const listed = notes.find((n) => n.id === currentId);
  const when = relTime(listed ? listed.updatedAt : loadedUpdatedAt);
  if (listed && listed.multiAuthor) {
    $['editor-meta'].textContent = 'MERGED · EDITED ' + when;
    $['m-editor-meta'].textContent = 'MERGED · ' + when;
  } else {
    $['editor-meta'].textContent = 'EDITED ' + when + ' · ' + ownName().toUpperCase();
    $['m-editor-meta'].textContent = 'EDITED ' + when;
  }
}

function autoGrowBody() {
  const title = $['note-title'];
  const body = $['note-body'];
  if ($.editor.hidden || !title.offsetParent) return;
  title.style.height = 'auto';
  title.style.height = title.scrollHeight + 'px';
  if (!body.offsetParent) return;
  body.style.height = 'auto';
  body.style.height = Math.max(240, body.scrollHeight) + 'px';
}

function markDirty() {
  dirty = true;
  editGen++;
  if (firstUnsavedAt === null) firstUnsavedAt = Date.now();
  clearTimeout(saveDebounce);
  // A pause saves; steady typing is saved anyway once its first unsaved edit is AUTOSAVE_MAX_MS old.
  const wait = Math.min(AUTOSAVE_MS, Math.max(0, firstUnsavedAt + AUTOSAVE_MAX_MS - Date.now()));
  saveDebounce = setTimeout(autosave, wait);
}

// Loads and saves of notes take turns: each save is made against the text the
// page last had from the program, and no answer overtakes another.
function noteTurn(step) {
  const turn = noteIo.then(step);
  noteIo = turn.catch(() => {});
  return turn;
}

function isNotFound(err) {
  return errText(err) === NOT_FOUND;
}

// Shows a note record from the program in the open editor. Edits typed on top
// of the base are carried onto it, so the fields hold what the store holds
// plus what is not saved yet.
function showStored(note) {
  const title = note.title || '';
  const body = note.body || '';
  if (base && editGen !== base.gen) {
    // A stored title is the flattened field: that alone is no change to carry.
    const freshTitle = title === flattenTitle(base.title) ? base.title : title;
    keepTypingOn($['note-title'], base.title, freshTitle);
    keepTypingOn($['note-body'], base.body, body);
    base = { title: freshTitle, body, gen: base.gen };
  } else {
    $['note-title'].value = title;
    $['note-body'].value = body;
    dirty = false;
    firstUnsavedAt = null;
    base = { title, body, gen: editGen };
  }
  loadedUpdatedAt = note.updatedAt;
  currentAttachments = note.attachments || [];
  currentNoteCategories = note.categories || [];
  currentAuthors = note.authors || [];
  renderTagRow();
  renderAttachments();
  renderBanners();
  renderEditorMeta();
}

// One turn: "get_note" for `id`, shown in the editor. False when typing into
// the open note went on meanwhile, which then stays open and is saved next.
async function loadNote(id) {
  const reload = id === currentId;
  if (!reload && dirty) return false;
  const gen = editGen;
  const asked = ++requestClock;
  let note;
  try {
    note = await invoke('get_note', { id });
  } catch (e) {
    if (reload && isNotFound(e)) noteDeleted();
    throw e;
  }
  if (!reload && editGen !== gen) return false;
  if (!reload) {
    base = null;
    openedGen = gen;
  }
  takeOpenNote(id, asked);
  showStored(note);
  return true;
}

// The open note is now `id`, found stored by the request counted `asked`.
function takeOpenNote(id, asked) {
  currentId = id;
  noteGone = false;
  heldRemote = false;
  seenStoredAt = asked;
}

// One turn: "save_note" with what the editor shows and the base it was typed
// on, so the program stores only the edits; the editor turns clean only when
// nothing was typed meanwhile. `always` saves a clean editor too.
async function saveTurn(always) {
  const id = currentId;
  if (!id || noteGone || (!always && !dirty)) return null;
  const gen = editGen;
  const title = $['note-title'].value;
  const body = $['note-body'].value;
  const args = { id, title: flattenTitle(title), body };
  if (base) args.base = base.body;
  const asked = ++requestClock;
  firstUnsavedAt = null;
  savingBody = body;
  savesOnTheirWay++;
  let stored;
  try {
    stored = await invoke('save_note', args);
  } catch (e) {
    if (id === currentId && isNotFound(e)) noteDeleted();
    throw e;
  } finally {
    savesOnTheirWay--;
    savingBody = null;
  }
  if (id !== currentId) return id;
  seenStoredAt = asked;
  base = { title, body, gen };
  if (editGen === gen) dirty = false;
  // The program merged edits made elsewhere into the save: they are shown now.
  if (stored && typeof stored.body === 'string') showStored(stored);
  return id;
}

function sendSave(always = false) {
  return noteTurn(() => saveTurn(always));
}

// The loaded version follows the page's own save, unless a change made
// elsewhere was held back meanwhile: then the next poll reloads the note and
// shows what else it changed (tags, attachments).
function takeVersion(savedId) {
  const listed = notes.find((n) => n.id === savedId);
  if (listed && savedId === currentId && !heldRemote) loadedUpdatedAt = listed.updatedAt;
}

async function refreshAndTakeVersion(savedId) {
  await refreshNoteList();
  takeVersion(savedId);
}

async function saveCurrentSilently({ refresh = false } = {}) {
  if (!currentId || !dirty || noteGone) return;
  const id = await sendSave();
  if (refresh && id) await refreshAndTakeVersion(id);
}

async function autosave() {
  saveDebounce = null;
  let saved = null;
  try {
    if (currentId && dirty && !noteGone) saved = await sendSave();
    await refreshNoteList();
    if (saved) takeVersion(saved);
  } catch (e) {
    logQuiet('autosave failed', e);
  }
}

async function saveNote() {
  if (!currentId) return;
  if (noteGone) {
    await keepAsNewNote();
    return;
  }
  let id;
  try {
    id = await sendSave(true);
  } catch (e) {
    // A note deleted elsewhere has said so itself.
    if (!noteGone) logError('save failed', e);
    return;
  }
  if (!id) return;
  showToast('Saved');
  try {
    await refreshAndTakeVersion(id);
  } catch (e) {
    logError('save failed', e);
  }
  renderEditorMeta();
}

// The open note is no longer stored: what it shows stays, editable, and the
// user learns at once; nothing is saved into it any more.
function noteDeleted() {
  if (!currentId || noteGone) return;
  noteGone = true;
  clearTimeout(saveDebounce);
  saveDebounce = null;
  showToast('This note was deleted on another device', { ms: 6000 });
  renderBanners();
  renderEditorMeta();
  refreshNoteList().catch((e) => logQuiet('live refresh failed', e));
}

function typedSinceOpened() {
  return editGen !== openedGen;
}

// What a note deleted elsewhere shows becomes a new note, with its title,
// body and tags; it stays open as that note.
async function keepAsNewNote() {
  if (!currentId || !noteGone) return false;
  try {
    await noteTurn(async () => {
      if (!noteGone) return;
      const gen = editGen;
      const title = $['note-title'].value;
      const body = $['note-body'].value;
      const known = new Set(categories.map((c) => c.id));
      const tags = currentNoteCategories.filter((c) => known.has(c));
      const id = await invoke('create_note', { title: flattenTitle(title) });
      const asked = ++requestClock;
      const stored = await invoke('save_note', { id, title: flattenTitle(title), body, base: '' });
      if (tags.length) await invoke('set_note_categories', { id, categoryIds: tags });
      takeOpenNote(id, asked);
      openedGen = gen;
      base = { title, body, gen };
      const merged = stored && typeof stored.body === 'string' ? stored : { title, body, updatedAt: null };
      showStored({ ...merged, attachments: [], categories: tags });
    });
  } catch (e) {
    logError('keep note failed', e);
    return false;
  }
  showToast('Kept as a new note');
  try {
    await refreshAndTakeVersion(currentId);
  } catch (e) {
    logQuiet('live refresh failed', e);
  }
  markActiveRow();
  renderEditorMeta();
  return true;
}

// No note open any more; unsaved edits go with it.
function closeNote() {
  currentId = null;
  loadedUpdatedAt = null;
  dirty = false;
  noteGone = false;
  heldRemote = false;
  base = null;
  firstUnsavedAt = null;
}

// Before the fields show another note: the open note's edits are saved (also
// those typed during that save). A note deleted elsewhere with typing in it
// asks whether to keep that as a new note. False: the open note stays.
async function readyToReplace(nextId) {
  for (;;) {
    if (!currentId) return true;
    if (noteGone) {
      if (nextId === currentId) return false;
      if (!typedSinceOpened()) {
        closeNote();
        return true;
      }
      const title = $['note-title'].value.trim() || 'Untitled';
      const choice = await confirmDialog('“' + title + '” was deleted on another device',
        'What you typed in it is only on this screen. Keep it as a new note, or discard it?',
        'Keep as new note', 'Discard', { danger: false, dismiss: null });
      if (choice === null) return false;
      if (choice === false) {
        closeNote();
        return true;
      }
      if (!(await keepAsNewNote())) return false;
      continue;
    }
    if (!dirty) return true;
    try {
      await sendSave();
    } catch (e) {
      if (!noteGone) throw e;
    }
  }
}

async function selectNote(id, force = false) {
  if (!force && id === currentId && view === 'editor') return;
  try {
    if (!(await readyToReplace(id))) return;
    if (!(await noteTurn(() => loadNote(id)))) return;
    if (previewMode) await renderPreview();
    showEditor(true);
    setView('editor');
    autoGrowBody();
    markActiveRow();
  } catch (e) {
    if (!(id === currentId && noteGone)) logError('open note failed', e);
  }
}

// Puts the edits typed into `field` since it showed `shown` onto `fresh`; the caret keeps its place in the text around it.
function keepTypingOn(field, shown, fresh) {
  const typed = field.value;
  const merged = rebaseTyping(shown, typed, fresh);
  if (merged === typed) return;
  const focused = document.activeElement === field;
  const caret = field.selectionEnd;
  let head = 0;
  while (head < typed.length && head < merged.length && typed[head] === merged[head]) head++;
  field.value = merged;
  if (focused) field.selectionStart = field.selectionEnd = caret <= head ? caret : Math.max(head, merged.length - (typed.length - caret));
}

async function createNote() {
  try {
    if (!(await readyToReplace(null))) return;
    const id = await invoke('create_note', { title: 'Untitled' });
    await refreshNoteList();
    await selectNote(id, true);
    if (currentId === id) {
      $['note-title'].focus();
      $['note-title'].select();
    }
  } catch (e) {
    logError('create note failed', e);
  }
}

// Called by the program before it ends: what the editor shows and is not
// stored yet is stored (a note deleted elsewhere as a new note).
async function saveBeforeExit() {
  clearTimeout(saveDebounce);
  saveDebounce = null;
  if (!currentId) return true;
  if (!noteGone && dirty) {
    try {
      await sendSave();
    } catch (e) {
      if (!noteGone) throw e;
    }
  }
  if (noteGone && typedSinceOpened()) await keepAsNewNote();
  return true;
}

function peerSummaryForDelete() {
  if (authorisedPeers().length === 0) {
    return 'It will be removed from this device. No other device is paired, so there is nowhere else for it to go. This cannot be undone.';
  }
  const live = (status.peerStates || []).filter((s) => s.state === 'live');
  if (live.length === 0) return 'Removed here now, and from every paired device when they next connect. This cannot be undone.';
  const names = live.map((s) => deviceName(s.endpointId)).join(', ');
  return 'It will be removed from this device now, and from ' + names
    + ' immediately. Offline peers delete it when they next connect. This cannot be undone.';
}

async function deleteNote() {
  if (!currentId) return;
  const title = $['note-title'].value.trim() || 'Untitled';
  const ok = await confirmDialog('Delete “' + title + '”?', peerSummaryForDelete(), 'Delete on all devices', 'Keep');
  if (!ok) return;
  const id = currentId;
  try {
    await invoke('delete_note', { id });
  } catch (e) {
    logError('delete failed', e);
    return;
  }
  if (currentId === id) {
    closeNote();
    showEditor(false);
    setView('list');
  }
  try {
    await refreshNoteList();
  } catch (e) {
    logError('delete failed', e);
  }
}

// ---------- preview and attachments ----------

function getMarkdownRenderer() {
  if (!mdPromise) {
    mdPromise = import('markdown-it').then(({ default: MarkdownIt }) =>
      new MarkdownIt({ html: false, linkify: true, breaks: true }));
  }
  return mdPromise;
}

function attachmentByHash(hash) {
  return currentAttachments.find((a) => a.hash === hash);
}

async function renderPreview() {
  const md = await getMarkdownRenderer();
  // Parsed apart from the page, so no image starts loading before its source is checked.
  const doc = new DOMParser().parseFromString(md.render($['note-body'].value), 'text/html');
  const pending = [];
  for (const img of doc.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    img.removeAttribute('src');
    if (src.startsWith('attachment:')) pending.push([img, src.slice('attachment:'.length)]);
  }
  $['md-preview'].replaceChildren(...[...doc.body.childNodes].map((n) => document.adoptNode(n)));
  hydratePreviewAttachments(pending);
}

// Images in a note come only from its attachments: the bytes are asked of the program.
function hydratePreviewAttachments(pending) {
  for (const [img, hash] of pending) {
    const rec = attachmentByHash(hash);
    const name = rec ? rec.name : (img.getAttribute('alt') || 'attachment');
    const mime = rec ? rec.mime : '';
    invoke('get_attachment_data', { hash }).then(
      (b64) => { img.src = 'data:' + (mime || 'application/octet-stream') + ';base64,' + b64; },
      (e) => {
        img.replaceWith(el('span', 'attachment-missing', 'Attachment unavailable: ' + name));
        logQuiet('preview attachment image failed', e);
      });
  }
}

export async function setPreviewMode(on) {
  previewMode = on;
  if (on) {
    try {
      await renderPreview();
    } catch (e) {
      previewMode = false;
      showToast('Markdown render failed: ' + errText(e));
      return;
    }
  }
  $['note-body'].hidden = on;
  $['md-preview'].hidden = !on;
  $['attach-note'].hidden = on;
  $['m-attach'].hidden = on;
  $['preview-label'].textContent = on ? 'Preview on' : 'Preview';
  $['toggle-preview'].classList.toggle('is-on', on);
  $['m-preview'].classList.toggle('is-on', on);
  if (on) {
    $['editor-meta'].textContent = 'PREVIEW · READ ONLY';
    $['m-editor-meta'].textContent = 'PREVIEW · READ ONLY';
  } else {
    $['editor-meta'].textContent = '';
    renderEditorMeta();
    autoGrowBody();
  }
  renderAttachments();
}

function linkedHashes(body) {
  return new Set([...body.matchAll(/attachment:([0-9a-f]{64})/g)].map((m) => m[1]));
}

function visibleAttachments() {
  if (!previewMode) return currentAttachments;
  const linked = linkedHashes($['note-body'].value);
  return currentAttachments.filter((a) => !linked.has(a.hash));
}

function renderAttachments() {
  const tiles = visibleAttachments().map((a) => {
    const tile = el('button', 'tile');
    tile.type = 'button';
    tile.title = a.name + ' (' + humanSize(a.size) + ')';
    tile.addEventListener('click', () => downloadAttachment(a));
    const lead = icon('image', 'ico ico-20');
    tile.append(lead, el('span', 'tile-name', a.name));
    if ((a.mime || '').startsWith('image/')) {
      invoke('get_attachment_data', { hash: a.hash }).then(
        (b64) => {
          const img = el('img', 'tile-thumb');
          img.alt = a.name;
          img.src = 'data:' + a.mime + ';base64,' + b64;
          lead.replaceWith(img);
          tile.classList.add('tile-has-thumb');
        },
        (e) => logQuiet('load image attachment failed', e));
    }
    const remove = el('button', 'tile-remove');
    remove.type = 'button';
    remove.title = 'Remove ' + a.name;
    remove.setAttribute('aria-label', 'Remove ' + a.name);
    remove.append(icon('close', 'ico ico-11'));
    remove.addEventListener('click', (e) => {
      e.stopPropagation();
      deleteAttachment(a);
    });
    tile.append(remove);
    return tile;
  });
  if (!previewMode) {
    const drop = el('button', 'tile tile-drop');
    drop.type = 'button';
    drop.title = 'Attach a file';
    drop.append(icon('plus', 'ico ico-20'), el('span', 'tile-name', 'Drop file'));
    drop.addEventListener('click', () => $['attach-input'].click());
    tiles.push(drop);
  }
  $.attachments.replaceChildren(...tiles);
}

async function downloadAttachment(a) {
  try {
    const b64 = await invoke('get_attachment_data', { hash: a.hash });
    const link = el('a');
    link.href = 'data:' + (a.mime || 'application/octet-stream') + ';base64,' + b64;
    link.download = a.name;
    document.body.append(link);
    link.click();
    link.remove();
  } catch (e) {
    logError('download attachment failed', e);
  }
}

async function deleteAttachment(a) {
  if (!currentId) return;
  const ok = await confirmDialog('Remove “' + a.name + '”?',
    'Removed here now, and from every paired device when they next connect.', 'Remove', 'Keep');
  if (!ok) return;
  try {
    await invoke('delete_attachment', { id: currentId, attachmentId: a.id });
    await selectNote(currentId, true);
    await refreshNoteList();
  } catch (e) {
    logError('remove attachment failed', e);
  }
}

function readFileAsBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const text = String(r.result);
      const comma = text.indexOf(',');
      resolve(comma < 0 ? text : text.slice(comma + 1));
    };
    r.onerror = () => reject(r.error || 'read failed');
    r.readAsDataURL(file);
  });
}

function insertMdLink(link) {
  const body = $['note-body'];
  const { text, caret } = insertLinkText(body.value.slice(0, body.selectionStart), body.value.slice(body.selectionEnd), link);
  body.value = text;
  body.selectionStart = body.selectionEnd = caret;
}

async function attachFiles(files) {
  if (!currentId) return;
  let added = 0;
  for (const file of files) {
    if (file.size > MAX_ATTACH_BYTES) {
      showToast('Attachment too large — ' + humanSize(MAX_ATTACH_BYTES) + ' limit');
      continue;
    }
    try {
      const data = await readFileAsBase64(file);
      const name = file.name || 'attachment';
      const mime = file.type || 'application/octet-stream';
      const rec = await invoke('add_attachment', { id: currentId, name, mime, dataBase64: data });
      const label = name.replace(/[[\]]/g, '');
      const target = '(attachment:' + rec.hash + ')';
      insertMdLink(mime.startsWith('image/') ? '![' + label + ']' + target : '[' + label + ']' + target);
      dirty = true;
      editGen++;
      added++;
    } catch (e) {
      logError('attach failed', e);
    }
  }
  if (added > 0) {
    await selectNote(currentId, true);
    await refreshNoteList();
  }
}

function onPreviewClick(e) {
  const link = e.target.closest && e.target.closest('a');
  if (!link) return;
  e.preventDefault();
  const href = link.getAttribute('href') || '';
  if (href.startsWith('attachment:')) {
    const hash = href.slice('attachment:'.length);
    downloadAttachment(attachmentByHash(hash) || { hash, name: link.textContent || 'attachment', mime: '' });
  } else {
    showToast(href, { ms: 5000 });
  }
}

function dropAllowed() {
  return !!currentId && !previewMode;
}

// ---------- tags ----------

async function refreshCategories() {
  const list = await invoke('list_categories');
  categories = Array.isArray(list) ? list : [];
  if (activeFilter !== 'all' && activeFilter !== 'merged' && !categories.some((c) => c.id === activeFilter)) {
    activeFilter = 'all';
  }
}

function renderTagRow() {
  const known = new Set(categories.map((c) => c.id));
  const row = [];
  for (const id of currentNoteCategories) {
    if (!known.has(id)) continue;
    const name = categoryName(id);
    const tag = el('span', 'tag tag-lg', name);
    const remove = el('button', 'tag-remove');
    remove.type = 'button';
    remove.title = 'Remove ' + name;
    remove.append(icon('close', 'ico ico-11'));
    remove.addEventListener('click', () => setNoteCategory(id, false));
    tag.append(remove);
    row.push(tag);
  }
  const add = el('button', 'tag-add', '+ tag');
  add.type = 'button';
  add.addEventListener('click', () => openTagPicker(add));
  row.push(add);
  $['tag-row'].replaceChildren(...row);
}

async function setNoteCategory(categoryId, on) {
  if (!currentId) return;
  const id = currentId;
  const next = on
    ? (currentNoteCategories.includes(categoryId) ? [...currentNoteCategories] : [...currentNoteCategories, categoryId])
    : currentNoteCategories.filter((x) => x !== categoryId);
  try {
    await invoke('set_note_categories', { id, categoryIds: next });
    if (currentId === id) currentNoteCategories = next;
    renderTagRow();
    await refreshNoteList();
  } catch (e) {
    logError('set tags failed', e);
  }
}

function newTagInput(followUp) {
  const input = el('input', 'pop-input');
  input.placeholder = 'New tag…';
  input.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    const name = input.value.trim();
    if (!name) return;
    closePopover();
    try {
      const id = await invoke('create_category', { name });
      await refreshCategories();
      await refreshNoteList();
      if (followUp) await followUp(id);
    } catch (err) {
      logError('create tag failed', err);
    }
  });
  setTimeout(() => input.focus(), 0);
  return input;
}

function openTagPicker(anchor) {
  openPopover(anchor, () => {
    const items = categories.map((c) => popItem(c.name, {
      on: currentNoteCategories.includes(c.id),
      onClick: () => {
        const on = !currentNoteCategories.includes(c.id);
        closePopover();
        setNoteCategory(c.id, on);
      },
    }));
    if (categories.length) items.push(el('div', 'pop-sep'));
    items.push(newTagInput((id) => setNoteCategory(id, true)));
    return items;
  });
}

function openTagManager(anchor) {
  openPopover(anchor, () => {
    const items = categories.map((c) => {
      const row = el('div', 'pop-row');
      row.append(popItem(c.name, {
        iconName: 'edit',
        onClick: () => {
          closePopover();
          renameTag(c, anchor);
        },
      }));
      const del = el('button', 'pop-item-action');
      del.type = 'button';
      del.title = 'Delete ' + c.name;
      del.append(icon('close'));
      del.addEventListener('click', () => {
        closePopover();
        deleteTag(c);
      });
      row.append(del);
      return row;
    });
    if (categories.length) items.push(el('div', 'pop-sep'));
    items.push(newTagInput(null));
    return items;
  });
}

function renameTag(c, anchor) {
  openPopover(anchor, () => {
    const input = el('input', 'pop-input');
    input.value = c.name;
    input.addEventListener('keydown', async (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      const name = input.value.trim();
      closePopover();
      if (!name || name === c.name) return;
      try {
        await invoke('rename_category', { id: c.id, name });
        await refreshCategories();
        await refreshNoteList();
        renderTagRow();
      } catch (err) {
        logError('rename tag failed', err);
      }
    });
    setTimeout(() => input.select(), 0);
    return [input];
  });
}

async function deleteTag(c) {
  const ok = await confirmDialog('Delete the tag “' + c.name + '”?',
    'The notes in it are kept — only the tag goes. This syncs to your other devices.', 'Delete tag', 'Keep');
  if (!ok) return;
  try {
    await invoke('delete_category', { id: c.id });
    if (activeFilter === c.id) activeFilter = 'all';
    await refreshCategories();
    await refreshNoteList();
    renderTagRow();
  } catch (e) {
    logError('delete tag failed', e);
  }
}

// ---------- dialog, popover, toasts ----------

// `options.dismiss` is the answer when the dialog is closed without a button (false unless given).
export function confirmDialog(title, body, okLabel, cancelLabel, options = {}) {
  const danger = options.danger !== false;
  confirmDismiss = 'dismiss' in options ? options.dismiss : false;
  $['confirm-title'].textContent = title;
  $['confirm-body'].textContent = body;
  $['confirm-ok'].textContent = okLabel;
  $['confirm-ok'].className = danger ? 'btn-danger-solid' : 'btn-primary';
  $['confirm-cancel'].hidden = cancelLabel === null;
  if (cancelLabel !== null) $['confirm-cancel'].textContent = cancelLabel;
  $['confirm-input'].hidden = true;
  $['confirm-overlay'].hidden = false;
  (cancelLabel === null ? $['confirm-ok'] : $['confirm-cancel']).focus();
  return new Promise((resolve) => { confirmResolve = resolve; });
}

export async function promptDialog(title, body, options = {}) {
  const input = $['confirm-input'];
  const answer = confirmDialog(title, body, options.okLabel || 'Save', options.cancelLabel || 'Cancel', { danger: false });
  input.value = options.value || '';
  input.placeholder = options.placeholder || '';
  input.hidden = false;
  setTimeout(() => input.select(), 0);
  const ok = await answer;
  const text = input.value.trim();
  return ok && text ? text : null;
}

function dismissConfirmDialog() {
  closeConfirmDialog(confirmDismiss);
}

export function closeConfirmDialog(result) {
  if (!confirmResolve) return;
  const resolve = confirmResolve;
  confirmResolve = null;
  $['confirm-overlay'].hidden = true;
  resolve(result);
}

export function closePopover() {
  if (popoverCloser) popoverCloser();
  popoverCloser = null;
  $.popover.hidden = true;
  $.popover.replaceChildren();
}

export function openPopover(anchor, build) {
  closePopover();
  const pop = $.popover;
  pop.replaceChildren(...build());
  pop.hidden = false;
  const a = anchor.getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  const left = Math.min(Math.max(a.left, 8), innerWidth - w - 8);
  let top = a.bottom + 6;
  if (top + h > innerHeight - 8) top = Math.max(a.top - h - 6, 8);
  pop.style.left = left + 'px';
  pop.style.top = top + 'px';
  const onKey = (e) => {
    if (e.key === 'Escape') closePopover();
  };
  const onDown = (e) => {
    if (!pop.contains(e.target) && !anchor.contains(e.target)) closePopover();
  };
  document.addEventListener('keydown', onKey);
  // Armed after the current event, so the click that opened it does not close it.
  const arm = setTimeout(() => document.addEventListener('mousedown', onDown), 0);
  popoverCloser = () => {
    clearTimeout(arm);
    document.removeEventListener('keydown', onKey);
    document.removeEventListener('mousedown', onDown);
  };
}

export function popItem(label, options = {}) {
  const b = el('button', 'pop-item');
  b.type = 'button';
  const check = el('span', 'pop-check');
  if (options.on) {
    b.classList.add('is-on');
    check.append(icon('check'));
  } else if (options.iconName) {
    check.append(icon(options.iconName));
  }
  b.append(check, el('span', 'pop-label', label));
  if (options.onClick) b.addEventListener('click', options.onClick);
  return b;
}

export function showToast(text, options = {}) {
  const t = el('div', 'toast');
  if (options.mark) {
    const slot = el('span', 'mark-slot');
    slot.append(markSvg('dark', 16));
    t.append(slot);
  }
  t.append(el('span', 'toast-text', text));
  if (options.action) {
    const b = el('button', 'toast-action', options.action.label);
    b.type = 'button';
    b.addEventListener('click', () => {
      dismissToast(t);
      options.action.handler();
    });
    t.append(b);
  }
  const stack = $['toast-stack'];
  stack.append(t);
  while (stack.children.length > 3) stack.firstElementChild.remove();
  setTimeout(() => dismissToast(t), options.ms || 3000);
  return t;
}

export function dismissToast(t) {
  if (!t.isConnected || t.classList.contains('is-leaving')) return;
  t.classList.add('is-leaving');
  setTimeout(() => t.remove(), 200);
}

function openOverflowMenu() {
  const anchor = $['m-overflow'];
  openPopover(anchor, () => [
    popItem('Devices', { iconName: 'link', onClick: () => { closePopover(); setView('devices'); } }),
    popItem('Sync now', { iconName: 'sync', onClick: () => { closePopover(); syncNow(); } }),
    el('div', 'pop-sep'),
    popItem('Delete note', { iconName: 'trash', onClick: () => { closePopover(); deleteNote(); } }),
  ]);
}

// ---------- live refresh and banners ----------

async function refreshLive() {
  await refreshStatus();
  try {
    await refreshCategories();
    checkRemoteUpdate(await refreshNoteList());
    if (view === 'devices') renderPeerRows();
    if (!$.editor.hidden) renderBanners();
    renderEditorMeta();
  } catch (e) {
    logQuiet('live refresh failed', e);
  }
}

function checkRemoteUpdate({ list, asked, whole }) {
  if (!currentId || loadedUpdatedAt === null || noteGone) return;
  const listed = list.find((n) => n.id === currentId);
  // Missing from every note listed after it was last found stored: deleted elsewhere.
  if (!listed && whole && asked > seenStoredAt) noteDeleted();
  if (!listed || listed.updatedAt === loadedUpdatedAt) return;
  if (dirty) {
    // Held back until the page's own save; a save on its way may be what changed it.
    if (savesOnTheirWay === 0) heldRemote = true;
    return;
  }
  if (listed.multiAuthor) showToast('Merged — nothing lost', { mark: true });
  selectNote(currentId, true).catch((e) => logQuiet('reload note failed', e));
}

function renderBanners() {
  const stack = [];
  if (currentId && noteGone) {
    stack.push(simpleBanner('banner-gone',
      'This note was deleted on another device. What it shows is only on this screen until you keep it.', {
        label: 'Keep as new note',
        handler: () => keepAsNewNote(),
      }));
  }
  if (currentId && currentAuthors.length > 1 && !dismissedBanners.has(currentId)) stack.push(mergeBanner(currentAuthors));
  if (allPeersOffline() && !offlineBannerDismissed) {
    stack.push(simpleBanner('banner-offline',
      'All peers offline. Changes are saved here and will sync when a device comes online.', {
        label: 'Dismiss',
        handler: () => {
          offlineBannerDismissed = true;
          renderBanners();
        },
      }));
  }
  $['banner-stack'].replaceChildren(...stack);
  paintMarkSlots($['banner-stack']);
}

function authorName(a) {
  if (a.isYou) return ownName();
  const peer = peers.find((p) => p.endpointId === a.endpointId);
  return deviceName(a.endpointId, peer ? peer.nickname : null);
}

function mergeBanner(authors) {
  const banner = el('div', 'banner banner-merge');
  const inner = el('div', 'merge-inner');
  const slot = el('span', 'mark-slot');
  slot.dataset.mark = 'two-color';
  slot.dataset.markSize = '22';
  const copy = el('div', 'merge-copy');
  copy.append(el('strong', null, 'Merged from ' + authors.length + ' devices'));
  const line = el('span');
  line.append('Edits from ');
  authors.forEach((a, i) => {
    const color = peerColor(a.isYou ? status.endpointId : a.endpointId, status.endpointId);
    const name = el('span', 'device-name device-' + color, authorName(a));
    if (a.isYou) name.title = 'this device';
    line.append(name, nameSeparator(i, authors.length));
  });
  line.append(' were combined automatically. Nothing was discarded.');
  copy.append(line);
  const dismiss = el('button', 'btn-icon-bare');
  dismiss.type = 'button';
  dismiss.title = 'Dismiss';
  dismiss.setAttribute('aria-label', 'Dismiss merge notice');
  dismiss.append(icon('close', 'ico ico-16'));
  dismiss.addEventListener('click', () => {
    if (currentId) dismissedBanners.add(currentId);
    storeDismissed();
    renderBanners();
  });
  inner.append(slot, copy, dismiss);
  banner.append(el('div', 'merge-spine'), inner);
  return banner;
}

function simpleBanner(cls, text, action) {
  const b = el('div', 'banner ' + cls);
  b.append(el('span', 'banner-dot'), el('span', 'banner-text', text));
  const actions = el('div', 'banner-actions');
  const button = el('button', 'btn-secondary btn-compact', action.label);
  button.type = 'button';
  button.addEventListener('click', action.handler);
  actions.append(button);
  b.append(actions);
  return b;
}

function allPeersOffline() {
  return allOffline(peers, status.peerStates);
}

// ---------- devices ----------

async function refreshDevices() {
  const list = await invoke('list_peers');
  peers = Array.isArray(list) ? list : [];
  await refreshStatus();
  renderPeerRows();
}

// The row descriptions of the devices screen: this device first, then every authorised peer.
export function peerRowModels(st, peerList, justPaired = null, now = Date.now() / 1000) {
  const own = {
    id: st.endpointId || '',
    name: st.deviceName || idLabel(st.endpointId),
    self: true,
    ui: 'live',
    offset: 0,
    dot: dotClass('live', st.endpointId, 0, st.endpointId),
    type: null,
    isNew: false,
    facts: ['KEY ' + String(st.endpointId || '').slice(0, 12).toUpperCase(),
      st.storageEncrypted === true ? 'ENCRYPTED AT REST' : 'NOT ENCRYPTED'],
  };
  const rows = [own];
  (peerList || []).filter((p) => p.authorized).forEach((p, i) => {
    const entry = (st.peerStates || []).find((s) => s.endpointId === p.endpointId);
    const ui = entry ? peerUiState(entry.state) : 'offline';
    const facts = [ui === 'live' ? 'LIVE' : ui === 'reconnecting' ? (entry.detail || 'RECONNECTING').toUpperCase() : 'OFFLINE'];
    if (entry && entry.sinceUnix) {
      facts.push(ui === 'live' ? 'SINCE ' + clockTime(entry.sinceUnix) : 'LAST SEEN ' + relTime(entry.sinceUnix, now));
    }
    facts.push('PAIRED ' + relTime(p.pairedAt, now));
    rows.push({
      id: p.endpointId,
      name: p.nickname || idLabel(p.endpointId),
      self: false,
      ui,
      offset: i + 1,
      dot: dotClass(ui, p.endpointId, i + 1, st.endpointId),
      type: connectionTypeFor(p.endpointId, st.connections),
      isNew: p.endpointId === justPaired,
      facts,
    });
  });
  return rows;
}

export function devicesSubtitle(peerList) {
  const peerCount = (peerList || []).filter((p) => p.authorized).length;
  return peerCount === 0
    ? 'Only this device so far. Pair a second one and both keep a full copy.'
    : (peerCount + 1) + ' devices share this record. Any of them can pair another.';
}

// An endpoint id is the device's public key: its head is a fingerprint to read aloud.
export function groupedKey(id) {
  const k = String(id || '').toUpperCase().slice(0, 12);
  return [k.slice(0, 4), k.slice(4, 8), k.slice(8, 12)].join(' · ');
}

function renderPeerRows() {
  const rows = peerRowModels(status, peers, justPairedId).map(peerRow);
  $['peer-rows'].replaceChildren(...rows);
  justPairedId = null;
  $['devices-subtitle'].textContent = devicesSubtitle(peers);
  $['encryption-note'].textContent = status.storageEncrypted === true
    ? 'Notes are stored encrypted on each device and travel end-to-end encrypted. A relay, when used, forwards bytes it cannot read.'
    : 'Notes travel end-to-end encrypted. At-rest encryption starts once you pair a device — that is when the storage key is established.';
}

export function peerRow(d) {
  const row = el('div', 'peer-row');
  row.classList.toggle('is-offline', d.ui === 'offline');
  row.classList.toggle('is-new', d.isNew);
  row.append(el('span', d.dot));
  const body = el('div', 'peer-body');
  const nameRow = el('div', 'peer-name-row');
  nameRow.append(el('span', 'peer-name', d.name));
  if (d.self) {
    nameRow.append(el('span', 'peer-qualifier device-moss', 'THIS DEVICE'));
  } else if (d.type) {
    const q = el('span', 'peer-qualifier' + (d.type === 'RELAYED' ? ' is-relayed' : ''));
    q.append(icon(d.type === 'RELAYED' ? 'relay' : 'link', 'ico ico-11'), d.type);
    nameRow.append(q);
  }
  const facts = el('div', 'peer-facts', d.facts.join(' · '));
  facts.title = d.id;
  body.append(nameRow, facts);
  row.append(body);
  const actions = peerActions(d);
  const inline = el('div', 'peer-actions');
  for (const a of actions) {
    const b = el('button', 'btn-secondary', a.label);
    b.type = 'button';
    b.addEventListener('click', a.run);
    inline.append(b);
  }
  const overflow = el('button', 'btn-icon-bare peer-overflow');
  overflow.type = 'button';
  overflow.title = 'Manage ' + d.name;
  overflow.setAttribute('aria-label', 'Manage ' + d.name);
  overflow.append(icon('overflow', 'ico ico-18'));
  overflow.addEventListener('click', () => openPopover(overflow, () => actions.map((a) => popItem(a.label, {
    iconName: a.icon,
    onClick: () => {
      closePopover();
      a.run();
    },
  }))));
  row.append(inline, overflow);
  return row;
}

function peerActions(d) {
  if (d.self) return [{ label: 'Rename', icon: 'edit', run: () => renameThisDevice() }];
  return [
    { label: 'Verify key', icon: 'lock', run: () => showPeerKey(d) },
    { label: 'Rename', icon: 'edit', run: () => renamePeer(d) },
    { label: 'Unpair', icon: 'close', run: () => unpairPeer(d) },
  ];
}

async function renameThisDevice() {
  const current = status.deviceName || '';
  const name = await promptDialog('Name this device',
    'Devices you pair from now on will see this name. Devices already paired keep the name they were given — pair again to update it.',
    { value: current, placeholder: 'e.g. work-laptop', okLabel: 'Save name', cancelLabel: 'Cancel' });
  if (!name || name === current) return;
  try {
    const stored = await invoke('set_device_name', { name });
    status.deviceName = stored;
    showToast('This device is now “' + stored + '”');
    await refreshDevices();
    if (!$.editor.hidden) renderBanners();
  } catch (e) {
    logError('rename failed', e);
  }
}

async function renamePeer(d) {
  const label = await promptDialog('Rename ' + d.name,
    'This label is only stored here. The other device keeps the name it chose for itself.',
    { value: d.name, placeholder: d.name, okLabel: 'Save name', cancelLabel: 'Cancel' });
  if (!label || label === d.name) return;
  try {
    await invoke('rename_peer', { endpointId: d.id, nickname: label });
    showToast('Renamed to “' + label + '”');
    await refreshDevices();
  } catch (e) {
    logError('rename failed', e);
  }
}

function showPeerKey(d) {
  const body = groupedKey(d.id) + '\n\nOpen the Devices screen on ' + d.name + ' and read its own "THIS DEVICE" key.'
    + ' If the two do not match, unpair — you are not talking to the device you think you are.';
  return confirmDialog('Key for ' + d.name, body, 'Done', null, { danger: false });
}

async function unpairPeer(d) {
  const ok = await confirmDialog('Unpair ' + d.name + '?',
    'This device stops syncing with it. Notes already on that device stay there — unpairing does not reach across and delete them. You can pair again later with a new code.',
    'Unpair', 'Keep paired');
  if (!ok) return;
  try {
    await invoke('unpair_peer', { endpointId: d.id });
    showToast('Unpaired ' + d.name);
    await refreshDevices();
    renderEmptyState();
  } catch (e) {
    logError('unpair failed', e);
  }
}

async function syncNow() {
  if (syncing) return;
  syncing = true;
  $['sync-now'].disabled = true;
  $['m-sync-now'].disabled = true;
  try {
    await invoke('sync_now');
    await refreshStatus();
    await refreshNoteList();
    showToast('Synced', { mark: true });
  } catch (e) {
    showToast('Sync failed: ' + errText(e), { ms: 6000, action: { label: 'Retry', handler: syncNow } });
  } finally {
    syncing = false;
    $['sync-now'].disabled = false;
    $['m-sync-now'].disabled = false;
  }
}

async function onBackgroundModeChange() {
  const box = $['background-mode'];
  const enabled = box.checked;
  try {
    await invoke('set_background_mode', { enabled });
    showToast(enabled ? 'Background sync on' : 'Background sync off');
  } catch (e) {
    box.checked = !enabled;
    showToast('Background mode change failed: ' + errText(e), { ms: 3000 });
  }
}

// ---------- pairing ----------

const FINGERPRINT_PLACEHOLDER = '— — · — — · — —';
const PAIR_TITLES = { choose: 'Pair a device', show: 'Show my code', enter: 'Enter their code' };
let fingerprintTimer = null;
let ticketSource = null;
// Bumped whenever a show step begins or ends, so late answers can tell they are stale.
let showGen = 0;

function pairingOpen() {
  return !$['pair-overlay'].hidden;
}

function setPairStep(step) {
  pairStep = step;
  $['pair-step-choose'].hidden = step !== 'choose';
  $['pair-step-show'].hidden = step !== 'show';
  $['pair-step-enter'].hidden = step !== 'enter';
  $['pair-back'].hidden = step === 'choose';
  $['pair-title'].textContent = PAIR_TITLES[step];
  $['pair-foot-note'].hidden = step !== 'choose';
  $['pair-foot-actions'].hidden = step === 'choose';
  $['pair-connect'].hidden = step !== 'enter';
  $['pair-cancel'].textContent = step === 'show' ? 'Stop showing' : 'Cancel';
}

export async function openPairing(step = 'choose') {
  $['pair-overlay'].hidden = false;
  paintMarkSlots($['pair-panel']);
  setPairStep('choose');
  if (step === 'show') await startShowCode();
  else if (step === 'enter') startEnterCode();
}

function setWaitState(kind, title, detail) {
  $['wait-card'].classList.toggle('has-error', kind === 'error');
  $['wait-card'].classList.toggle('is-done', kind === 'done');
  $['wait-title'].textContent = title;
  $['wait-detail'].textContent = detail;
}

async function startShowCode() {
  const gen = ++showGen;
  setPairStep('show');
  ticketSource = null;
  $['pair-ticket-out'].title = '';
  $['pair-ticket-out'].value = 'Generating…';
  $['show-fingerprint'].textContent = '…';
  $['pair-qr'].replaceChildren();
  setWaitState('waiting', 'Waiting for a device', 'GENERATING CODE');
  let ticket;
  try {
    ticket = await invoke('generate_pairing_ticket');
  } catch (e) {
    if (gen === showGen) setWaitState('error', 'Could not generate a code', errText(e).toUpperCase());
    return;
  }
  if (gen !== showGen || !pairingOpen() || pairStep !== 'show') {
    // The dialog is gone: the code must not outlive it.
    invoke('cancel_pairing').catch((e) => logQuiet('cancel pairing failed', e));
    return;
  }
  ticketSource = ticket.ticket;
  $['pair-ticket-out'].value = ticket.ticket;
  $['pair-ticket-out'].title = ticket.ticket;
  // The SVG is drawn by the program from the ticket alone.
  $['pair-qr'].innerHTML = ticket.qrSvg;
  $['show-fingerprint'].textContent = ticket.fingerprint;
  setWaitState('waiting', 'Waiting for a device', 'LISTENING ON LAN + RELAY');
  stopPairPolling();
  let inFlight = false;
  const timer = setInterval(async () => {
    if (inFlight) return;
    inFlight = true;
    try {
      await pollPairingStatus(timer, gen);
    } finally {
      inFlight = false;
    }
  }, 1000);
  pairPollTimer = timer;
}

async function pollPairingStatus(timer, gen) {
  let st;
  try {
    st = await invoke('pairing_status');
  } catch (e) {
    logQuiet('pairing status poll failed', e);
    return;
  }
  if (timer !== pairPollTimer) return;
  if (st && st.justPaired) {
    stopPairPolling();
    const name = announcePaired(st.justPaired);
    setWaitState('done', 'Paired with ' + name, 'LINK ESTABLISHED');
    setTimeout(() => {
      if (pairingOpen() && pairStep === 'show' && gen === showGen) closePairing();
    }, 1400);
  } else if (!st || !st.pending) {
    stopPairPolling();
    setWaitState('error', 'Handshake failed', 'CODE CONSUMED · GENERATE A NEW ONE');
  }
}

// Both ways of pairing end here; the peer is named by its id label, as the other screen shows it.
function announcePaired(id) {
  justPairedId = id;
  const name = idLabel(id);
  showToast('Paired with ' + name, { mark: true });
  // The empty state turns into "No note selected" once the new peer is known.
  refreshDevices().catch((e) => logQuiet('devices refresh failed', e)).finally(renderEmptyState);
  return name;
}

function stopPairPolling() {
  clearInterval(pairPollTimer);
  pairPollTimer = null;
}

function setEnterStatus(text, isError) {
  $['pair-enter-status'].textContent = text;
  $['pair-enter-status'].classList.toggle('is-error', isError);
}

function startEnterCode() {
  setPairStep('enter');
  setEnterStatus('', false);
  setTimeout(() => $['pair-ticket-in'].focus(), 0);
}

function setInputError(message) {
  $['pair-input-error'].textContent = message || '';
  $['pair-input-error'].hidden = !message;
  $['pair-input-help'].hidden = !!message;
  $['pair-ticket-in'].classList.toggle('has-error', !!message);
}

function onTicketInput() {
  setInputError(null);
  clearTimeout(fingerprintTimer);
  fingerprintTimer = null;
  const text = $['pair-ticket-in'].value.trim();
  if (!text) {
    $['enter-fingerprint'].textContent = FINGERPRINT_PLACEHOLDER;
    return;
  }
  fingerprintTimer = setTimeout(async () => {
    fingerprintTimer = null;
    try {
      $['enter-fingerprint'].textContent = await invoke('pairing_fingerprint', { ticket: text });
    } catch (e) {
      logQuiet('fingerprint failed', e);
    }
  }, 120);
}

async function pairWithTicket() {
  if (pairing) return;
  const ticket = $['pair-ticket-in'].value.trim();
  if (!ticket) {
    setInputError('Paste the code the other device is showing.');
    return;
  }
  pairing = true;
  $['pair-connect'].disabled = true;
  setEnterStatus('Connecting…', false);
  try {
    const name = announcePaired(await invoke('accept_pairing_ticket', { ticket }));
    setEnterStatus('Paired with ' + name + '.', false);
    setTimeout(() => {
      if (pairingOpen()) closePairing();
    }, 900);
  } catch (e) {
    setEnterStatus('Pairing failed: ' + errText(e), true);
  } finally {
    pairing = false;
    $['pair-connect'].disabled = false;
  }
}

async function pasteTicket() {
  try {
    const text = await navigator.clipboard.readText();
    if (text && text.trim()) {
      $['pair-ticket-in'].value = text.trim();
      onTicketInput();
    }
  } catch (e) {
    logQuiet('clipboard read failed', e);
    $['pair-ticket-in'].focus();
    showToast('Could not read the clipboard — paste into the field instead');
  }
}

async function copyTicket() {
  if (!ticketSource) return;
  try {
    await navigator.clipboard.writeText(ticketSource);
    showToast('Code copied');
  } catch (e) {
    logQuiet('clipboard write failed', e);
    selectText($['pair-ticket-out']);
    showToast('Select the code and copy it manually');
  }
}

function selectText(node) {
  if (typeof node.select === 'function') {
    node.focus();
    node.select();
    return;
  }
  const range = document.createRange();
  range.selectNodeContents(node);
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

async function scanTicketQr() {
  setEnterStatus('Opening scanner…', false);
  try {
    const scanner = await import('@vael/barcode-scanner');
    let perm = await scanner.checkPermissions();
    if (perm !== 'granted') {
      setEnterStatus('Requesting camera permission…', false);
      perm = await scanner.requestPermissions();
    }
    if (perm !== 'granted') {
      setEnterStatus('Camera permission denied — enable it in Android settings, then retry.', true);
      scanner.openAppSettings().catch((e) => logQuiet('openAppSettings failed', e));
      return;
    }
    scanning = true;
    const result = await scanner.scan({ windowed: false, formats: [scanner.Format.QRCode] });
    if (!result || !result.content) {
      setEnterStatus('No QR code detected — try again, or paste the code.', false);
      return;
    }
    $['pair-ticket-in'].value = result.content;
    onTicketInput();
    setEnterStatus('Code scanned. Check the fingerprint, then connect.', false);
  } catch (e) {
    logQuiet('QR scan failed', e);
    const text = errText(e);
    if (text.includes('cancelled')) setEnterStatus('Scan cancelled.', false);
    else setEnterStatus('QR scan failed: ' + text, true);
  } finally {
    scanning = false;
  }
}

function backToChoose() {
  stopPairPolling();
  showGen++;
  setPairStep('choose');
  invoke('cancel_pairing').catch(() => {});
}

function closePairing() {
  stopPairPolling();
  showGen++;
  clearTimeout(fingerprintTimer);
  fingerprintTimer = null;
  $['pair-overlay'].hidden = true;
  $['pair-ticket-in'].value = '';
  setInputError(null);
  setEnterStatus('', false);
  $['enter-fingerprint'].textContent = FINGERPRINT_PLACEHOLDER;
  invoke('cancel_pairing').catch((e) => logQuiet('cancel pairing failed', e));
}

// ---------- wiring and boot ----------

function onKeydown(e) {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if ((e.ctrlKey || e.metaKey) && key === 's') {
    e.preventDefault();
    saveNote();
  } else if ((e.ctrlKey || e.metaKey) && key === 'k') {
    e.preventDefault();
    $.search.focus();
    $.search.select();
  } else if (e.key === 'Escape') {
    if (!$.popover.hidden) closePopover();
    else if (confirmResolve) dismissConfirmDialog();
    else if (!$['pair-overlay'].hidden) closePairing();
  }
}

function wireEvents() {
  const on = (id, type, fn) => $[id].addEventListener(type, fn);
  on('new-note', 'click', () => createNote());
  on('list-empty-action', 'click', onListEmptyAction);
  on('search', 'input', onSearchInput);
  for (const id of ['save-note', 'm-save']) on(id, 'click', () => saveNote());
  for (const id of ['delete-note', 'm-delete']) on(id, 'click', () => deleteNote());
  for (const id of ['toggle-preview', 'm-preview']) on(id, 'click', () => setPreviewMode(!previewMode));
  for (const id of ['attach-note', 'm-attach']) on(id, 'click', () => $['attach-input'].click());
  on('attach-input', 'change', () => {
    const files = [...$['attach-input'].files];
    $['attach-input'].value = '';
    attachFiles(files).catch((e) => logError('attach failed', e));
  });
  on('editor-pane', 'dragover', (e) => {
    if (!dropAllowed()) return;
    e.preventDefault();
    $['editor-pane'].classList.add('is-dragover');
  });
  on('editor-pane', 'dragleave', (e) => {
    if (e.target === $['editor-pane']) $['editor-pane'].classList.remove('is-dragover');
  });
  on('editor-pane', 'drop', (e) => {
    e.preventDefault();
    $['editor-pane'].classList.remove('is-dragover');
    if (!dropAllowed()) return;
    const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
    if (files.length) attachFiles(files).catch((err) => logError('attach failed', err));
  });
  on('note-title', 'input', () => {
    markDirty();
    autoGrowBody();
  });
  on('note-title', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      $['note-body'].focus();
    }
  });
  on('note-body', 'input', () => {
    markDirty();
    autoGrowBody();
  });
  on('md-preview', 'click', onPreviewClick);
  on('m-back', 'click', backToList);
  on('m-overflow', 'click', openOverflowMenu);
  on('open-devices', 'click', () => (view === 'devices' ? leaveDevices() : setView('devices')));
  on('m-open-devices', 'click', () => setView('devices'));
  on('m-devices-back', 'click', leaveDevices);
  for (const id of ['sync-now', 'm-sync-now']) on(id, 'click', () => syncNow());
  for (const id of ['pair-device', 'm-pair-device']) on(id, 'click', () => openPairing('choose'));
  on('background-mode', 'change', onBackgroundModeChange);
  on('empty-show-code', 'click', () => openPairing('show'));
  on('empty-enter-code', 'click', () => openPairing('enter'));
  on('choose-show', 'click', () => startShowCode());
  on('choose-enter', 'click', startEnterCode);
  on('pair-back', 'click', backToChoose);
  on('pair-close', 'click', closePairing);
  on('pair-cancel', 'click', closePairing);
  on('pair-connect', 'click', () => pairWithTicket());
  on('pair-copy', 'click', () => copyTicket());
  on('pair-paste', 'click', () => pasteTicket());
  on('pair-scan', 'click', () => scanTicketQr());
  on('pair-ticket-out', 'click', () => selectText($['pair-ticket-out']));
  on('pair-ticket-in', 'input', onTicketInput);
  on('pair-ticket-in', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      pairWithTicket();
    }
  });
  on('pair-overlay', 'click', (e) => {
    if (e.target === $['pair-overlay']) closePairing();
  });
  on('confirm-cancel', 'click', () => closeConfirmDialog(false));
  on('confirm-ok', 'click', () => closeConfirmDialog(true));
  on('confirm-input', 'keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      closeConfirmDialog(true);
    }
  });
  on('confirm-overlay', 'click', (e) => {
    if (e.target === $['confirm-overlay']) dismissConfirmDialog();
  });
  document.addEventListener('keydown', onKeydown);
  darkQuery.addEventListener('change', () => {
    paintMarkSlots();
    renderNoteList();
    renderBanners();
  });
  narrow.addEventListener('change', renderStatusBar);
  addEventListener('resize', autoGrowBody);
  addEventListener('beforeunload', () => {
    if (currentId && dirty && !noteGone) {
      const args = { id: currentId, title: titleValue(), body: $['note-body'].value };
      // Outside the turns: a save on its way is stored before this one.
      const from = savingBody !== null ? savingBody : base && base.body;
      if (typeof from === 'string') args.base = from;
      invoke('save_note', args).catch(() => {});
    }
  });
}

async function main() {
  paintMarkSlots();
  if (!invoke) {
    $['editor-empty-title'].textContent = 'The app’s script interface is not available';
    $['editor-empty-body'].textContent = 'Run this inside the Vael app.';
    $['empty-show-code'].hidden = true;
    $['empty-enter-code'].hidden = true;
    return;
  }
  wireEvents();
  globalThis.vaelHandleBack = handleBack;
  globalThis.vaelSaveBeforeExit = saveBeforeExit;
  setView('list');
  showEditor(false);
  try {
    $['background-mode'].checked = (await invoke('get_background_mode')) === true;
  } catch (e) {
    logQuiet('get background mode failed', e);
  }
  try {
    await refreshCategories();
  } catch (e) {
    logError('load tags failed', e);
  }
  try {
    await refreshNoteList();
  } catch (e) {
    logError('load notes failed', e);
  }
  await refreshStatus();
  renderEmptyState();
  setInterval(refreshLive, POLL_MS);
  setInterval(renderStatusBar, STATUS_TICK_MS);
}

main();
