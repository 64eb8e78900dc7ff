// Rules without the page around them: text, names, matches.
import { el } from './helpers.js';

// Every run of white space holding a line break becomes one blank.
export function flattenTitle(text) {
  return text.replace(/\s+/g, (run) => (/[\n\r\u2028\u2029]/.test(run) ? ' ' : run)).trim();
}

// What tells one stored version of a note from another, for a listed note or
// a note record alike. The stamp counts whole seconds, so a change made
// elsewhere in the second of the version loaded here is told by the rest.
export function noteVersion(updatedAt, title, multiAuthor, categories) {
  return JSON.stringify([updatedAt, title, multiAuthor, categories]);
}

export function listedVersion(n) {
  return noteVersion(n.updatedAt, n.title, !!n.multiAuthor, n.categories || []);
}

// The link always stands on a line of its own.
export function insertLinkText(before, after, link) {
  const prefix = before === '' || before.endsWith('\n') ? '' : '\n';
  const suffix = after === '' || after.startsWith('\n') ? '\n' : '\n\n';
  return { text: before + prefix + link + suffix + after, caret: (before + prefix + link + suffix).length };
}

// The diff is the program's, step for step, so that typing carried here lands
// where a save's merge would put it: the common head and tail trimmed, a small
// changed middle searched whole for the script with the fewest switches
// between removing and adding, a larger one split at Myers' middle snake.
// A search past DIFF_BUDGET steps replaces its stretch whole.
const DIFF_BUDGET = 2000;
const GROUPED_MAX_CELLS = 16383;
const GROUPED_MAX_POINTS = 10000;
const GROUPED_MAX_SIDE = 65534;

// How `b` is made from `a` (both arrays of characters): runs of ['=', n],
// ['-', n] and ['+', n] in order, kept, removed from a, added from b.
function diffRuns(a, b) {
  const runs = [];
  let done = 0; // characters of a accounted for
  const push = (op, n) => {
    if (n === 0) return;
    const last = runs[runs.length - 1];
    if (last && last[0] === op) last[1] += n;
    else runs.push([op, n]);
  };
  const sink = {
    remove(at, n) {
      push('=', at - done);
      push('-', n);
      done = at + n;
    },
    add(at, n) {
      push('=', at - done);
      done = at;
      push('+', n);
    },
  };
  diffRange(sink, a, 0, a.length, b, 0, b.length);
  push('=', a.length - done);
  return runs;
}

function diffRange(sink, a, os, oe, b, ns, ne) {
  while (os < oe && ns < ne && a[os] === b[ns]) {
    os++;
    ns++;
  }
  while (oe > os && ne > ns && a[oe - 1] === b[ne - 1]) {
    oe--;
    ne--;
  }
  const n = oe - os;
  const m = ne - ns;
  if (n === 0 && m === 0) return;
  if (Math.max(n, 1) * Math.max(m, 1) <= GROUPED_MAX_CELLS && groupedSearch(sink, a, os, n, b, ns, m)) return;
  if (m === 0) {
    sink.remove(os, n);
    return;
  }
  if (n === 0) {
    sink.add(os, m);
    return;
  }
  const split = middleSnake(a, os, oe, b, ns, ne);
  if (split) {
    diffRange(sink, a, os, split[0], b, ns, split[1]);
    diffRange(sink, a, split[0], oe, b, split[1], ne);
    return;
  }
  // Replaced whole: the runs go forward through `a`, so the addition comes
  // first, before the stretch it replaces, where the program puts it too.
  sink.add(os, m);
  sink.remove(os, n);
}

