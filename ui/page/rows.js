// Redrawing a long list without rebuilding it: each row is known by a key
// made of everything it shows, and a row whose key comes again is kept as it
// is. A list of thousands laid out anew costs the web view seconds of work,
// and the poll redraws the list every five seconds.

// One text telling apart any two sequences of texts (each is prefixed by its
// length, so no text can pass for two).
export function rowKey(parts) {
  let key = '';
  for (const p of parts) key += p.length + ':' + p;
  return key;
}

// Leaves exactly `items` under `parent`, in their order, as
// parent.replaceChildren(...items) would, while keeping in place every child
// that stays: the children that go are removed, those that come are put in
// before the first that stays after them, and those that stay are moved only
// where their order changed. Needs of `parent` only firstChild, insertBefore,
// removeChild and replaceChildren, and of a node only nextSibling.
export function placeChildren(parent, items) {
  const wanted = new Set(items);
  let staying = 0;
  for (let node = parent.firstChild; node; ) {
    const next = node.nextSibling;
    if (wanted.has(node)) staying++;
    else parent.removeChild(node);
    node = next;
  }
  if (staying === 0) {
    parent.replaceChildren(...items);
    return;
  }
  let at = parent.firstChild;
  for (const item of items) {
    if (item === at) at = at.nextSibling;
    else parent.insertBefore(item, at);
  }
}

// A list up to this long is drawn whole; a longer one only around its view.
export const WHOLE_LIST_ROWS = 200;

// Which rows of a list to draw, given each row's height (px, known or
// guessed), how far it is scrolled (`top`), how tall its view is and how far
// past the view on either side to draw: rows [start, end), with `before` px of
// room above them and `after` below, so the list is as tall as if every row
// were drawn. A scroll past the end (the list got shorter) is taken as the
// last view's; a list of up to WHOLE_LIST_ROWS rows is drawn whole.
export function rowWindow(heights, top, view, margin) {
  const n = heights.length;
  if (n <= WHOLE_LIST_ROWS) return { start: 0, end: n, before: 0, after: 0 };
  let total = 0;
  for (let i = 0; i < n; i++) total += heights[i];
  const at = Math.max(0, Math.min(top, total - view));
  const from = at - margin;
  const to = at + view + margin;
  let y = 0;
  let i = 0;
  while (i < n - 1 && y + heights[i] <= from) y += heights[i++];
  const start = i;
  const before = y;
  while (i < n && y < to) y += heights[i++];
  return { start, end: i, before, after: total - y };
}

// Where to scroll so that the row at the top of the view (by `was`) stays
// where it stood when the rows' heights become `now` (the same rows).
export function keptTop(was, now, top) {
  let y = 0;
  let z = 0;
  for (let i = 0; i < was.length; i++) {
    if (y + was[i] > top) return z + Math.min(top - y, now[i]);
    y += was[i];
    z += now[i];
  }
  return z;
}
