// Redrawing a list in place: row keys and the children a list ends with.
import './page_env.js';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { WHOLE_LIST_ROWS, keptTop, placeChildren, rowKey, rowWindow } from '../page/rows.js';
import { random } from './seeded.js';

test('a row key tells apart any two sequences of texts', () => {
  const cases = [
    [['ab', 'c'], ['a', 'bc']],
    [['1:a'], ['a']],
    [['a', ''], ['a']],
    [['', ''], ['']],
    [['2:ab'], ['2:', 'ab']],
    [['12:'], ['1', '2:']],
  ];
  for (const [a, b] of cases) assert.notEqual(rowKey(a), rowKey(b), JSON.stringify([a, b]));
  const rnd = random(5);
  const seen = new Map();
  const alphabet = ['a', ':', '1', '2', '0', ''];
  for (let i = 0; i < 5000; i++) {
    const parts = Array.from({ length: rnd(4) }, () => Array.from({ length: rnd(4) }, () => alphabet[rnd(6)]).join(''));
    const key = rowKey(parts);
    const text = JSON.stringify(parts);
    if (seen.has(key)) assert.equal(seen.get(key), text, key);
    seen.set(key, text);
  }
});

// A parent of what placeChildren needs, counting what it is asked to do.
class Parent {
  constructor(kids) {
    this.kids = [];
    this.ops = 0;
    this.replaceChildren(...kids);
    this.ops = 0;
  }
  get firstChild() {
    return this.kids[0] || null;
  }
  detach(node) {
    const at = this.kids.indexOf(node);
    if (at >= 0) this.kids.splice(at, 1);
  }
  insertBefore(node, ref) {
    this.ops++;
    this.detach(node);
    const at = ref === null ? this.kids.length : this.kids.indexOf(ref);
    assert.ok(at >= 0, 'the reference is a child');
    this.kids.splice(at, 0, node);
    node.parent = this;
  }
  removeChild(node) {
    this.ops++;
    assert.ok(this.kids.includes(node), 'removing a child');
    this.detach(node);
    node.parent = null;
  }
  replaceChildren(...nodes) {
    this.ops++;
    for (const k of this.kids) k.parent = null;
    this.kids = [];
    for (const n of nodes) {
      this.detach(n);
      this.kids.push(n);
      n.parent = this;
    }
  }
}
const node = (name) => ({
  name,
  parent: null,
  get nextSibling() {
    const kids = this.parent.kids;
    return kids[kids.indexOf(this) + 1] || null;
  },
});

test('placing children ends as replaceChildren would, and keeps in place what stays in order', () => {
  const rnd = random(23);
  for (let i = 0; i < 500; i++) {
    const old = Array.from({ length: rnd(12) }, (_, k) => node('old' + k));
    const parent = new Parent(old);
    // Of the old children some stay, in their order or shuffled; new ones come between.
    const staying = old.filter(() => rnd(3) !== 0);
    const shuffled = rnd(4) === 0;
    if (shuffled) staying.sort(() => rnd(3) - 1);
    const items = [];
    let fresh = 0;
    for (const s of staying) {
      while (rnd(3) === 0) items.push(node('new' + fresh++));
      items.push(s);
    }
    while (rnd(3) === 0) items.push(node('new' + fresh++));
    placeChildren(parent, items);
    const what = JSON.stringify([old.map((n) => n.name), items.map((n) => n.name)]);
    assert.deepEqual(parent.kids.map((n) => n.name), items.map((n) => n.name), what);
    assert.ok(parent.kids.every((n) => n.parent === parent), what);
    assert.ok(old.every((n) => items.includes(n) || n.parent === null), what);
    if (staying.length === 0) assert.equal(parent.ops, old.length + 1, what);
    else if (!shuffled) assert.equal(parent.ops, old.length - staying.length + fresh, what);
  }
});

test('an unchanged list is left alone', () => {
  const kids = Array.from({ length: 5 }, (_, k) => node('n' + k));
  const parent = new Parent(kids);
  placeChildren(parent, [...kids]);
  assert.equal(parent.ops, 0);
});

const sum = (hs, from, to) => hs.slice(from, to).reduce((a, b) => a + b, 0);

test('a long list draws the rows around its view, with the room of the rest around them', () => {
  const rnd = random(41);
  for (let i = 0; i < 400; i++) {
    const n = WHOLE_LIST_ROWS + 1 + rnd(2000);
    const hs = Array.from({ length: n }, () => 40 + rnd(60));
    const total = sum(hs, 0, n);
    const view = rnd(4) === 0 ? 0 : 100 + rnd(900);
    const margin = rnd(500);
    const top = rnd(total + 2000);
    const w = rowWindow(hs, top, view, margin);
    const what = JSON.stringify({ n, view, margin, top, w });
    assert.ok(w.start >= 0 && w.start < w.end && w.end <= n, what);
    assert.equal(w.before, sum(hs, 0, w.start), what);
    assert.equal(w.after, sum(hs, w.end, n), what);
    // What the view shows (a scroll past the end shows the end) lies within the drawn rows.
    const at = Math.max(0, Math.min(top, total - view));
    const drawnTo = w.before + sum(hs, w.start, w.end);
    assert.ok(w.before <= Math.max(0, at - margin), what);
    assert.ok(drawnTo >= Math.min(total, at + view + margin), what);
    // And not much more: a row past either edge is not drawn.
    if (w.start > 0) assert.ok(w.before + hs[w.start] > at - margin, what);
    if (w.end < n) assert.ok(drawnTo - hs[w.end - 1] < at + view + margin, what);
  }
});

test('a short list is drawn whole, an empty one not at all', () => {
  const hs = Array.from({ length: WHOLE_LIST_ROWS }, () => 50);
  assert.deepEqual(rowWindow(hs, 5000, 300, 100), { start: 0, end: WHOLE_LIST_ROWS, before: 0, after: 0 });
  assert.deepEqual(rowWindow([], 0, 300, 100), { start: 0, end: 0, before: 0, after: 0 });
});

test('rows measured anew keep the row at the top of the view where it stood', () => {
  const rnd = random(77);
  for (let i = 0; i < 400; i++) {
    const n = 1 + rnd(300);
    const was = Array.from({ length: n }, () => 64);
    const now = was.map((h) => (rnd(2) ? 30 + rnd(80) : h));
    const top = rnd(sum(was, 0, n));
    const kept = keptTop(was, now, top);
    // The row under the old top, and how far into it the top was.
    let row = 0;
    while (sum(was, 0, row + 1) <= top) row++;
    const into = top - sum(was, 0, row);
    const what = JSON.stringify({ top, row, into, kept });
    assert.equal(kept, sum(now, 0, row) + Math.min(into, now[row]), what);
  }
  assert.equal(keptTop([10, 10], [20, 20], 100), 40, 'past the end: the end');
});