// Where a shortest script of a[os, oe) into b[ns, ne) crosses its middle, or
// null past the budget.
function middleSnake(a, os, oe, b, ns, ne) {
  const n = oe - os;
  const m = ne - ns;
  const delta = n - m;
  const odd = (delta & 1) !== 0;
  const dMax = (n + m + 1) >> 1;
  const o = dMax + 1;
  const vf = new Int32Array(2 * dMax + 4);
  const vb = new Int32Array(2 * dMax + 4);
  for (let d = 0; d <= dMax; d++) {
    if (d > DIFF_BUDGET) return null;
    for (let k = d; k >= -d; k -= 2) {
      let x = k === -d || (k !== d && vf[o + k - 1] < vf[o + k + 1]) ? vf[o + k + 1] : vf[o + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[os + x] === b[ns + y]) {
        x++;
        y++;
      }
      vf[o + k] = x;
      if (odd && Math.abs(delta - k) < d && x + vb[o + delta - k] >= n) return [os + x, ns + y];
    }
    for (let k = d; k >= -d; k -= 2) {
      let x = k === -d || (k !== d && vb[o + k - 1] < vb[o + k + 1]) ? vb[o + k + 1] : vb[o + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[oe - 1 - x] === b[ne - 1 - y]) {
        x++;
        y++;
      }
      vb[o + k] = x;
      if (!odd && Math.abs(delta - k) <= d && x + vf[o + delta - k] >= n) return [oe - x, ne - y];
    }
  }
  return null;
}

// A min-heap by cost alone. Which of two entries of equal cost comes out first
// decides between equally cheap scripts, so the sift rules are the program's.
class GridHeap {
  constructor() {
    this.h = [];
  }

  push(e) {
    this.h.push(e);
    this.siftUp(this.h.length - 1);
  }

