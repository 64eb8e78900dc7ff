// The note list: fetching, filtering by tag, search.
import { $, SEARCH_MS, hooks, invoke, state } from './state.js';
import { el, markSvg, paintMarkSlots, relTime, resolvedVariant } from './helpers.js';
import { excerpt } from './rules.js';
import { logError } from './errors.js';

let searchTimer = null;

function searchText() {
  return $.search.value.trim();
}

function liveCategoryIds(note) {
  const known = new Set(state.categories.map((c) => c.id));
  return (note.categories || []).filter((id) => known.has(id));
}

export function categoryName(id) {
  const c = state.categories.find((x) => x.id === id);
  return c ? c.name : '?';
}

function passesFilter(note) {
  if (state.activeFilter === 'all') return true;
  if (state.activeFilter === 'merged') return !!note.multiAuthor;
  return liveCategoryIds(note).includes(state.activeFilter);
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
  const counts = new Map();
  let merged = 0;
  for (const n of state.notes) {
    for (const id of liveCategoryIds(n)) counts.set(id, (counts.get(id) || 0) + 1);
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

export function renderNoteList() {
  const q = searchText();
  const visible = state.notes.filter(passesFilter);
  $['search-hint'].textContent = q ? visible.length + ' ' + (visible.length === 1 ? 'RESULT' : 'RESULTS') : '';
  const items = visible.map((n) => {
    const li = el('li');
    li.dataset.id = n.id;
    li.tabIndex = 0;
    if (n.id === state.currentId) li.classList.add('is-active');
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
    li.addEventListener('click', () => hooks.selectNote(n.id));
    li.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        hooks.selectNote(n.id);
      }
    });
    return li;
  });
  $['note-list'].replaceChildren(...items);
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
