// Which of the list, the editor and the devices screen shows, going back, and
// the narrow layout's overflow menu.
import { $, state } from './state.js';
import { el } from './helpers.js';
import { logError, logQuiet } from './errors.js';
import { renderStatusBar } from './status.js';
import { deleteNote, saveCurrentSilently } from './editor.js';
import { closePopover, dismissConfirmDialog, openPopover, popItem } from './dialogs.js';
import { refreshDevices, syncNow } from './devices.js';
import { backToChoose, closePairing } from './pairing.js';

export function setView(next) {
  state.view = next;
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

export function backToList() {
  saveCurrentSilently({ refresh: true }).catch((e) => logQuiet('auto-save failed', e));
  setView('list');
}

export function leaveDevices() {
  setView(state.currentId ? 'editor' : 'list');
}

export function handleBack() {
  if (state.scanning) {
    import('@vael/barcode-scanner').then((m) => m.cancel()).catch((e) => logQuiet('scan cancel failed', e));
    return true;
  }
  if (!$.popover.hidden) {
    closePopover();
    return true;
  }
  if (state.confirmResolve) {
    dismissConfirmDialog();
    return true;
  }
  if (!$['pair-overlay'].hidden) {
    if (state.pairStep !== 'choose') backToChoose();
    else closePairing();
    return true;
  }
  if (state.view === 'editor') {
    backToList();
    return true;
  }
  if (state.view === 'devices') {
    setView('list');
    return true;
  }
  return false;
}

export function openOverflowMenu() {
  const anchor = $['m-overflow'];
  openPopover(anchor, () => [
    popItem('Devices', { iconName: 'link', onClick: () => { closePopover(); setView('devices'); } }),
    popItem('Sync now', { iconName: 'sync', onClick: () => { closePopover(); syncNow(); } }),
    el('div', 'pop-sep'),
    popItem('Delete note', { iconName: 'trash', onClick: () => { closePopover(); deleteNote(); } }),
  ]);
}
