// The editor: loading, typing, saving and deleting the open note.
import { $, AUTOSAVE_MAX_MS, AUTOSAVE_MS, hooks, invoke, state } from './state.js';
import { authorName, deviceName, paintMarkSlots, relTime } from './helpers.js';
import {
  authorsAfterOwnSave, fitWords, flattenTitle, listedVersion, mapPlaces, mapSelection, noteVersion, rebaseTyping, sameAuthors,
} from './rules.js';
import { NOT_FOUND, errKind, logError, logQuiet } from './errors.js';
import { authorisedPeers } from './status.js';
import { markActiveRow, refreshNoteList } from './list.js';
import { renderTagRow } from './tags.js';
import { confirmDialog, showToast } from './dialogs.js';
import { LONG_BODY, LongBody, SHORT_BODY } from './longbody.js';

let saveDebounce = null;
// A long body is shown as blocks (longbody.js) in place of the text field.
let longMode = false;
let long = null;
let noteIo = Promise.resolve();
// When the oldest edit not yet sent was typed (ms), null when there is none.
let firstUnsavedAt = null;

export function titleValue() {
  return flattenTitle($['note-title'].value);
}

// The field that shows the body now: the text field, or the blocks of a long one.
export function bodyField() {
  return longMode ? $['note-blocks'] : $['note-body'];
}

export function showBodyField() {
  $['note-body'].hidden = state.previewMode || longMode;
  $['note-blocks'].hidden = state.previewMode || !longMode;
}

function setLongMode(on, text) {
  longMode = on;
  if (on) {
    if (!long) long = new LongBody($['note-blocks'], $['editor-scroll']);
    long.show(text);
    $['note-body'].value = '';
  } else {
    $['note-body'].value = text;
    if (long) long.clear();
  }
  showBodyField();
}

// `text` goes into the body, in the field its length asks for; with `again`,
// the selection keeps its place in the text around it, and the focus stays.
function putBody(text, again) {
  const wantLong = text.length > LONG_BODY || (longMode && text.length >= SHORT_BODY);
  if (wantLong === longMode) {
    putText(bodyField(), text, again);
    return;
  }
  const field = bodyField();
  const had = document.activeElement === field;
  const { selectionStart, selectionEnd, selectionDirection } = field;
  const kept = again ? mapSelection(field.value, text, selectionStart, selectionEnd) : { start: text.length, end: text.length };
  setLongMode(wantLong, text);
  const next = bodyField();
  next.setSelectionRange(kept.start, kept.end, selectionDirection);
  if (had) next.focus();
}

// A body typed past the edge of its field moves to the other one, the caret along.
function fitBodyField() {
  const field = bodyField();
  const n = field.textLength;
  if (longMode ? n < SHORT_BODY : n > LONG_BODY) putBody(field.value, true);
}

export function showEditor(visible) {
  $.editor.hidden = !visible;
  $['editor-empty'].hidden = visible;
  if (!visible) renderEmptyState();
}

export function renderEmptyState() {
  const paired = authorisedPeers().length > 0;
  $['editor-empty-title'].textContent = paired ? 'No note selected' : 'No devices paired';
  $['editor-empty-body'].textContent = paired
    ? 'Pick a note from the list, or write a new one. Every device you paired keeps a full copy.'
    : 'Vael needs a twin. Pair a second device and both keep a full copy of every note — no server holds anything in between.';
  $['empty-show-code'].hidden = paired;
  $['empty-enter-code'].hidden = paired;
  paintMarkSlots($['editor-empty']);
}

// The lines last fitted, what they read and the room they had: the poll asks
// for them every five seconds, and fitting writes them, which the web view
// then paints.
let metaDrawn = null;

function metaShown(line, short) {
  const room = (e) => [e.textContent, e.clientWidth, e.scrollWidth];
  return JSON.stringify([line, short, room($['editor-meta']), room($['m-editor-meta'])]);
}

export function renderEditorMeta() {
  if (!state.currentId) return;
  const [line, short] = state.previewMode ? ['PREVIEW · READ ONLY', 'PREVIEW · READ ONLY'] : editorMeta();
  if (metaDrawn === metaShown(line, short)) return;
  // What does not fit ends at a whole word.
  fitWords($['editor-meta'], line);
  fitWords($['m-editor-meta'], short);
  metaDrawn = metaShown(line, short);
}

