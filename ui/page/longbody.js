// The body of a long note as an editable of blocks of lines. A text field lays
// its whole text out again on every key, which for megabytes takes seconds; a
// block out of view is not laid out at all (content-visibility), so a key
// costs the layout of its own block. The element answers like the text field
// it stands in for (value, selectionStart/End/Direction, setSelectionRange,
// setRangeText, focus), all by whole-text offsets, so saving, merging and
// caret keeping treat both alike.
import { Blocks, EditHistory, changeBetween, editsBetween } from './blocks.js';

// Over this many units the body is shown as blocks; under SHORT_BODY it goes
// back to the text field (apart, so that typing at the edge does not flip it).
// A key half way into a text field costs about 0.7 ms a KiB of its text
// (BM_KeyInBodyBySize in bench/window), blocks about 40 ms whatever the
// length: at 128 KiB the field still shows a key within 100 ms.
export const LONG_BODY = 128 * 1024;
export const SHORT_BODY = 96 * 1024;

// The height a block not laid out yet stands in with: its rows at the body's
// line height and about the characters a row holds at its width.
const ROW_PX = 28;
const ROW_UNITS = 70;

function estimate(text) {
  let lines = 1;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) lines++;
  return Math.max(lines, Math.ceil(text.length / ROW_UNITS)) * ROW_PX;
}

// A block's element: its text, and a line break after it where the text ends
// in a break or is empty, since an editable draws no line for that otherwise.
function blockElement(text) {
  const e = document.createElement('div');
  e.className = 'body-block';
  e.append(document.createTextNode(text));
  if (text === '' || text.endsWith('\n')) e.append(document.createElement('br'));
  e.style.containIntrinsicSize = 'auto ' + estimate(text) + 'px';
  return e;
}

// What an element the web view edited reads: text nodes as they are, a line
// break as "\n" but for the one closing the element, a nested block on a line of its own.
function readElement(e) {
  let out = '';
  const walk = (node, top) => {
    for (let c = node.firstChild; c; c = c.nextSibling) {
      if (c.nodeType === Node.TEXT_NODE) out += c.data;
      else if (c.nodeName === 'BR') {
        if (!(top && c === node.lastChild)) out += '\n';
      } else if (c.nodeType === Node.ELEMENT_NODE) {
        if (out !== '' && !out.endsWith('\n')) out += '\n';
        walk(c, false);
      }
    }
  };
  walk(e, true);
  return out;
}

// Whether `e` is as blockElement draws `text`.
function drawnAs(e, text) {
  const t = e.firstChild;
  if (!t || t.nodeType !== Node.TEXT_NODE || t.data !== text) return false;
  const br = text === '' || text.endsWith('\n');
  return br ? e.childNodes.length === 2 && e.lastChild.nodeName === 'BR' : e.childNodes.length === 1;
}

export class LongBody {
  // `root`: the editable element, `scroller`: the column it scrolls in.
  constructor(root, scroller) {
    this.root = root;
    this.scroller = scroller;
    this.blocks = new Blocks('');
    this.history = new EditHistory();
    this.kept = { start: 0, end: 0, direction: 'none' };
    // The block the web view is editing itself, read back on its input event.
    this.typing = null;
    this.ownInput = false;
    this.answerLikeAField();
    root.addEventListener('beforeinput', (e) => this.beforeInput(e));
    root.addEventListener('input', () => this.afterInput(), true);
    root.addEventListener('paste', (e) => this.paste(e));
    root.addEventListener('copy', (e) => this.copy(e, false));
    root.addEventListener('cut', (e) => this.copy(e, true));
    root.addEventListener('keydown', (e) => this.keydown(e));
    root.addEventListener('blur', () => {
      this.kept = this.readSelection() || this.kept;
    });
  }

  answerLikeAField() {
    const self = this;
    Object.defineProperties(this.root, {
      value: { get: () => self.blocks.text, set: (t) => self.put(String(t)), configurable: true },
      textLength: { get: () => self.blocks.length, configurable: true },
      selectionStart: { get: () => self.selection().start, configurable: true },
      selectionEnd: { get: () => self.selection().end, configurable: true },
      selectionDirection: { get: () => self.selection().direction, configurable: true },
      setSelectionRange: { value: (s, e, d) => self.select(s, e, d), configurable: true },
      setRangeText: { value: (t, s, e, mode) => self.setRangeText(t, s, e, mode), configurable: true },
      focus: { value: (o) => self.focus(o), configurable: true },
    });
  }

