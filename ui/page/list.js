// The note list: fetching, filtering by tag, search.
import { $, SEARCH_MS, hooks, invoke, state } from './state.js';
import { el, markSvg, paintMarkSlots, relTime, relTimeChangesAt, resolvedVariant } from './helpers.js';
import { excerpt } from './rules.js';
import { WHOLE_LIST_ROWS, keptTop, placeChildren, rowKey, rowWindow } from './rows.js';
import { logError } from './errors.js';

let searchTimer = null;
// The rows of the last render by rowKey of what each shows but its time:
// { li, time: its row-time element, updatedAt }.
let drawnRows = new Map();
// What the last render of the rows and of the chips drew from, and when the
// first of the rows' times reads otherwise.
let rowsFrom = null;
let chipsFrom = null;
let timesChangeAt = Infinity;
let timesSetAt = -Infinity;

// The same notes are the same list: the bridge hands an unchanged result
// over as the very list it gave before.
function sameInputs(a, b) {
  if (!a || !b) return false;
  for (const k of Object.keys(b)) if (a[k] !== b[k]) return false;
  return true;
}

function searchText() {
  return $.search.value.trim();
}

// The categories of the current list by id, once per render: lists are long.
function knownCategories() {
  return new Map(state.categories.map((c) => [c.id, c.name]));
}

function liveCategoryIds(note, known) {
  return (note.categories || []).filter((id) => known.has(id));
}

export function categoryName(id) {
  const c = state.categories.find((x) => x.id === id);
  return c ? c.name : '?';
}

function passesFilter(note, known) {
  if (state.activeFilter === 'all') return true;
  if (state.activeFilter === 'merged') return !!note.multiAuthor;
  return liveCategoryIds(note, known).includes(state.activeFilter);
}

// The list as fetched, when it was asked for, and whether it is every note (no search).
export async function refreshNoteList() {
  const q = searchText();
  const asked = ++state.requestClock;
  const list = q ? await invoke('search_notes', { query: q }) : await invoke('list_notes');
  state.notes = Array.isArray(list) ? list : [];
  renderChips();
  renderNoteList();
  return { list: state.notes, asked, whole: q === '' };
}

function setFilter(next) {
  state.activeFilter = next;
  renderChips();
  renderNoteList();
}

function renderChips() {
  const from = { notes: state.notes, categories: state.categories, filter: state.activeFilter };
  if (sameInputs(chipsFrom, from)) return;
  chipsFrom = from;
  const counts = new Map();
  const known = knownCategories();
  let merged = 0;
  for (const n of state.notes) {
    for (const id of liveCategoryIds(n, known)) counts.set(id, (counts.get(id) || 0) + 1);
    if (n.multiAuthor) merged++;
  }
  const chip = (label, value, count, extra) => {
    const b = el('button', 'chip' + (extra ? ' ' + extra : ''));
    b.type = 'button';
    b.append(label, el('span', 'chip-count', String(count)));
    if (state.activeFilter === value) b.classList.add('is-active');
    b.addEventListener('click', () => {
      setFilter(state.activeFilter === value && value !== 'all' ? 'all' : value);
    });
    return b;
  };
  const row = [chip('All', 'all', state.notes.length)];
  for (const c of state.categories) row.push(chip(c.name, c.id, counts.get(c.id) || 0));
  if (merged > 0) row.push(chip('merged', 'merged', merged, 'chip-merged'));
  const add = el('button', 'chip chip-add', '+ tag');
  add.type = 'button';
  add.title = 'Create a tag';
  add.addEventListener('click', () => hooks.openTagManager(add));
  row.push(add);
  $['chip-row'].replaceChildren(...row);
}

// A row as drawn from scratch; `tags` are the names of its live categories.
function noteRow(n, q, tags, variant) {
  const li = el('li');
  li.dataset.id = n.id;
  li.tabIndex = 0;
  const head = el('div', 'row-head');
  head.append(el('span', 'row-title', n.title || 'Untitled'));
  if (n.multiAuthor) {
    const badge = el('span', 'badge badge-merged');
    badge.title = 'Contains edits merged from more than one device';
    const slot = el('span', 'mark-slot');
    slot.append(markSvg(variant, 9));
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
  for (const name of tags) meta.append(el('span', 'tag', name));
  meta.append(el('span', 'row-time'));
  li.append(meta);
  li.addEventListener('click', () => hooks.selectNote(n.id));
  li.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      hooks.selectNote(n.id);
    }
  });
  return li;
}

// What the rows are drawn from: the notes that pass the filter, each row's key
// (everything it shows but its time) and its tags' names.
let shown = null;
// Heights of rows drawn, by key, at the list's width `measuredWidth`; a row
// not drawn yet is taken to be as tall as the first rows measured.
const heights = new Map();
let measuredWidth = -1;
let guessedHeight = 64;
let drawScheduled = false;

