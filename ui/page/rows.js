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