  // Like a text field's value: `text` shown, the caret at its end, nothing to
  // undo. Only the blocks it changes are drawn again (a merge from a peer
  // changes a few lines), so the scroll position and the layout of the rest stay.
  put(text) {
    if (this.root.childNodes.length !== this.blocks.count) {
      this.show(text);
      return;
    }
    for (const change of this.blocks.replaceAll(editsBetween(this.blocks, text))) this.redraw(change);
    this.history.clear();
    this.typing = null;
    this.select(text.length, text.length);
  }

  // Shows `text` anew, the caret at its end, nothing to undo.
  show(text) {
    this.blocks = new Blocks(text);
    this.history.clear();
    this.typing = null;
    const parts = [];
    for (let i = 0; i < this.blocks.count; i++) parts.push(blockElement(this.blocks.at(i)));
    this.root.replaceChildren(...parts);
    this.kept = { start: text.length, end: text.length, direction: 'none' };
  }

  // Empties the element (the body is in the text field now).
  clear() {
    this.show('');
  }

  focused() {
    return document.activeElement === this.root;
  }

  focus(options) {
    HTMLElement.prototype.focus.call(this.root, { preventScroll: true, ...options });
    const s = this.kept;
    this.select(s.start, s.end, s.direction);
  }

  // -------------------------------------------------------------- places

  // The whole-text offset of a DOM point inside the element, or null.
  placeOf(node, offset) {
    const root = this.root;
    if (node === root) {
      if (offset >= root.childNodes.length) return this.blocks.length;
      return this.blocks.start(Math.min(offset, this.blocks.count - 1));
    }
    let e = node;
    while (e && e.parentNode !== root) e = e.parentNode;
    if (!e) return null;
    const index = Array.prototype.indexOf.call(root.childNodes, e);
    if (index < 0 || index >= this.blocks.count) return null;
    let within;
    if (node === e.firstChild && node.nodeType === Node.TEXT_NODE) within = offset;
    else if (node === e) within = offset === 0 ? 0 : this.blocks.at(index).length;
    else within = this.blocks.at(index).length;
    return this.blocks.offsetOf(index, within);
  }

  // The DOM point of a whole-text offset.
  pointOf(offset) {
    const { index, within } = this.blocks.locate(offset);
    const e = this.root.childNodes[index];
    const t = e.firstChild;
    if (t && t.nodeType === Node.TEXT_NODE && t.data.length > 0) return [t, within];
    return [e, 0];
  }

  readSelection() {
    const sel = getSelection();
    if (!sel.rangeCount || !this.root.contains(sel.anchorNode)) return null;
    const a = this.placeOf(sel.anchorNode, sel.anchorOffset);
    const f = this.placeOf(sel.focusNode, sel.focusOffset);
    if (a === null || f === null) return null;
    if (a === f) return { start: a, end: a, direction: 'none' };
    return a < f ? { start: a, end: f, direction: 'forward' } : { start: f, end: a, direction: 'backward' };
  }

  // Like a text field's: the selection shown while it has the focus, the one
  // it had when it lost it otherwise.
  selection() {
    return (this.focused() && this.readSelection()) || this.kept;
  }

  select(start, end = start, direction = 'none') {
    const n = this.blocks.length;
    const s = Math.max(0, Math.min(start, n));
    const e = Math.max(s, Math.min(end, n));
    this.kept = { start: s, end: e, direction: s === e ? 'none' : direction };
    if (!this.focused()) return;
    const [an, ao] = this.pointOf(direction === 'backward' ? e : s);
    const [fn, fo] = this.pointOf(direction === 'backward' ? s : e);
    this.liven([an, fn]);
    getSelection().setBaseAndExtent(an, ao, fn, fo);
  }

  // The blocks holding these nodes are laid out now: a block drawn anew, or
  // out of view, is not laid out yet, and the web view puts a caret in such a
  // block at its start. The blocks made live before go back to waiting for the view.
  liven(nodes) {
    const blocks = nodes.map((n) => (n.nodeType === Node.TEXT_NODE ? n.parentNode : n));
    for (const b of this.live || []) if (!blocks.includes(b)) b.classList.remove('is-live');
    for (const b of blocks) b.classList.add('is-live');
    this.live = blocks;
  }