// Rows that would be drawn the same as last time are kept, their time and
// whether they are the open note's set again: a poll that brings nothing new
// changes nothing in the document but the times that moved on. Drawn from
// the same notes as last time, only those times are looked at, and only
// once the first of them is due. Of a long list only the rows around its
// view are in the document (drawRows).
export function renderNoteList() {
  const q = searchText();
  const variant = resolvedVariant('two-color');
  const now = Date.now() / 1000;
  const from = { notes: state.notes, categories: state.categories, filter: state.activeFilter, q, currentId: state.currentId, variant };
  if (sameInputs(rowsFrom, from)) {
    // (a clock set back reads every time anew)
    if (now >= timesChangeAt || now < timesSetAt) setTimes(drawnRows.values(), now);
    return;
  }
  rowsFrom = from;
  const known = knownCategories();
  const visible = state.notes.filter((n) => passesFilter(n, known));
  $['search-hint'].textContent = q ? visible.length + ' ' + (visible.length === 1 ? 'RESULT' : 'RESULTS') : '';
  const tags = visible.map((n) => liveCategoryIds(n, known).map((id) => known.get(id)));
  const keys = visible.map((n, i) => rowKey([n.id, n.title || '', n.multiAuthor ? variant : '', q, n.preview || '', ...tags[i]]));
  shown = { visible, keys, tags, q, variant };
  const empty = visible.length === 0;
  // (shown first: a hidden list has no view to draw the rows of)
  $['note-list'].hidden = empty;
  $['list-empty'].hidden = !empty;
  drawRows();
  if (empty) {
    const filtered = q !== '' || state.activeFilter !== 'all';
    $['list-empty-title'].textContent = filtered ? 'Nothing matches' : 'Nothing written yet';
    $['list-empty-body'].textContent = filtered
      ? 'No note matches this search or tag.'
      : 'Notes live on this device until you pair a second one. Then both keep a full copy.';
    $['list-empty-action'].textContent = filtered ? 'Clear filters' : 'Write a note';
    paintMarkSlots($['list-empty']);
  }
}

function rowHeights() {
  const hs = new Float64Array(shown.keys.length);
  shown.keys.forEach((k, i) => {
    hs[i] = heights.get(k) ?? guessedHeight;
  });
  return hs;
}

// Draws the rows around the list's view (all of a short list). Rows drawn
// for the first time are measured; when they are not as tall as guessed, the
// rows are placed again and the list scrolled so that what is at the top of
// its view stays there.
function drawRows() {
  if (!shown) return;
  const list = $['note-list'];
  if (list.clientWidth !== measuredWidth) {
    heights.clear();
    measuredWidth = list.clientWidth;
  }
  const now = Date.now() / 1000;
  const { visible, keys, tags, q, variant } = shown;
  let hs = rowHeights();
  for (let pass = 0; pass < 3; pass++) {
    const top = list.scrollTop;
    const view = list.clientHeight;
    const w = rowWindow(hs, top, view, Math.max(view, 300));
    const drawn = new Map();
    const items = [];
    for (let i = w.start; i < w.end; i++) {
      const n = visible[i];
      let row = drawnRows.get(keys[i]);
      if (row) {
        drawnRows.delete(keys[i]);
        row.updatedAt = n.updatedAt;
      } else {
        const li = noteRow(n, q, tags[i], variant);
        row = { li, time: li.querySelector('.row-time'), updatedAt: n.updatedAt };
      }
      row.li.classList.toggle('is-active', n.id === state.currentId);
      drawn.set(keys[i], row);
      items.push(row.li);
    }
    drawnRows = drawn;
    setTimes(drawn.values(), now);
    setRoom(list, '--rows-before', w.before);
    setRoom(list, '--rows-after', w.after);
    placeChildren(list, items);
    if (keys.length <= WHOLE_LIST_ROWS || view === 0) return;
    let grew = false;
    for (let i = w.start; i < w.end; i++) {
      const h = items[i - w.start].getBoundingClientRect().height;
      if (h > 0 && Math.abs(h - hs[i]) > 0.01) {
        if (heights.size === 0) guessedHeight = h;
        heights.set(keys[i], h);
        grew = true;
      }
    }
    if (!grew) return;
    const was = hs;
    hs = rowHeights();
    list.scrollTop = keptTop(was, hs, top);
  }
}

// (set only when it changes: a style set again is laid out again)
function setRoom(list, name, px) {
  const value = px + 'px';
  if (list.style.getPropertyValue(name) !== value) list.style.setProperty(name, value);
}

function scheduleDraw() {
  if (drawScheduled) return;
  drawScheduled = true;
  requestAnimationFrame(() => {
    drawScheduled = false;
    drawRows();
  });
}

// A long list draws more rows as it scrolls, and again when its size changes
// (the window resized, the pane shown again).
export function watchListView() {
  $['note-list'].addEventListener('scroll', scheduleDraw, { passive: true });
  new ResizeObserver(scheduleDraw).observe($['note-list']);
}

// Each row's relative time as of `now`, and when the first of them reads otherwise.
function setTimes(rows, now) {
  let next = Infinity;
  for (const row of rows) {
    const text = relTime(row.updatedAt, now);
    if (row.time.textContent !== text) row.time.textContent = text;
    next = Math.min(next, relTimeChangesAt(row.updatedAt, now));
  }
  timesChangeAt = next;
  timesSetAt = now;
}

export function markActiveRow() {
  for (const li of $['note-list'].children) li.classList.toggle('is-active', li.dataset.id === state.currentId);
}

// `newNote` is what the action does when nothing is filtered.
export function onListEmptyAction(newNote) {
  if (searchText() !== '' || state.activeFilter !== 'all') {
    $.search.value = '';
    state.activeFilter = 'all';
    refreshNoteList().catch((e) => logError('search failed', e));
  } else {
    newNote();
  }
}

export function onSearchInput() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    refreshNoteList().catch((e) => logError('search failed', e));
  }, SEARCH_MS);
}
