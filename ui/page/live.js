// Polling for changes made elsewhere, and the banners above the editor.
import { $, RECHECK_MS, state, storeDismissed } from './state.js';
import { authorName, el, icon, paintMarkSlots, peerColor } from './helpers.js';
import { allOffline, listedVersion, nameSeparator } from './rules.js';
import { logQuiet } from './errors.js';
import { authorisedPeers, refreshStatus } from './status.js';
import { refreshNoteList } from './list.js';
import { keepAsNewNote, noteDeleted, recheckOpenNote, renderEditorMeta, selectNote } from './editor.js';
import { refreshCategories, refreshTagRow } from './tags.js';
import { showToast } from './dialogs.js';
import { renderPeerRows } from './devices.js';

let offlineBannerDismissed = false;

export async function refreshLive() {
  await refreshStatus();
  try {
    await refreshCategories();
    // The open note's tags by their names now.
    if (state.currentId) refreshTagRow();
    checkRemoteUpdate(await refreshNoteList());
    if (state.view === 'devices') renderPeerRows();
    if (!$.editor.hidden) renderBanners();
    renderEditorMeta();
  } catch (e) {
    logQuiet('live refresh failed', e);
  }
}

function checkRemoteUpdate({ list, asked, whole }) {
  if (!state.currentId || state.loadedUpdatedAt === null || state.noteGone) return;
  const listed = list.find((n) => n.id === state.currentId);
  // Missing from every note listed after it was last found stored: deleted elsewhere.
  if (!listed && whole && asked > state.seenStoredAt) noteDeleted();
  if (!listed) return;
  if (listedVersion(listed) === state.loadedVersion) {
    // Only a paired device's notes change elsewhere.
    if (!state.dirty && Date.now() - state.versionTakenAt < RECHECK_MS && authorisedPeers().length > 0) {
      recheckOpenNote()
        .then((changed) => changed && listed.multiAuthor && showToast('Merged — nothing lost', { mark: true }))
        .catch((e) => logQuiet('reload note failed', e));
    }
    return;
  }
  if (state.dirty) {
    // Held back until the page's own save; a save on its way may be what changed it.
    if (state.savesOnTheirWay === 0) state.heldRemote = true;
    return;
  }
  if (listed.multiAuthor) showToast('Merged — nothing lost', { mark: true });
  selectNote(state.currentId, true, true).catch((e) => logQuiet('reload note failed', e));
}

export function renderBanners() {
  const stack = [];
  if (state.currentId && state.noteGone) {
    stack.push(simpleBanner('banner-gone',
      'This note was deleted on another device. What it shows is only on this screen until you keep it.', {
        label: 'Keep as new note',
        handler: () => keepAsNewNote(),
      }));
  }
  if (state.currentId && state.currentAuthors.length > 1 && !state.dismissedBanners.has(state.currentId)) stack.push(mergeBanner(state.currentAuthors));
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
    const color = peerColor(a.isYou ? state.status.endpointId : a.endpointId, state.status.endpointId);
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
    if (state.currentId) state.dismissedBanners.add(state.currentId);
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
  return allOffline(state.peers, state.status.peerStates);
}