function editorMeta() {
  if (state.noteGone) return ['DELETED ON ANOTHER DEVICE', 'DELETED ELSEWHERE'];
  const listed = state.notes.find((n) => n.id === state.currentId);
  const when = relTime(listed ? listed.updatedAt : state.loadedUpdatedAt);
  if (listed && listed.multiAuthor) return ['MERGED · EDITED ' + when, 'MERGED · ' + when];
  // Named after the device whose text the note holds; a note with no text names none.
  const authors = state.currentAuthors;
  const by = authors.length === 1 ? ' · ' + authorName(authors[0]).toUpperCase() : '';
  return ['EDITED ' + when + by, 'EDITED ' + when];
}

export function autoGrowBody() {
  const title = $['note-title'];
  const body = $['note-body'];
  if ($.editor.hidden || !title.offsetParent) return;
  clearTimeout(refitTimer);
  refitTimer = null;
  // A field of automatic height is short for a moment, and the column would
  // keep the scroll position it was cut back to.
  const scroller = $['editor-scroll'];
  const scrolled = scroller.scrollTop;
  title.style.height = 'auto';
  title.style.height = title.scrollHeight + 'px';
  if (body.offsetParent) {
    body.style.height = 'auto';
    body.style.height = Math.max(240, body.scrollHeight) + 'px';
  }
  scroller.scrollTop = scrolled;
}

// Fitting the body exactly lays its whole text out again at the height of
// nothing, which for a note of megabytes takes the web view a second or more:
// a key in the body only grows the field when its text no longer fits (the
// text's own layout, which the web view does for the key anyway), and a key
// that may have made the text shorter (anything but an insertion at the
// caret: a deletion, an undo, typing over a selection) has the body fitted
// exactly once typing pauses.
const REFIT_MS = 400;
let refitTimer = null;
let mayShrink = false;

export function beforeBodyInput(e) {
  const body = $['note-body'];
  if (!String(e.inputType || '').startsWith('insert') || body.selectionStart !== body.selectionEnd) mayShrink = true;
}

export function growBody() {
  fitBodyField();
  const body = $['note-body'];
  if ($.editor.hidden || !body.offsetParent) return;
  const h = body.scrollHeight;
  if (h > body.clientHeight) body.style.height = h + 'px';
  if (!mayShrink) return;
  mayShrink = false;
  clearTimeout(refitTimer);
  refitTimer = setTimeout(autoGrowBody, REFIT_MS);
}

// A paste of this much text goes into the body as one change of its text:
// the web view's own paste puts it in line by line (half a minute for 5 MB,
// where this costs one layout of the new text, a few seconds). Such a paste
// is not a step that undo takes back.
const LONG_PASTE = 64 * 1024;

export function onBodyPaste(e) {
  const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
  if (text.length < LONG_PASTE) return;
  e.preventDefault();
  const body = $['note-body'];
  if (body.selectionStart !== body.selectionEnd) mayShrink = true;
  const pasted = text.replace(/\r\n?/g, '\n');
  if (body.textLength - (body.selectionEnd - body.selectionStart) + pasted.length > LONG_BODY) {
    // Too long for the field: it goes in as blocks, the caret after the paste.
    const at = body.selectionStart + pasted.length;
    const whole = body.value.slice(0, body.selectionStart) + pasted + body.value.slice(body.selectionEnd);
    setLongMode(true, whole);
    const blocks = $['note-blocks'];
    blocks.setSelectionRange(at, at);
    blocks.focus();
    long.revealCaret();
    blocks.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
    return;
  }
  body.setRangeText(pasted, body.selectionStart, body.selectionEnd, 'end');
  body.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertFromPaste' }));
}

export function markDirty() {
  state.dirty = true;
  state.editGen++;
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
  return errKind(err) === NOT_FOUND;
}