  // How far below the element's top edge the line holding `offset` starts.
  placeTop(offset) {
    const [node, at] = this.pointOf(offset);
    this.liven([node]);
    const r = document.createRange();
    r.setStart(node, at);
    r.collapse(true);
    const rects = r.getClientRects();
    const top = rects.length ? rects[0].top : (node.nodeType === Node.TEXT_NODE ? node.parentNode : node).getBoundingClientRect().top;
    return top - this.root.getBoundingClientRect().top;
  }

  // The first place whose line is in view at or below `y` (a client position).
  placeAt(y) {
    const kids = this.root.childNodes;
    let lo = 0;
    let hi = kids.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (kids[mid].getBoundingClientRect().bottom > y) hi = mid;
      else lo = mid + 1;
    }
    const box = kids[lo].getBoundingClientRect();
    if (box.top >= y) return this.blocks.start(lo);
    const hit = document.caretRangeFromPoint ? document.caretRangeFromPoint(box.left + 1, y + 1) : null;
    const at = hit ? this.placeOf(hit.startContainer, hit.startOffset) : null;
    return at === null ? this.blocks.start(lo) : at;
  }

  // The column scrolls the least that brings the caret into view.
  revealCaret() {
    const view = this.scroller.getBoundingClientRect();
    const top = this.root.getBoundingClientRect().top + this.placeTop(this.selection().end);
    if (top < view.top) this.scroller.scrollTop -= view.top - top + ROW_PX;
    else if (top + ROW_PX > view.bottom) this.scroller.scrollTop += top + ROW_PX - view.bottom + ROW_PX;
  }

  // -------------------------------------------------------------- edits

  // Puts what the blocks now hold from `change` on into the element.
  redraw(change, edited = null) {
    const { first, removed, added } = change;
    const kids = this.root.childNodes;
    if (removed === 1 && added === 1) {
      const e = kids[first];
      const text = this.blocks.at(first);
      if (e === edited && drawnAs(e, text)) return;
      if (e.firstChild && e.firstChild.nodeType === Node.TEXT_NODE && e.firstChild.data !== text && e.childNodes.length <= 2) {
        e.firstChild.data = text;
      }
      if (!drawnAs(e, text)) e.replaceWith(blockElement(text));
      return;
    }
    const fresh = [];
    for (let i = first; i < first + added; i++) fresh.push(blockElement(this.blocks.at(i)));
    const after = kids[first + removed] || null;
    for (let i = 0; i < removed; i++) kids[first].remove();
    for (const e of fresh) this.root.insertBefore(e, after);
  }

  // Replaces whole-text [from, to) by `insert`, the caret and selection going
  // to `selection`; one undo step unless `undoable` is false.
  edit(from, to, insert, selection, inputType, undoable = true) {
    const before = this.selection();
    const removed = this.blocks.text.slice(from, to);
    if (undoable) this.history.record(from, removed, insert, before, selection);
    this.redraw(this.blocks.replace(from, to, insert));
    this.select(selection.start, selection.end, selection.direction);
    if (this.focused()) this.revealCaret();
    this.ownInput = true;
    try {
      this.root.dispatchEvent(new InputEvent('input', { bubbles: true, inputType }));
    } finally {
      this.ownInput = false;
    }
  }

  setRangeText(text, start, end, mode = 'preserve') {
    const s = start === undefined ? this.selection().start : start;
    const e = end === undefined ? this.selection().end : end;
    const at = s + text.length;
    const sel = mode === 'end' ? { start: at, end: at } : mode === 'start' ? { start: s, end: s }
      : mode === 'select' ? { start: s, end: at, direction: 'forward' } : this.selection();
    this.edit(s, e, text, sel, 'insertReplacementText');
  }

  replaceSelection(text, inputType) {
    const { start, end } = this.selection();
    const at = start + text.length;
    this.edit(start, end, text, { start: at, end: at }, inputType);
  }

  paste(e) {
    e.preventDefault();
    const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    if (text) this.replaceSelection(text.replace(/\r\n?/g, '\n'), 'insertFromPaste');
  }

  // The selected text as the blocks hold it: the web view's own copy would
  // lay out every block in the selection to read it.
  copy(e, cut) {
    const { start, end } = this.selection();
    if (start === end || !e.clipboardData) return;
    e.preventDefault();
    e.clipboardData.setData('text/plain', this.blocks.text.slice(start, end));
    if (cut) this.edit(start, end, '', { start, end: start }, 'deleteByCut');
  }

  keydown(e) {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const key = e.key.toLowerCase();
    if (key === 'z') {
      e.preventDefault();
      this.step(e.shiftKey ? this.history.redo() : this.history.undo());
    } else if (key === 'y') {
      e.preventDefault();
      this.step(this.history.redo());
    }
  }

  step(r) {
    if (r) this.edit(r.from, r.to, r.insert, r.selection, 'historyUndo', false);
  }

  beforeInput(e) {
    const type = e.inputType || '';
    this.typing = null;
    if (type === 'historyUndo' || type === 'historyRedo') {
      e.preventDefault();
      this.step(type === 'historyUndo' ? this.history.undo() : this.history.redo());
      return;
    }
    if (type === 'insertParagraph' || type === 'insertLineBreak') {
      e.preventDefault();
      this.replaceSelection('\n', type);
      return;
    }
    if (type === 'insertFromPaste' || type === 'insertFromDrop' || type === 'insertFromYank' || type === 'insertReplacementText') {
      const data = e.dataTransfer ? e.dataTransfer.getData('text/plain') : e.data;
      if (!e.cancelable) return;
      e.preventDefault();
      if (data) this.replaceSelection(String(data).replace(/\r\n?/g, '\n'), type);
      return;
    }
    // What the key changes: left to the web view inside one block, done here
    // where it takes a break between blocks.
    const ranges = e.getTargetRanges ? e.getTargetRanges() : [];
    const sel = this.selection();
    let from = sel.start;
    let to = sel.end;
    if (ranges.length) {
      const a = this.placeOf(ranges[0].startContainer, ranges[0].startOffset);
      const b = this.placeOf(ranges[0].endContainer, ranges[0].endOffset);
      if (a !== null && b !== null) [from, to] = [Math.min(a, b), Math.max(a, b)];
    } else if (from === to && type === 'deleteContentBackward') {
      from = Math.max(0, from - 1);
    } else if (from === to && type === 'deleteContentForward') {
      to = Math.min(this.blocks.length, to + 1);
    }
    const a = this.blocks.locate(from);
    const b = this.blocks.locate(to);
    if (a.index === b.index || !e.cancelable) {
      this.typing = { index: a.index, before: sel };
      return;
    }
    e.preventDefault();
    const insert = type.startsWith('insert') ? String(e.data || '') : '';
    this.edit(from, to, insert, { start: from + insert.length, end: from + insert.length }, type);
  }

  // After the web view edited a block itself: its text read back into the blocks.
  afterInput() {
    if (this.ownInput) return;
    const kids = this.root.childNodes;
    let whole = kids.length !== this.blocks.count || [...kids].some((k) => k.nodeName !== 'DIV');
    // The block the key was meant for, and the one the caret is in now: one
    // of them changed, else the edit reached further than the page can tell.
    let index = -1;
    if (!whole) {
      const sel = getSelection();
      const looked = new Set(this.typing ? [this.typing.index] : []);
      if (sel.rangeCount && this.root.contains(sel.anchorNode)) {
        let n = sel.anchorNode;
        while (n && n.parentNode !== this.root) n = n.parentNode;
        if (n) looked.add(Array.prototype.indexOf.call(kids, n));
      }
      const changed = [...looked].filter((i) => i >= 0 && readElement(kids[i]) !== this.blocks.at(i));
      if (changed.length > 1) whole = true;
      else if (changed.length === 1) index = changed[0];
    }
    if (whole) {
      // Read the whole body again.
      const before = this.blocks.text;
      const text = readElement(this.root);
      const c = changeBetween(before, text);
      const caret = c.at + c.inserted.length;
      this.history.record(c.at, c.removed, c.inserted, this.kept, { start: caret, end: caret });
      this.show(text);
      this.select(caret, caret);
    } else if (index >= 0) {
      const element = kids[index];
      const text = readElement(element);
      const start = this.blocks.start(index);
      const c = changeBetween(this.blocks.at(index), text);
      const beforeSel = this.typing ? this.typing.before : this.kept;
      const caretIn = c.at + c.inserted.length;
      const after = { start: start + caretIn, end: start + caretIn };
      this.history.record(start + c.at, c.removed, c.inserted, beforeSel, after, c.removed === '');
      const change = this.blocks.setBlock(index, text);
      // Drawn anew, the element loses the caret the web view put in it.
      const kept = change.removed === 1 && change.added === 1 && drawnAs(element, text);
      this.redraw(change, element);
      if (!kept) this.select(after.start, after.end);
    }
    this.typing = null;
    if (whole || index >= 0) this.kept = this.readSelection() || this.kept;
  }
}
