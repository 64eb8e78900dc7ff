// The status bar: the program's status and the peers it lists.
import { $, invoke, narrow, state } from './state.js';
import { el, idLabel, peerColor, relTime } from './helpers.js';
import { logQuiet } from './errors.js';
import { fitWords } from './rules.js';

export async function refreshStatus() {
  try {
    const s = await invoke('get_status');
    state.status = s || { peers: [], peerStates: [], connections: [] };
    state.peers = Array.isArray(state.status.peers) ? state.status.peers : [];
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
export function connectionTypeFor(id, connections = state.status.connections) {
  const mine = (connections || []).filter((c) => c.remote === id);
  if (mine.length === 0) return null;
  const kind = String(mine[mine.length - 1].pathKind || '').toLowerCase();
  if (kind.includes('relay')) return 'RELAYED';
  if (kind.includes('direct')) return 'DIRECT';
  return null;
}

export function dotClass(uiState, id, offset = 0, ownId = state.status.endpointId) {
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

// What the bar last drew and the room it had (the peers' width tells when
// the fonts came after the fit): drawn again every second, unchanged, it made
// the web view lay out and paint it anew each time.
let barDrawn = null;

function barRoom() {
  const area = $['status-peers'];
  return [narrow.matches, $.statusbar.clientWidth, area.clientWidth, area.scrollWidth].join(' ');
}

export function renderStatusBar() {
  const m = statusBarModel(state.status, state.peers, { narrow: narrow.matches, view: state.view });
  const shown = JSON.stringify(m);
  if (barDrawn && barDrawn.shown === shown && barDrawn.room === barRoom()) return;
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
  if (!narrow.matches) fitPeers(items);
  barDrawn = { shown, room: barRoom() };
}

// On the desktop the peer area gives way when the bar is full: the last item
// that does not fit ends at a whole word, and those after it go. (The narrow
// bar keeps its ledger whole.)
function fitPeers(items) {
  const area = $['status-peers'];
  if (!area.getClientRects().length) return;
  const fits = () => area.scrollWidth <= area.clientWidth;
  for (let n = items.length - 1; n >= 0 && !fits(); n--) {
    const text = items[n].lastChild;
    if (fitWords(text, text.textContent, fits) !== '…') return;
    items[n].remove();
  }
}

export function authorisedPeers() {
  return state.peers.filter((p) => p.authorized);
}
