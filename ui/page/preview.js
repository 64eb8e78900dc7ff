// The Markdown preview of a note and its attachments.
import { $, MAX_ATTACH_BYTES, invoke, state } from './state.js';
import { el, humanSize, icon } from './helpers.js';
import { insertLinkText } from './rules.js';
import { errText, logError, logQuiet } from './errors.js';
import { refreshNoteList } from './list.js';
import { autoGrowBody, bodyField, renderEditorMeta, selectNote, showBodyField } from './editor.js';
import { confirmDialog, showToast } from './dialogs.js';

let mdPromise = null;

function getMarkdownRenderer() {
  if (!mdPromise) {
    mdPromise = import('markdown-it').then(({ default: MarkdownIt }) =>
      new MarkdownIt({ html: false, linkify: true, breaks: true }));
  }
  return mdPromise;
}

function attachmentByHash(hash) {
  return state.currentAttachments.find((a) => a.hash === hash);
}

export async function renderPreview() {
  const md = await getMarkdownRenderer();
  // Parsed apart from the page, so no image starts loading before its source is checked.
  const doc = new DOMParser().parseFromString(md.render(bodyField().value), 'text/html');
  const pending = [];
  for (const img of doc.querySelectorAll('img')) {
    const src = img.getAttribute('src') || '';
    img.removeAttribute('src');
    if (src.startsWith('attachment:')) pending.push([img, src.slice('attachment:'.length)]);
  }
  $['md-preview'].replaceChildren(...[...doc.body.childNodes].map((n) => document.adoptNode(n)));
  hydratePreviewAttachments(pending);
}

// Images in a note come only from its attachments: the bytes are asked of the program.
function hydratePreviewAttachments(pending) {
  for (const [img, hash] of pending) {
    const rec = attachmentByHash(hash);
    const name = rec ? rec.name : (img.getAttribute('alt') || 'attachment');
    const mime = rec ? rec.mime : '';
    invoke('get_attachment_data', { hash }).then(
      (b64) => { img.src = 'data:' + (mime || 'application/octet-stream') + ';base64,' + b64; },
      (e) => {
        img.replaceWith(el('span', 'attachment-missing', 'Attachment unavailable: ' + name));
        logQuiet('preview attachment image failed', e);
      });
  }
}

export async function setPreviewMode(on) {
  state.previewMode = on;
  if (on) {
    try {
      await renderPreview();
    } catch (e) {
      state.previewMode = false;
      showToast('Markdown render failed: ' + errText(e));
      return;
    }
  }
  showBodyField();
  $['md-preview'].hidden = !on;
  $['attach-note'].hidden = on;
  $['m-attach'].hidden = on;
  $['preview-label'].textContent = on ? 'Preview on' : 'Preview';
  $['toggle-preview'].classList.toggle('is-on', on);
  $['m-preview'].classList.toggle('is-on', on);
  if (on) {
    renderEditorMeta();
  } else {
    $['editor-meta'].textContent = '';
    renderEditorMeta();
    autoGrowBody();
  }
  renderAttachments();
}

function linkedHashes(body) {
  return new Set([...body.matchAll(/attachment:([0-9a-f]{64})/g)].map((m) => m[1]));
}

function visibleAttachments() {
  if (!state.previewMode) return state.currentAttachments;
  const linked = linkedHashes(bodyField().value);
  return state.currentAttachments.filter((a) => !linked.has(a.hash));
}

export function renderAttachments() {
  const tiles = visibleAttachments().map((a) => {
    const tile = el('button', 'tile');
    tile.type = 'button';
    tile.title = a.name + ' (' + humanSize(a.size) + ')';
    tile.addEventListener('click', () => downloadAttachment(a));
    const lead = icon('image', 'ico ico-20');
    tile.append(lead, el('span', 'tile-name', a.name));
    if ((a.mime || '').startsWith('image/')) {
      invoke('get_attachment_data', { hash: a.hash }).then(
        (b64) => {
          const img = el('img', 'tile-thumb');
          img.alt = a.name;
          img.src = 'data:' + a.mime + ';base64,' + b64;
          lead.replaceWith(img);
          tile.classList.add('tile-has-thumb');
        },
        (e) => logQuiet('load image attachment failed', e));
    }
    const remove = el('button', 'tile-remove');
    remove.type = 'button';
    remove.title = 'Remove ' + a.name;
    remove.setAttribute('aria-label', 'Remove ' + a.name);
    remove.append(icon('close', 'ico ico-11'));
    remove.addEventListener('click', (e) => {
      e.stopPropagation();
      deleteAttachment(a);
    });
    tile.append(remove);
    return tile;
  });
  if (!state.previewMode) {
    const drop = el('button', 'tile tile-drop');
    drop.type = 'button';
    drop.title = 'Attach a file';
    drop.append(icon('plus', 'ico ico-20'), el('span', 'tile-name', 'Drop file'));
    drop.addEventListener('click', () => $['attach-input'].click());
    tiles.push(drop);
  }
  $.attachments.replaceChildren(...tiles);
}

