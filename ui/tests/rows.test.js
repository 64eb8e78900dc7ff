// Redrawing a list in place: row keys and the children a list ends with.
import './page_env.js';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { placeChildren, rowKey } from '../page/rows.js';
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