  pop() {
    const h = this.h;
    const top = h[0];
    const last = h.pop();
    if (h.length === 0) return top;
    const end = h.length;
    let pos = 0;
    let child = 1;
    while (child + 1 < end) {
      if (h[child].cost >= h[child + 1].cost) child++;
      h[pos] = h[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child === end - 1) {
      h[pos] = h[child];
      pos = child;
    }
    h[pos] = last;
    this.siftUp(pos);
    return top;
  }

  siftUp(pos) {
    const h = this.h;
    const e = h[pos];
    while (pos > 0) {
      const parent = (pos - 1) >> 1;
      if (h[parent].cost <= e.cost) break;
      h[pos] = h[parent];
      pos = parent;
    }
    h[pos] = e;
  }
}

const ADD = 0;
const REMOVE = 1;
const MATCH = 2;
const UNSETTLED = 255;

// A cheapest path over the edit grid where going on with a run is cheap and
// switching between adding and removing is dear. False when it gave up (then
// nothing was reported).
function groupedSearch(sink, a, os, n, b, ns, m) {
  if (n > GROUPED_MAX_SIDE || m > GROUPED_MAX_SIDE) return false;
  if (n === 0) {
    sink.add(os, m);
    return true;
  }
  if (m === 0) {
    sink.remove(os, n);
    return true;
  }
  const w = m + 1;
  const settled = new Uint8Array((n + 1) * w).fill(UNSETTLED); // the step that reached each point
  let count = 0;
  const heap = new GridHeap();
  heap.push({ x: 0, y: 0, cost: 0, step: MATCH });
  let reached = false;
  while (heap.h.length) {
    const e = heap.pop();
    const { x, y } = e;
    if (settled[x * w + y] !== UNSETTLED) continue;
    settled[x * w + y] = e.step;
    count++;
    if (x === n && y === m) {
      reached = true;
      break;
    }
    if (count + heap.h.length > GROUPED_MAX_POINTS) return false;
    if (x < n && settled[(x + 1) * w + y] === UNSETTLED) {
      heap.push({ x: x + 1, y, cost: e.cost + 1 + (e.step !== REMOVE ? 8 : 0), step: REMOVE });
    }
    if (y < m && settled[x * w + y + 1] === UNSETTLED) {
      heap.push({ x, y: y + 1, cost: e.cost + 1 + (e.step !== ADD ? 8 : 0), step: ADD });
    }
    if (x < n && y < m && a[os + x] === b[ns + y] && settled[(x + 1) * w + y + 1] === UNSETTLED) {
      heap.push({ x: x + 1, y: y + 1, cost: e.cost + (e.step === MATCH ? 0 : 1), step: MATCH });
    }
  }
  if (!reached) return false;
  const steps = []; // from the end backwards
  for (let x = n, y = m; x !== 0 || y !== 0;) {
    const s = settled[x * w + y];
    steps.push(s);
    if (s === MATCH) {
      x--;
      y--;
    } else if (s === REMOVE) {
      x--;
    } else {
      y--;
    }
  }
  let i = 0;
  for (let s = steps.length - 1; s >= 0;) {
    let run = 1;
    while (s - run >= 0 && steps[s - run] === steps[s]) run++;
    if (steps[s] === MATCH) i += run;
    else if (steps[s] === REMOVE) {
      sink.remove(os + i, run);
      i += run;
    } else {
      sink.add(os + i, run);
    }
    s -= run;
  }
  return true;
}

// The edits that turned `base` into `typed`, carried onto `fresh` (another
// version of `base`) where base's characters now stand, so that neither the
// typing nor what `fresh` brought is lost. An insertion goes before the first
// following base character that `fresh` kept, else at its end. The program
// merges a save by this same rule (merge_edits); both answer to the table in
// core/note/tests/data/typing_merge.json.
export function rebaseTyping(base, typed, fresh) {
  const b = Array.from(base);
  const t = Array.from(typed);
  const f = Array.from(fresh);
  const at = new Array(b.length).fill(-1);
  let i = 0;
  let k = 0;
  for (const [op, n] of diffRuns(b, f)) {
    if (op === '=') for (let c = 0; c < n; c++) at[i++] = k++;
    else if (op === '-') i += n;
    else k += n;
  }
  const gap = (from) => {
    for (let c = from; c < b.length; c++) if (at[c] >= 0) return at[c];
    return f.length;
  };
  const steps = [];
  i = 0;
  let j = 0;
  for (const [op, n] of diffRuns(b, t)) {
    if (op === '=') {
      i += n;
      j += n;
    } else if (op === '-') {
      for (let c = i; c < i + n; c++) if (at[c] >= 0) steps.push({ pos: at[c], remove: 1, text: [], seq: steps.length });
      i += n;
    } else {
      steps.push({ pos: gap(i), remove: 0, text: t.slice(j, j + n), seq: steps.length });
      j += n;
    }
  }
  // From the end backwards so every position still holds; at one position the
  // removal first, insertions in reverse so they end up in typing order.
  steps.sort((p, q) => q.pos - p.pos || q.remove - p.remove || q.seq - p.seq);
  for (const s of steps) f.splice(s.pos, s.remove, ...s.text);
  return f.join('');
}

// Where places in `before` (UTF-16 offsets, as a text field counts them)
// stand in `after`, another version of it: a place keeps its characters on
// both sides where they are kept, and moves past what was inserted or removed
// before it. Inside a removed stretch it goes to where that stretch was. Text
// inserted right at a place goes after it, so what is typed there next joins
// the text before it, unless it is whole lines put in at the start of a line;
// `sticky` lists the places that go after such text always (the start of a
// selection, so that the selection does not grow).
export function mapPlaces(before, after, places, sticky = []) {
  const b = Array.from(before);
  const a = Array.from(after);
  const toPoints = (text, units) => Array.from(text.slice(0, units)).length;
  const toUnits = (points) => a.slice(0, points).join('').length;
  const runs = diffRuns(b, a);
  return places.map((place, n) => {
    const p = toPoints(before, Math.max(0, Math.min(place, before.length)));
    const late = sticky.includes(n);
    let i = 0;
    let k = 0;
    for (const [op, len] of runs) {
      if (op === '=') {
        if (p < i + len) return toUnits(k + (p - i));
        i += len;
        k += len;
      } else if (op === '-') {
        if (p < i + len) return toUnits(k);
        i += len;
      } else {
        // Whole lines put in at the start of a line go above it.
        const lines = (p === 0 || b[p - 1] === '\n') && a[k + len - 1] === '\n';
        if (p === i && !late && !lines) return toUnits(k);
        k += len;
      }
    }
    return toUnits(k);
  });
}

// A field's selection carried from `before` to `after`: its start goes after
// text inserted at it, its end before, and it never turns around.
export function mapSelection(before, after, start, end) {
  if (start === end) {
    const [at] = mapPlaces(before, after, [start]);
    return { start: at, end: at };
  }
  const [s, e] = mapPlaces(before, after, [start, end], [0]);
  return { start: Math.min(s, e), end: e };
}

// The shorter forms of a one-line text, longest first, each ending at a whole
// word with an ellipsis, down to the ellipsis alone; a word of nothing but
// punctuation (a middle dot) never ends one.
export function wordCuts(text) {
  const words = text.split(' ');
  const cuts = [text];
  for (let n = words.length - 1; n >= 1; n--) {
    const head = words.slice(0, n);
    while (head.length && !/[\p{L}\p{N}]/u.test(head[head.length - 1])) head.pop();
    if (!head.length) continue;
    const cut = head.join(' ') + '…';
    if (cut !== cuts[cuts.length - 1]) cuts.push(cut);
  }
  cuts.push('…');
  return cuts;
}

// Writes into `elem` the longest of `text`'s word cuts that `fits()` says
// fits; by default, that its text is no wider than its box. An element not
// laid out (hidden) gets the whole text, to be fitted once it shows.
export function fitWords(elem, text, fits = () => textWidth(elem) <= boxWidth(elem)) {
  elem.textContent = text;
  if (!elem.getClientRects().length) return text;
  // Measured whole: the style sheet's own ellipsis would hide what overflows.
  const overflow = elem.style.textOverflow;
  elem.style.textOverflow = 'clip';
  let shown = '…';
  for (const cut of wordCuts(text)) {
    elem.textContent = cut;
    if (fits()) {
      shown = cut;
      break;
    }
  }
  elem.textContent = shown;
  elem.style.textOverflow = overflow;
  return shown;
}

function textWidth(elem) {
  const r = document.createRange();
  r.selectNodeContents(elem);
  return r.getBoundingClientRect().width;
}

function boxWidth(elem) {
  const s = getComputedStyle(elem);
  return elem.getBoundingClientRect().width - ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth']
    .reduce((sum, k) => sum + (parseFloat(s[k]) || 0), 0) + 0.01;
}

// The body's authors after the page's own save of `body`, as far as the page
// can tell without asking again: an emptied body has none, and text saved
// into a body that had none is this device's alone. Otherwise they stay as
// loaded; the list tells when the note became merged.
export function authorsAfterOwnSave(authors, body, ownId) {
  if (body === '') return [];
  if (authors.length === 0) return [{ label: 'you', isYou: true, endpointId: ownId || null }];
  return authors;
}

// Two author lists name the same devices.
export function sameAuthors(a, b) {
  const key = (x) => (x.isYou ? 'you' : String(x.peerId));
  return JSON.stringify((a || []).map(key)) === JSON.stringify((b || []).map(key));
}

export function nameSeparator(i, n) {
  if (i < n - 2) return ', ';
  if (i === n - 2) return ' and ';
  return '';
}

export function joinNames(names) {
  return names.map((name, i) => name + nameSeparator(i, names.length)).join('');
}

export function allOffline(peerList, peerStates) {
  if (!(peerList || []).some((p) => p.authorized)) return false;
  return !(peerStates || []).some((s) => s.state === 'live' || s.state === 'connecting');
}

// The match is found case-insensitively, in one Unicode normal form, on the
// preview's own indices: each character as the reader sees it (a letter with
// its combining marks) is lower-cased and composed on its own and mapped
// back, since either may change the length ("İ" becomes two code units, "e"
// and a combining acute one). A match thus covers whole characters.
const graphemes = typeof Intl === 'object' && typeof Intl.Segmenter === 'function'
  ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;

function characters(text) {
  if (graphemes) return [...graphemes.segment(text)].map((s) => s.segment);
  return text.match(/[^]\p{M}*/gu) || [];
}

export function searchForm(text) {
  return text.toLowerCase().normalize('NFC');
}

export function findMatch(text, query) {
  const q = searchForm(query);
  if (!q) return null;
  let lowered = '';
  const startOf = [];
  const endOf = [];
  let i = 0;
  for (const ch of characters(text)) {
    const lc = searchForm(ch);
    for (let k = 0; k < lc.length; k++) {
      startOf.push(i);
      endOf.push(i + ch.length);
    }
    lowered += lc;
    i += ch.length;
  }
  const p = lowered.indexOf(q);
  if (p < 0) return null;
  return { start: startOf[p], end: endOf[p + q.length - 1] };
}

export function excerpt(preview, query) {
  const text = preview || '';
  const frag = document.createDocumentFragment();
  const m = findMatch(text, query);
  if (!m) {
    frag.append(text);
    return frag;
  }
  const cut = Math.max(0, m.start - 24);
  if (cut > 0) frag.append('…');
  frag.append(text.slice(cut, m.start));
  frag.append(el('mark', null, text.slice(m.start, m.end)));
  frag.append(text.slice(m.end));
  return frag;
}