// Downloads go one at a time: a link followed while the one before is still
// being turned into a download would cancel it. Each waits until the shell
// tells where its file went (vaelDownloadDone), or at most DOWNLOAD_WAIT_MS.
const DOWNLOAD_WAIT_MS = 15000;
let downloads = Promise.resolve();
let downloadEnded = null;

export function onDownloadDone(report) {
  const ended = downloadEnded;
  downloadEnded = null;
  if (ended) ended(report || {});
}

function downloadAttachment(a) {
  downloads = downloads.then(() => saveAttachment(a));
}

async function saveAttachment(a) {
  let b64;
  try {
    b64 = await invoke('get_attachment_data', { hash: a.hash });
  } catch (e) {
    logError('download attachment failed', e);
    return;
  }
  let timer = null;
  const report = await new Promise((resolve) => {
    downloadEnded = resolve;
    timer = setTimeout(() => onDownloadDone(null), DOWNLOAD_WAIT_MS);
    const link = el('a');
    link.href = 'data:' + (a.mime || 'application/octet-stream') + ';base64,' + b64;
    link.download = a.name;
    document.body.append(link);
    link.click();
    link.remove();
  });
  clearTimeout(timer);
  if (typeof report.shown === 'string') showToast('Saved to ' + report.shown, { ms: 5000 });
  else if (typeof report.error === 'string') logError('download attachment failed', report.error);
}

async function deleteAttachment(a) {
  if (!state.currentId) return;
  const ok = await confirmDialog('Remove “' + a.name + '”?',
    'Removed here now, and from every paired device when they next connect.', 'Remove', 'Keep');
  if (!ok) return;
  try {
    await invoke('delete_attachment', { id: state.currentId, attachmentId: a.id });
    await selectNote(state.currentId, true);
    await refreshNoteList();
  } catch (e) {
    logError('remove attachment failed', e);
  }
}

function readFileAsBase64(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => {
      const text = String(r.result);
      const comma = text.indexOf(',');
      resolve(comma < 0 ? text : text.slice(comma + 1));
    };
    r.onerror = () => reject(r.error || 'read failed');
    r.readAsDataURL(file);
  });
}

function insertMdLink(link) {
  const body = bodyField();
  const { text, caret } = insertLinkText(body.value.slice(0, body.selectionStart), body.value.slice(body.selectionEnd), link);
  body.value = text;
  body.setSelectionRange(caret, caret);
}

export async function attachFiles(files) {
  if (!state.currentId) return;
  let added = 0;
  for (const file of files) {
    if (file.size > MAX_ATTACH_BYTES) {
      showToast('Attachment too large — ' + humanSize(MAX_ATTACH_BYTES) + ' limit');
      continue;
    }
    try {
      const data = await readFileAsBase64(file);
      const name = file.name || 'attachment';
      const mime = file.type || 'application/octet-stream';
      const rec = await invoke('add_attachment', { id: state.currentId, name, mime, dataBase64: data });
      const label = name.replace(/[[\]]/g, '');
      const target = '(attachment:' + rec.hash + ')';
      insertMdLink(mime.startsWith('image/') ? '![' + label + ']' + target : '[' + label + ']' + target);
      state.dirty = true;
      state.editGen++;
      added++;
    } catch (e) {
      logError('attach failed', e);
    }
  }
  if (added > 0) {
    await selectNote(state.currentId, true);
    await refreshNoteList();
  }
}

export function onPreviewClick(e) {
  const link = e.target.closest && e.target.closest('a');
  if (!link) return;
  e.preventDefault();
  const href = link.getAttribute('href') || '';
  if (href.startsWith('attachment:')) {
    const hash = href.slice('attachment:'.length);
    downloadAttachment(attachmentByHash(hash) || { hash, name: link.textContent || 'attachment', mime: '' });
  } else {
    showToast(href, { ms: 5000 });
  }
}

export function dropAllowed() {
  return !!state.currentId && !state.previewMode;
}
