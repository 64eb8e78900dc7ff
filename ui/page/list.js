// The note list: fetching, filtering by tag, search.
import { $, SEARCH_MS, hooks, invoke, state } from './state.js';
import { el, markSvg, paintMarkSlots, relTime, relTimeChangesAt, resolvedVariant } from './helpers.js';
import { excerpt } from './rules.js';
import { placeChildren, rowKey } from './rows.js';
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

// Rows that would be drawn the same as last time are kept, their time and
// whether they are the open note's set again: a poll that brings nothing new
// changes nothing in the document but the times that moved on. Drawn from
// the same notes as last time, only those times are looked at, and only
// once the first of them is due.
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
  const drawn = new Map();
  const items = visible.map((n) => {
    const tags = liveCategoryIds(n, known).map((id) => known.get(id));
    const key = rowKey([n.id, n.title || '', n.multiAuthor ? variant : '', q, n.preview || '', ...tags]);
    let row = drawnRows.get(key);
    if (row) {
      drawnRows.delete(key);
      row.updatedAt = n.updatedAt;
    } else {
      const li = noteRow(n, q, tags, variant);
      row = { li, time: li.querySelector('.row-time'), updatedAt: n.updatedAt };
    }
    row.li.classList.toggle('is-active', n.id === state.currentId);
    drawn.set(key, row);
    return row.li;
  });
  drawnRows = drawn;
  setTimes(drawn.values(), now);
  placeChildren($['note-list'], items);
  const empty = visible.length === 0;
  $['note-list'].hidden = empty;
  $['list-empty'].hidden = !empty;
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
