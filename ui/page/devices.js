// The devices screen: this device and its peers.
import { $, hooks, invoke, state } from './state.js';
import { clockTime, el, icon, idLabel, relTime } from './helpers.js';
import { errText, logError } from './errors.js';
import { connectionTypeFor, dotClass, peerUiState, refreshStatus } from './status.js';
import { refreshNoteList } from './list.js';
import { renderEmptyState } from './editor.js';
import { closePopover, confirmDialog, openPopover, popItem, promptDialog, showToast } from './dialogs.js';

let syncing = false;

export async function refreshDevices() {
  const list = await invoke('list_peers');
  state.peers = Array.isArray(list) ? list : [];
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

// What the rows show now. Every poll renders them; one that changes nothing
// leaves them in place, or a click pressed on a row before it is replaced is lost.
let drawnRows = '';

export function renderPeerRows() {
  const models = peerRowModels(state.status, state.peers, state.justPairedId);
  state.justPairedId = null;
  const drawn = JSON.stringify(models);
  if (drawn !== drawnRows) {
    drawnRows = drawn;
    $['peer-rows'].replaceChildren(...models.map(peerRow));
  }
  $['devices-subtitle'].textContent = devicesSubtitle(state.peers);
  $['encryption-note'].textContent = state.status.storageEncrypted === true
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
  const current = state.status.deviceName || '';
  const name = await promptDialog('Name this device',
    'Devices you pair from now on will see this name. Devices already paired keep the name they were given — pair again to update it.',
    { value: current, placeholder: 'e.g. work-laptop', okLabel: 'Save name', cancelLabel: 'Cancel' });
  if (!name || name === current) return;
  try {
    const stored = await invoke('set_device_name', { name });
    state.status.deviceName = stored;
    showToast('This device is now “' + stored + '”');
    await refreshDevices();
    if (!$.editor.hidden) hooks.renderBanners();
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

export async function syncNow() {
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

export async function onBackgroundModeChange() {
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
