// The page's entry: it reaches the program only through the shell's command
// bridge and learns of every change by polling. Its parts live in page/.
import { $, POLL_MS, STATUS_TICK_MS, darkQuery, hooks, invoke, narrow, state } from './page/state.js';
import { paintMarkSlots } from './page/helpers.js';
import { logError, logQuiet } from './page/errors.js';
import { backToList, handleBack, leaveDevices, openOverflowMenu, setView } from './page/views.js';
import { refreshStatus, renderStatusBar } from './page/status.js';
import { onListEmptyAction, onSearchInput, refreshNoteList, renderNoteList, watchListView } from './page/list.js';
import {
  autoGrowBody, beforeBodyInput, bodyField, createNote, deleteNote, growBody, markDirty, onBodyPaste, renderEditorMeta, renderEmptyState,
  saveBeforeExit, saveNote, selectNote, showEditor, titleValue,
} from './page/editor.js';
import {
  attachFiles, dropAllowed, onDownloadDone, onPreviewClick, renderAttachments, renderPreview, setPreviewMode,
} from './page/preview.js';
import { openTagManager, refreshCategories } from './page/tags.js';
import { closeConfirmDialog, closePopover, dismissConfirmDialog } from './page/dialogs.js';
import { refreshLive, renderBanners } from './page/live.js';
import { onBackgroundModeChange, syncNow } from './page/devices.js';
import {
  backToChoose, closePairing, copyTicket, onTicketInput, openPairing, pairWithTicket, pasteTicket, scanTicketQr,
  selectText, startEnterCode, startShowCode,
} from './page/pairing.js';

// What the page offers its tests.
export { MAX_ATTACH_BYTES } from './page/state.js';
export {
  el, icon, markStroke, prefersDark, resolvedVariant, markSvg, paintMarkSlots, relTime, clockTime, humanSize, idLabel,
  deviceName, peerColor,
} from './page/helpers.js';
export {
  flattenTitle, insertLinkText, rebaseTyping, mapPlaces, mapSelection, wordCuts, joinNames, allOffline, findMatch, excerpt,
} from './page/rules.js';
export { errKind, errText } from './page/errors.js';
export { peerUiState, connectionTypeFor, dotClass, statusBarModel } from './page/status.js';
export { setPreviewMode } from './page/preview.js';
export {
  confirmDialog, promptDialog, closeConfirmDialog, closePopover, openPopover, popItem, showToast, dismissToast,
} from './page/dialogs.js';
export { peerRowModels, devicesSubtitle, groupedKey, peerRow } from './page/devices.js';
export { openPairing } from './page/pairing.js';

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
    else if (state.confirmResolve) dismissConfirmDialog();
    else if (!$['pair-overlay'].hidden) closePairing();
  }
}

function wireEvents() {
  const on = (id, type, fn) => $[id].addEventListener(type, fn);
  on('new-note', 'click', () => createNote());
  on('list-empty-action', 'click', () => onListEmptyAction(createNote));
  on('search', 'input', onSearchInput);
  watchListView();
  for (const id of ['save-note', 'm-save']) on(id, 'click', () => saveNote());
  for (const id of ['delete-note', 'm-delete']) on(id, 'click', () => deleteNote());
  for (const id of ['toggle-preview', 'm-preview']) on(id, 'click', () => setPreviewMode(!state.previewMode));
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
      bodyField().focus();
    }
  });
  on('note-body', 'beforeinput', beforeBodyInput);
  on('note-body', 'paste', onBodyPaste);
  on('note-body', 'input', () => {
    markDirty();
    growBody();
  });
  on('note-blocks', 'input', () => {
    markDirty();
    growBody();
  });
  on('md-preview', 'click', onPreviewClick);
  on('m-back', 'click', backToList);
  on('m-overflow', 'click', openOverflowMenu);
  on('open-devices', 'click', () => (state.view === 'devices' ? leaveDevices() : setView('devices')));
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
  // The looping animations run only while the window is seen and used: hidden
  // or unfocused, the page draws no frames for them (the style sheet rests them).
  const rest = () => document.documentElement.classList.toggle('is-away', document.hidden || !document.hasFocus());
  addEventListener('focus', rest);
  addEventListener('blur', rest);
  document.addEventListener('visibilitychange', rest);
  rest();
  addEventListener('resize', () => {
    autoGrowBody();
    // The lines cut to the width fit it again.
    renderEditorMeta();
    renderStatusBar();
  });
  addEventListener('beforeunload', () => {
    if (state.currentId && state.dirty && !state.noteGone) {
      const args = { id: state.currentId, title: titleValue(), body: bodyField().value };
      // Outside the turns: a save on its way is stored before this one.
      const from = state.savingBody !== null ? state.savingBody : state.base && state.base.body;
      if (typeof from === 'string') args.base = from;
      invoke('save_note', args).catch(() => {});
    }
  });
}

async function main() {
  Object.assign(hooks, { selectNote, openTagManager, setView, renderAttachments, renderPreview, renderBanners });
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
  globalThis.vaelDownloadDone = onDownloadDone;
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