// Shows a note record from the program in the open editor. Edits typed on top
// of the base are carried onto it, so the fields hold what the store holds
// plus what is not saved yet. `again`: it is the note the fields show, and the
// caret, the selection and the scroll position keep their place in its text.
function showStored(note, again = true) {
  const title = note.title || '';
  const body = note.body || '';
  const anchor = again ? scrollAnchor() : null;
  if (state.base && state.editGen !== state.base.gen) {
    // A stored title is the flattened field: that alone is no change to carry.
    const freshTitle = title === flattenTitle(state.base.title) ? state.base.title : title;
    keepTypingOn($['note-title'], state.base.title, freshTitle);
    putBody(rebaseTyping(state.base.body, bodyField().value, body), true);
    state.base = { title: freshTitle, body, gen: state.base.gen };
  } else {
    putText($['note-title'], title, again);
    putBody(body, again);
    state.dirty = false;
    firstUnsavedAt = null;
    state.base = { title, body, gen: state.editGen };
  }
  state.loadedUpdatedAt = note.updatedAt;
  state.loadedVersion = noteVersion(note.updatedAt, note.title || '', (note.authors || []).length >= 2, note.categories || []);
  state.versionTakenAt = Date.now();
  state.currentAttachments = note.attachments || [];
  state.currentNoteCategories = note.categories || [];
  state.currentAuthors = note.authors || [];
  renderTagRow();
  hooks.renderAttachments();
  hooks.renderBanners();
  renderEditorMeta();
  // Once what stands above the body (banners, tags) is drawn too.
  if (anchor) keepScrollPlace(anchor);
}

// One turn: "get_note" for `id`, shown in the editor. False when typing into
// the open note went on meanwhile, which then stays open and is saved next.
async function loadNote(id) {
  const reload = id === state.currentId;
  if (!reload && state.dirty) return false;
  const gen = state.editGen;
  const asked = ++state.requestClock;
  let note;
  try {
    note = await invoke('get_note', { id });
  } catch (e) {
    if (reload && isNotFound(e)) noteDeleted();
    throw e;
  }
  if (!reload && state.editGen !== gen) return false;
  if (!reload) state.base = null;
  takeOpenNote(id, asked);
  showStored(note, reload);
  return true;
}

// The listed version (its time in whole seconds) need not change with a
// change made elsewhere: one made in the same second as the version loaded,
// or at the same time as the page's own save, when the save's time wins over
// the other device's. So for a while after taking a version the poll reads the open,
// clean note again; what the store holds beyond what the fields show is put
// in place, the caret and the scroll position keeping theirs. True when it was.
export async function recheckOpenNote() {
  const id = state.currentId;
  const changed = await noteTurn(async () => {
    if (!id || id !== state.currentId || state.dirty || state.noteGone || !state.base) return false;
    const asked = ++state.requestClock;
    let note;
    try {
      note = await invoke('get_note', { id });
    } catch (e) {
      if (id === state.currentId && isNotFound(e)) noteDeleted();
      throw e;
    }
    if (id !== state.currentId) return false;
    state.seenStoredAt = asked;
    if (showsStored(note)) return false;
    showStored(note);
    return true;
  });
  if (!changed) return false;
  if (state.previewMode) await hooks.renderPreview();
  showEditor(true);
  hooks.setView('editor');
  autoGrowBody();
  markActiveRow();
  return true;
}

function showsStored(note) {
  const same = (a, b) => JSON.stringify(a || []) === JSON.stringify(b || []);
  return (note.body || '') === state.base.body && (note.title || '') === flattenTitle(state.base.title)
    && same(note.attachments, state.currentAttachments) && same(note.categories, state.currentNoteCategories)
    && sameAuthors(note.authors, state.currentAuthors);
}

// The open note is now `id`, found stored by the request counted `asked`.
function takeOpenNote(id, asked) {
  state.currentId = id;
  state.noteGone = false;
  state.heldRemote = false;
  state.seenStoredAt = asked;
}

// One turn: "save_note" with what the editor shows and the base it was typed
// on, so the program stores only the edits; the editor turns clean only when
// nothing was typed meanwhile. `always` saves a clean editor too.
async function saveTurn(always) {
  const id = state.currentId;
  if (!id || state.noteGone || (!always && !state.dirty)) return null;
  const gen = state.editGen;
  const title = $['note-title'].value;
  const body = bodyField().value;
  const args = { id, title: flattenTitle(title), body };
  if (state.base) args.base = state.base.body;
  const asked = ++state.requestClock;
  firstUnsavedAt = null;
  state.savingBody = body;
  state.savesOnTheirWay++;
  let stored;
  try {
    stored = await invoke('save_note', args);
  } catch (e) {
    if (id === state.currentId && isNotFound(e)) noteDeleted();
    throw e;
  } finally {
    state.savesOnTheirWay--;
    state.savingBody = null;
  }
  if (id !== state.currentId) return id;
  state.seenStoredAt = asked;
  state.base = { title, body, gen };
  if (state.editGen === gen) state.dirty = false;
  // The program merged edits made elsewhere into the save: they are shown now.
  if (stored && typeof stored.body === 'string') showStored(stored);
  else state.currentAuthors = authorsAfterOwnSave(state.currentAuthors, body, state.status.endpointId);
  return id;
}

