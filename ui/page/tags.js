// Tags: on the open note, and the tag manager.
import { $, invoke, state } from './state.js';
import { el, icon } from './helpers.js';
import { logError } from './errors.js';
import { categoryName, refreshNoteList } from './list.js';
import { closePopover, confirmDialog, openPopover, popItem } from './dialogs.js';

export async function refreshCategories() {
  const list = await invoke('list_categories');
  state.categories = Array.isArray(list) ? list : [];
  if (state.activeFilter !== 'all' && state.activeFilter !== 'merged' && !state.categories.some((c) => c.id === state.activeFilter)) {
    state.activeFilter = 'all';
  }
}

// What the tag row shows, as last drawn: the poll draws it again only when
// that changed (a tag renamed or deleted elsewhere), so a button in it keeps
// its focus and an open picker its anchor.
let rowDrawn = null;

function rowShown() {
  const known = new Set(state.categories.map((c) => c.id));
  return state.currentNoteCategories.filter((id) => known.has(id)).map((id) => [id, categoryName(id)]);
}

export function refreshTagRow() {
  if (JSON.stringify(rowShown()) !== rowDrawn) renderTagRow();
}

export function renderTagRow() {
  const shown = rowShown();
  rowDrawn = JSON.stringify(shown);
  const row = [];
  for (const [id, name] of shown) {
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
  if (!state.currentId) return;
  const id = state.currentId;
  const next = on
    ? (state.currentNoteCategories.includes(categoryId) ? [...state.currentNoteCategories] : [...state.currentNoteCategories, categoryId])
    : state.currentNoteCategories.filter((x) => x !== categoryId);
  try {
    await invoke('set_note_categories', { id, categoryIds: next });
    if (state.currentId === id) state.currentNoteCategories = next;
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
    const items = state.categories.map((c) => popItem(c.name, {
      on: state.currentNoteCategories.includes(c.id),
      onClick: () => {
        const on = !state.currentNoteCategories.includes(c.id);
        closePopover();
        setNoteCategory(c.id, on);
      },
    }));
    if (state.categories.length) items.push(el('div', 'pop-sep'));
    items.push(newTagInput((id) => setNoteCategory(id, true)));
    return items;
  });
}

export function openTagManager(anchor) {
  openPopover(anchor, () => {
    const items = state.categories.map((c) => {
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
    if (state.categories.length) items.push(el('div', 'pop-sep'));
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
    if (state.activeFilter === c.id) state.activeFilter = 'all';
    await refreshCategories();
    await refreshNoteList();
    renderTagRow();
  } catch (e) {
    logError('delete tag failed', e);
  }
}
