// A long body held as blocks of whole lines: the text is the blocks joined by
// "\n", so a block ends where a line does and the break between two blocks
// belongs to neither. The page draws each block as its own element, and the
// web view lays out only the blocks in view; every place in the text is still
// a whole-text offset (UTF-16 units, as a text field counts them), which is
// what saves, merges and the caret keeping work with.

// How blocks are cut: `lines` lines a block (fewer where they pass `units`
// units); a block grown past `maxLines` or `maxUnits` is cut again, one shrunk
// under both `minLines` and `minUnits` joins a neighbour.
export const BLOCK_SIZES = Object.freeze({
  lines: 256, maxLines: 512, minLines: 64, units: 32 * 1024, maxUnits: 64 * 1024, minUnits: 8 * 1024,
});

function lineBreaks(text) {
  let n = 0;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) n++;
  return n;
}

// `text` cut at line breaks into pieces of about `sizes.lines` lines each (as
// many lines in each), none past `sizes.units` units where a break allows.
// Joined by "\n" they give `text` back; there is always at least one.
export function cutBlocks(text, sizes = BLOCK_SIZES) {
  const lines = lineBreaks(text) + 1;
  const per = Math.ceil(lines / Math.ceil(lines / sizes.lines));
  const out = [];
  let from = 0;
  let count = 0;
  let lastBreak = -1;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) {
    // The line ending at `at` would take the piece past its units: cut before it.
    if (at - from > sizes.units && lastBreak >= from) {
      out.push(text.slice(from, lastBreak));
      from = lastBreak + 1;
      count = 0;
    }
    if (++count === per) {
      out.push(text.slice(from, at));
      from = at + 1;
      count = 0;
    }
    lastBreak = at;
  }
  if (text.length - from > sizes.units && lastBreak >= from) {
    out.push(text.slice(from, lastBreak));
    from = lastBreak + 1;
  }
  out.push(text.slice(from));
  return out;
}

// What one change did to the blocks: `removed` blocks from `first` on gave way
// to `added` new ones (an edit inside one block that stays whole: 1 and 1).
export class Blocks {
  constructor(text = '', sizes = BLOCK_SIZES) {
    this.sizes = sizes;
    this.parts = cutBlocks(text, sizes);
    this.starts = [];
    this.joined = text;
    this.restart(0);
  }

  get count() {
    return this.parts.length;
  }

  get length() {
    const last = this.parts.length - 1;
    return this.starts[last] + this.parts[last].length;
  }

  // The whole text; joined once after each change.
  get text() {
    if (this.joined === null) this.joined = this.parts.join('\n');
    return this.joined;
  }

  at(i) {
    return this.parts[i];
  }

  start(i) {
    return this.starts[i];
  }

  // The block holding whole-text `offset` (clamped to the text) and the place
  // in it. The break between blocks i and i+1 is the end of block i.
  locate(offset) {
    const o = Math.max(0, Math.min(offset, this.length));
    let lo = 0;
    let hi = this.parts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= o) lo = mid;
      else hi = mid - 1;
    }
    return { index: lo, within: o - this.starts[lo] };
  }

  offsetOf(index, within) {
    return this.starts[index] + Math.max(0, Math.min(within, this.parts[index].length));
  }

  // Replaces whole-text [from, to) with `insert`.
  replace(from, to, insert) {
    const a = this.locate(Math.min(from, to));
    const b = this.locate(Math.max(from, to));
    const joined = this.parts[a.index].slice(0, a.within) + insert + this.parts[b.index].slice(b.within);
    return this.settle(a.index, b.index - a.index + 1, joined);
  }

  // Takes `edits` (editsBetween's) from the last to the first, so that each
  // one's offsets still hold; the changes it made, in that order.
  replaceAll(edits) {
    const changes = [];
    for (let i = edits.length - 1; i >= 0; i--) changes.push(this.replace(edits[i].from, edits[i].to, edits[i].insert));
    return changes;
  }

  // Block `index` reads `text` now (as typed into its element).
  setBlock(index, text) {
    return this.settle(index, 1, text);
  }

  // `joined` takes the place of `removed` blocks from `first`, cut again or
  // joined to a neighbour as its size asks.
  settle(first, removed, joined) {
    const s = this.sizes;
    const lines = lineBreaks(joined) + 1;
    let pieces;
    if (lines > s.maxLines || (joined.length > s.maxUnits && lines > 1)) {
      pieces = cutBlocks(joined, s);
    } else if (lines < s.minLines && joined.length < s.minUnits && this.parts.length > removed) {
      // The smaller neighbour takes it in.
      const before = first > 0 ? this.parts[first - 1] : null;
      const after = first + removed < this.parts.length ? this.parts[first + removed] : null;
      if (before !== null && (after === null || before.length <= after.length)) {
        first--;
        joined = before + '\n' + joined;
      } else {
        joined = joined + '\n' + after;
      }
      removed++;
      const all = lineBreaks(joined) + 1;
      pieces = all > s.maxLines || (joined.length > s.maxUnits && all > 1) ? cutBlocks(joined, s) : [joined];
    } else {
      pieces = [joined];
    }
    this.parts.splice(first, removed, ...pieces);
    this.joined = null;
    this.restart(first);
    return { first, removed, added: pieces.length };
  }

  restart(from) {
    this.starts.length = this.parts.length;
    let at = from === 0 ? 0 : this.starts[from - 1] + this.parts[from - 1].length + 1;
    for (let i = from; i < this.parts.length; i++) {
      this.starts[i] = at;
      at += this.parts[i].length + 1;
    }
  }
}

