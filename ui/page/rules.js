// Rules without the page around them: text, names, matches.
import { el } from './helpers.js';

// Every run of white space holding a line break becomes one blank.
export function flattenTitle(text) {
  return text.replace(/\s+/g, (run) => (/[\n\r\u2028\u2029]/.test(run) ? ' ' : run)).trim();
}

// The link always stands on a line of its own.
export function insertLinkText(before, after, link) {
  const prefix = before === '' || before.endsWith('\n') ? '' : '\n';
  const suffix = after === '' || after.startsWith('\n') ? '\n' : '\n\n';
  return { text: before + prefix + link + suffix + after, caret: (before + prefix + link + suffix).length };
}

// Beyond this many differing characters the middle counts as replaced whole.
const DIFF_BUDGET = 2000;

// How `b` is made from `a` (both arrays of characters): runs of ['=', n],
// ['-', n] and ['+', n] in order, kept, removed from a, added from b.
function diffRuns(a, b) {
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const x = a.slice(head, a.length - tail);
  const y = b.slice(head, b.length - tail);
  const runs = [];
  const push = (op, n) => {
    if (n === 0) return;
    const last = runs[runs.length - 1];
    if (last && last[0] === op) last[1] += n;
    else runs.push([op, n]);
  };
  push('=', head);
  for (const [op, n] of middleRuns(x, y)) push(op, n);
  push('=', tail);
  return runs;
}

// Shortest edit of x into y (Myers), or all of x replaced by all of y past the budget.
function middleRuns(x, y) {
  const n = x.length;
  const m = y.length;
  if (n === 0 || m === 0) return [['-', n], ['+', m]];
  const max = Math.min(n + m, DIFF_BUDGET);
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace = []; // trace[d][k + d]: the furthest x on diagonal k before step d
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice(off - d, off + d + 1));
    for (let k = -d; k <= d; k += 2) {
      let i = k === -d || (k !== d && v[off + k - 1] < v[off + k + 1]) ? v[off + k + 1] : v[off + k - 1] + 1;
      let j = i - k;
      while (i < n && j < m && x[i] === y[j]) {
        i++;
        j++;
      }
      v[off + k] = i;
      if (i >= n && j >= m) return backtrack(trace, n, m, d);
    }
  }
  return [['-', n], ['+', m]];
}

function backtrack(trace, n, m, dEnd) {
  const steps = [];
  let i = n;
  let j = m;
  for (let d = dEnd; d > 0; d--) {
    const prev = (k) => trace[d][k + d];
    const k = i - j;
    const down = k === -d || (k !== d && prev(k - 1) < prev(k + 1));
    const pk = down ? k + 1 : k - 1;
    const pi = prev(pk);
    const pj = pi - pk;
    while (i > (down ? pi : pi + 1) && j > (down ? pj + 1 : pj)) {
      steps.push('=');
      i--;
      j--;
    }
    steps.push(down ? '+' : '-');
    i = pi;
    j = pj;
  }
  for (; i > 0; i--) steps.push('=');
  const runs = [];
  for (let s = steps.length - 1; s >= 0; s--) {
    const last = runs[runs.length - 1];
    if (last && last[0] === steps[s]) last[1]++;
    else runs.push([steps[s], 1]);
  }
  return runs;
}

// The edits that turned `base` into `typed`, carried onto `fresh` (another
// version of `base`) where base's characters now stand, so that neither the
// typing nor what `fresh` brought is lost. An insertion goes before the first
// following base character that `fresh` kept, else at its end. The program
// merges a save by this same rule (merge_edits); both answer to the table in
// app/tests/data/typing_merge.json.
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

// The match is found case-insensitively on the preview's own indices: each
// character is lower-cased on its own and mapped back, since lower-casing may
// change the length ("İ" becomes two code units).
export function findMatch(text, query) {
  const q = query.toLowerCase();
  if (!q) return null;
  let lowered = '';
  const startOf = [];
  const endOf = [];
  let i = 0;
  for (const ch of text) {
    const lc = ch.toLowerCase();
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