function sendSave(always = false) {
  return noteTurn(() => saveTurn(always));
}

// The loaded version follows the page's own save, unless a change made
// elsewhere was held back meanwhile: then the next poll reloads the note and
// shows what else it changed (tags, attachments).
function takeVersion(savedId) {
  const listed = state.notes.find((n) => n.id === savedId);
  if (!listed || savedId !== state.currentId || state.heldRemote) return;
  state.loadedUpdatedAt = listed.updatedAt;
  state.loadedVersion = listedVersion(listed);
  state.versionTakenAt = Date.now();
}

async function refreshAndTakeVersion(savedId) {
  await refreshNoteList();
  takeVersion(savedId);
}

export async function saveCurrentSilently({ refresh = false } = {}) {
  if (!state.currentId || !state.dirty || state.noteGone) return;
  const id = await sendSave();
  if (refresh && id) await refreshAndTakeVersion(id);
}

async function autosave() {
  saveDebounce = null;
  let saved = null;
  try {
    if (state.currentId && state.dirty && !state.noteGone) saved = await sendSave();
    await refreshNoteList();
    if (saved) takeVersion(saved);
  } catch (e) {
    logQuiet('autosave failed', e);
  }
}

export async function saveNote() {
  if (!state.currentId) return;
  if (state.noteGone) {
    await keepAsNewNote();
    return;
  }
  let id;
  try {
    id = await sendSave(true);
  } catch (e) {
    // A note deleted elsewhere has said so itself.
    if (!state.noteGone) logError('save failed', e);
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
export function noteDeleted() {
  if (!state.currentId || state.noteGone) return;
  state.noteGone = true;
  clearTimeout(saveDebounce);
  saveDebounce = null;
  showToast('This note was deleted on another device', { ms: 6000 });
  hooks.renderBanners();
  renderEditorMeta();
  refreshNoteList().catch((e) => logQuiet('live refresh failed', e));
}

// What a note deleted elsewhere shows becomes a new note, with its title,
// body and tags; it stays open as that note.
export async function keepAsNewNote() {
  if (!state.currentId || !state.noteGone) return false;
  try {
    await noteTurn(async () => {
      if (!state.noteGone) return;
      const gen = state.editGen;
      const title = $['note-title'].value;
      const body = bodyField().value;
      const known = new Set(state.categories.map((c) => c.id));
      const tags = state.currentNoteCategories.filter((c) => known.has(c));
      const id = await invoke('create_note', { title: flattenTitle(title) });
      const asked = ++state.requestClock;
      const stored = await invoke('save_note', { id, title: flattenTitle(title), body, base: '' });
      if (tags.length) await invoke('set_note_categories', { id, categoryIds: tags });
      takeOpenNote(id, asked);
      state.base = { title, body, gen };
      const merged = stored && typeof stored.body === 'string' ? stored : { title, body, updatedAt: null };
      const authors = authorsAfterOwnSave([], body, state.status.endpointId);
      showStored({ authors, ...merged, attachments: [], categories: tags });
    });
  } catch (e) {
    logError('keep note failed', e);
    return false;
  }
  showToast('Kept as a new note');
  try {
    await refreshAndTakeVersion(state.currentId);
  } catch (e) {
    logQuiet('live refresh failed', e);
  }
  markActiveRow();
  renderEditorMeta();
  return true;
}

// No note open any more; unsaved edits go with it.
function closeNote() {
  state.currentId = null;
  state.loadedUpdatedAt = null;
  state.loadedVersion = null;
  state.dirty = false;
  state.noteGone = false;
  state.heldRemote = false;
  state.base = null;
  firstUnsavedAt = null;
}

// Before the fields show another note: the open note's edits are saved (also
// those typed during that save). A note deleted elsewhere asks whether to keep
// it as a new note only while it shows typing that was never stored: all else
// it shows was stored, and deleted on purpose. False: the open note stays.
async function readyToReplace(nextId) {
  for (;;) {
    if (!state.currentId) return true;
    if (state.noteGone) {
      if (nextId === state.currentId) return false;
      if (!state.dirty) {
        closeNote();
        showToast('This note was deleted on another device');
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
    if (!state.dirty) return true;
    try {
      await sendSave();
    } catch (e) {
      if (!state.noteGone) throw e;
    }
  }
}

// `force` loads it again though it is open; `onlyOpen`: only while it is still the open note.
export async function selectNote(id, force = false, onlyOpen = false) {
  if (!force && id === state.currentId && state.view === 'editor') return;
  try {
    if (!(await readyToReplace(id))) return;
    if (!(await noteTurn(() => (onlyOpen && id !== state.currentId ? false : loadNote(id))))) return;
    if (state.previewMode) await hooks.renderPreview();
    showEditor(true);
    hooks.setView('editor');
    autoGrowBody();
    renderEditorMeta();
    markActiveRow();
  } catch (e) {
    if (!(id === state.currentId && state.noteGone)) logError('open note failed', e);
  }
}

// Puts the edits typed into `field` since it showed `shown` onto `fresh`.
function keepTypingOn(field, shown, fresh) {
  putText(field, rebaseTyping(shown, field.value, fresh), true);
}

// `field` shows `text`; with `again`, its selection keeps its place in the text around it.
function putText(field, text, again) {
  const shown = field.value;
  if (text === shown) return;
  const { selectionStart, selectionEnd, selectionDirection } = field;
  field.value = text;
  if (!again) return;
  const kept = mapSelection(shown, text, selectionStart, selectionEnd);
  field.setSelectionRange(kept.start, kept.end, selectionDirection);
}

// A hidden copy of the body field's text box, to find where a place in its text is drawn.
let mirror = null;
const MIRRORED = ['boxSizing', 'width', 'paddingTop', 'paddingRight', 'paddingBottom', 'paddingLeft',
  'borderTopWidth', 'borderRightWidth', 'borderBottomWidth', 'borderLeftWidth', 'borderStyle', 'fontFamily',
  'fontSize', 'fontWeight', 'fontStyle', 'fontStretch', 'fontFeatureSettings', 'fontVariantLigatures',
  'letterSpacing', 'wordSpacing', 'lineHeight', 'textTransform', 'textIndent', 'tabSize', 'wordBreak'];

// What the mirror holds: the whole text once, so that finding the first line
// in view takes one layout of it and not one for each step of the search.
let mirrored = null;

// How far below the field's top edge the line holding `place` of `text` starts.
function placeTop(field, text, place) {
  if (!mirror) {
    mirror = document.createElement('div');
    mirror.setAttribute('aria-hidden', 'true');
    mirror.style.cssText = 'position:absolute;left:-100000px;top:0;visibility:hidden;white-space:pre-wrap;'
      + 'overflow-wrap:break-word;height:auto;overflow:hidden;pointer-events:none;';
    document.body.append(mirror);
  }
  const style = getComputedStyle(field);
  for (const k of MIRRORED) mirror.style[k] = style[k];
  if (mirrored !== text) {
    // A mark after the end gives the last place a character of its own.
    mirror.textContent = text + '\u200b';
    mirrored = text;
  }
  // The character at `place` stands on the line that holds it (a line break
  // on the line it ends); a surrogate pair as one.
  const node = mirror.firstChild;
  const p = Math.max(0, Math.min(place, text.length));
  const code = text.charCodeAt(p);
  const r = document.createRange();
  r.setStart(node, p);
  r.setEnd(node, Math.min(node.length, p + (code >= 0xD800 && code < 0xDC00 ? 2 : 1)));
  let rects = r.getClientRects();
  if (!rects.length) {
    r.collapse(true);
    rects = r.getClientRects();
  }
  const top = rects.length ? rects[0].top : mirror.getBoundingClientRect().top;
  return top - mirror.getBoundingClientRect().top - mirror.clientTop;
}

// The mirror lets go of its copy of the text.
function dropMirror() {
  if (mirror) mirror.textContent = '';
  mirrored = null;
}

// Where the line holding `place` of the body's `text` starts below its top edge.
function bodyPlaceTop(text, place) {
  return longMode ? long.placeTop(place) : placeTop($['note-body'], text, place);
}

// The place in the body's text that the scroll position holds on to: the
// caret while it is in view, else the first line in view; and how far below
// the column's top edge it stands.
function scrollAnchor() {
  const body = bodyField();
  if ($.editor.hidden || !body.offsetParent || document.activeElement === $['note-title']) return null;
  const view = $['editor-scroll'].getBoundingClientRect();
  const top = body.getBoundingClientRect().top;
  const text = body.value;
  let place = body.selectionDirection === 'backward' ? body.selectionStart : body.selectionEnd;
  let y = top + bodyPlaceTop(text, place);
  if (y < view.top || y >= view.bottom) {
    if (longMode) {
      // Blocks know their lines: no copy of the text is laid out.
      place = long.placeAt(view.top);
      return { text, place, offset: top + long.placeTop(place) - view.top };
    }
    let lo = 0;
    let hi = text.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (top + placeTop(body, text, mid) >= view.top) hi = mid;
      else lo = mid + 1;
    }
    place = lo;
    y = top + placeTop(body, text, place);
  }
  return { text, place, offset: y - view.top };
}

// The column scrolls so that the anchor's place, carried into the text the
// body shows now, stands where it stood.
function keepScrollPlace(anchor) {
  const body = bodyField();
  const scroller = $['editor-scroll'];
  autoGrowBody();
  if (!body.offsetParent) {
    dropMirror();
    return;
  }
  const [place] = mapPlaces(anchor.text, body.value, [anchor.place]);
  const y = body.getBoundingClientRect().top + bodyPlaceTop(body.value, place);
  dropMirror();
  scroller.scrollTop += y - scroller.getBoundingClientRect().top - anchor.offset;
}

export async function createNote() {
  try {
    if (!(await readyToReplace(null))) return;
    const id = await invoke('create_note', { title: 'Untitled' });
    await refreshNoteList();
    await selectNote(id, true);
    if (state.currentId === id) {
      $['note-title'].focus();
      $['note-title'].select();
    }
  } catch (e) {
    logError('create note failed', e);
  }
}

// Called by the program before it ends: what the editor shows and is not
// stored yet is stored (a note deleted elsewhere as a new note).
export async function saveBeforeExit() {
  clearTimeout(saveDebounce);
  saveDebounce = null;
  if (!state.currentId) return true;
  if (!state.noteGone && state.dirty) {
    try {
      await sendSave();
    } catch (e) {
      if (!state.noteGone) throw e;
    }
  }
  if (state.noteGone && state.dirty) await keepAsNewNote();
  return true;
}

function peerSummaryForDelete() {
  if (authorisedPeers().length === 0) {
    return 'It will be removed from this device. No other device is paired, so there is nowhere else for it to go. This cannot be undone.';
  }
  const live = (state.status.peerStates || []).filter((s) => s.state === 'live');
  if (live.length === 0) return 'Removed here now, and from every paired device when they next connect. This cannot be undone.';
  const names = live.map((s) => deviceName(s.endpointId)).join(', ');
  return 'It will be removed from this device now, and from ' + names
    + ' immediately. Offline peers delete it when they next connect. This cannot be undone.';
}

export async function deleteNote() {
  if (!state.currentId) return;
  const title = $['note-title'].value.trim() || 'Untitled';
  const ok = await confirmDialog('Delete “' + title + '”?', peerSummaryForDelete(), 'Delete on all devices', 'Keep');
  if (!ok) return;
  const id = state.currentId;
  let closed = false;
  try {
    // A turn like loads and saves: a reload asked for before it is not answered after it.
    await noteTurn(async () => {
      await invoke('delete_note', { id });
      if (state.currentId !== id) return;
      closeNote();
      closed = true;
    });
  } catch (e) {
    logError('delete failed', e);
    return;
  }
  if (closed) {
    showEditor(false);
    hooks.setView('list');
  }
  try {
    await refreshNoteList();
  } catch (e) {
    logError('delete failed', e);
  }
}