// The replacements, in `blocks`' offsets and in order, that turn its text
// into `text`, leaving whole the blocks `text` still holds: a change merged
// in from elsewhere touches a few lines here and there, and each block it
// leaves alone is neither cut nor drawn again. A block is looked for in
// `text` about as far on as it stands in the old text, within `slack` units.
export function editsBetween(blocks, text, slack = 64 * 1024) {
  const old = blocks.text;
  const c = changeBetween(old, text);
  const oldEnd = c.at + c.removed.length;
  const newEnd = c.at + c.inserted.length;
  if (c.removed === '' && c.inserted === '') return [];
  const edits = [];
  let o = c.at;
  let n = c.at;
  const first = blocks.locate(o);
  for (let k = first.within === 0 ? first.index : first.index + 1; k < blocks.count; k++) {
    const s = blocks.start(k);
    const piece = blocks.at(k);
    if (s + piece.length > oldEnd) break;
    if (piece.length < 16) continue;
    const from = n;
    const to = Math.min(newEnd, n + (s - o) + slack + piece.length);
    const found = text.substring(from, to).indexOf(piece);
    if (found < 0) continue;
    const p = from + found;
    // Between two blocks kept, most often only the break that parts them.
    const insert = text.slice(n, p);
    if (old.slice(o, s) !== insert) edits.push({ from: o, to: s, insert });
    o = s + piece.length;
    n = p + piece.length;
  }
  if (o < oldEnd || n < newEnd) edits.push({ from: o, to: oldEnd, insert: text.slice(n, newEnd) });
  return edits;
}

// The steps undo takes back: each a replacement of whole-text [at, at +
// removed.length) by `inserted`, with the selection before and after. Keys
// typed one after another at the caret are one step, as in a text field.
export class EditHistory {
  constructor(limit = 500) {
    this.limit = limit;
    this.done = [];
    this.undone = [];
  }

  clear() {
    this.done = [];
    this.undone = [];
  }

  // `join`: the edit may go into the last step if it carries on its typing.
  record(at, removed, inserted, before, after, join = false) {
    if (removed === inserted) return;
    this.undone = [];
    const last = this.done[this.done.length - 1];
    if (join && last && !removed && !last.removed && last.at + last.inserted.length === at
        && !inserted.includes('\n') && !/\s$/.test(last.inserted)) {
      last.inserted += inserted;
      last.after = after;
      return;
    }
    this.done.push({ at, removed, inserted, before, after });
    if (this.done.length > this.limit) this.done.shift();
  }

  // The replacement that takes the last step back, with the selection to
  // show after it, or null; redo the same way forwards.
  undo() {
    const step = this.done.pop();
    if (!step) return null;
    this.undone.push(step);
    return { from: step.at, to: step.at + step.inserted.length, insert: step.removed, selection: step.before };
  }

  redo() {
    const step = this.undone.pop();
    if (!step) return null;
    this.done.push(step);
    return { from: step.at, to: step.at + step.removed.length, insert: step.inserted, selection: step.after };
  }
}

// The one change that turns `before` into `after`: [at, at + removed.length)
// of `before` became `inserted` (common head and tail left out).
export function changeBetween(before, after) {
  let head = 0;
  const most = Math.min(before.length, after.length);
  while (head < most && before.charCodeAt(head) === after.charCodeAt(head)) head++;
  let tail = 0;
  while (tail < most - head && before.charCodeAt(before.length - 1 - tail) === after.charCodeAt(after.length - 1 - tail)) tail++;
  return { at: head, removed: before.slice(head, before.length - tail), inserted: after.slice(head, after.length - tail) };
}
