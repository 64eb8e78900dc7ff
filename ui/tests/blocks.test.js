// A long body as blocks of lines, against the plain string it stands for.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BLOCK_SIZES, Blocks, EditHistory, changeBetween, cutBlocks, editsBetween } from '../page/blocks.js';
import { random } from './seeded.js';

// Small blocks, so that a few edits cut and join them.
const SMALL = { lines: 4, maxLines: 8, minLines: 2, units: 40, maxUnits: 80, minUnits: 10 };

function randomText(rnd, n) {
  const parts = ['a', 'b', 'é', '😀', ' ', '\n', '\n', 'xyz', '\n\n', 'a long run of words '];
  let s = '';
  while (s.length < n) s += parts[rnd(parts.length)];
  return s;
}

// Every invariant a block editor leans on: the blocks give the text back,
// each block starts where the offsets say, offsets and places map both ways.
function check(blocks, model, what) {
  assert.equal(blocks.text, model, what + ': text');
  assert.equal(blocks.length, model.length, what + ': length');
  for (let i = 0; i < blocks.count; i++) {
    const s = blocks.start(i);
    assert.equal(model.slice(s, s + blocks.at(i).length), blocks.at(i), what + ': block ' + i);
    if (i > 0) assert.equal(model[s - 1], '\n', what + ': break before block ' + i);
    const lines = blocks.at(i).split('\n').length;
    assert.ok(lines <= blocks.sizes.maxLines, what + ': block ' + i + ' has ' + lines + ' lines');
    if (lines > 1) assert.ok(blocks.at(i).length <= blocks.sizes.maxUnits + 200, what + ': block ' + i + ' too long');
  }
  for (let o = 0; o <= model.length; o++) {
    const { index, within } = blocks.locate(o);
    assert.ok(within >= 0 && within <= blocks.at(index).length, what + ': place of ' + o);
    assert.equal(blocks.offsetOf(index, within), o, what + ': offset ' + o);
  }
}

test('cutting a text into blocks', () => {
  const cases = [
    ['empty', '', BLOCK_SIZES, ['']],
    ['one line', 'abc', SMALL, ['abc']],
    ['a break alone', '\n', SMALL, ['\n']],
    ['as many lines each', '1\n2\n3\n4\n5\n6\n7\n8\n9', SMALL, ['1\n2\n3', '4\n5\n6', '7\n8\n9']],
    ['four lines, one block', 'a\nb\nc\nd', SMALL, ['a\nb\nc\nd']],
    ['cut by units', 'x'.repeat(30) + '\n' + 'y'.repeat(30) + '\nz', SMALL, ['x'.repeat(30), 'y'.repeat(30) + '\nz']],
    ['a line longer than a block stays whole', 'w'.repeat(100), SMALL, ['w'.repeat(100)]],
    ['trailing break', 'a\nb\n', SMALL, ['a\nb\n']],
  ];
  for (const [what, text, sizes, want] of cases) {
    assert.deepEqual(cutBlocks(text, sizes), want, what);
    assert.equal(cutBlocks(text, sizes).join('\n'), text, what + ': joined');
  }
});

test('a 5 MB text of short lines: blocks of 256 lines, offsets at both ends', () => {
  const line = 'The quick brown fox jumps over the lazy dog, and keeps running through the field. ';
  let text = '';
  for (let n = 1; text.length < 5 * 1024 * 1024; n++) text += line + n + '\n';
  const blocks = new Blocks(text);
  assert.equal(blocks.text, text);
  assert.ok(blocks.count > 200 && blocks.count < 300, 'count ' + blocks.count);
  assert.equal(blocks.at(0).split('\n').length, 256);
  assert.deepEqual(blocks.locate(text.length), { index: blocks.count - 1, within: blocks.at(blocks.count - 1).length });
  const half = text.length >> 1;
  const { index, within } = blocks.locate(half);
  assert.equal(blocks.offsetOf(index, within), half);
  assert.equal(blocks.at(index)[within], text[half]);
});

test('a break between blocks goes with edits at either side', () => {
  const cases = [
    // [what, text, from, to, insert]
    ['typing at the end of a block', 'a\nb\nc\nd\ne\nf\ng\nh\ni', 5, 5, 'X'],
    ['removing the break between two blocks', '1\n2\n3\n4\n5\n6\n7\n8\n9', 5, 6, ''],
    ['removing a block whole', '1\n2\n3\n4\n5\n6\n7\n8\n9', 5, 12, ''],
    ['a paste of many lines into the middle', '1\n2\n3\n4\n5\n6\n7\n8\n9', 7, 7, '\nq'.repeat(30)],
    ['everything replaced', '1\n2\n3\n4\n5\n6\n7\n8\n9', 0, 17, ''],
    ['everything from nothing', '', 0, 0, 'l\n'.repeat(20)],
  ];
  for (const [what, text, from, to, insert] of cases) {
    const blocks = new Blocks(text, SMALL);
    blocks.replace(from, to, insert);
    check(blocks, text.slice(0, from) + insert + text.slice(to), what);
  }
});

test('random edits on blocks give the text and offsets of the same edits on a string', () => {
  for (let seed = 1; seed <= 40; seed++) {
    const rnd = random(seed);
    let model = randomText(rnd, rnd(300));
    const blocks = new Blocks(model, SMALL);
    check(blocks, model, 'seed ' + seed + ' start');
    for (let step = 0; step < 60; step++) {
      const what = 'seed ' + seed + ' step ' + step;
      const kind = rnd(4);
      if (kind < 2) {
        // An edit by whole-text offsets (a save's merge, a paste, a deletion over blocks).
        const a = rnd(model.length + 1);
        const b = Math.min(model.length, a + (kind === 0 ? rnd(4) : rnd(120)));
        const insert = rnd(3) === 0 ? '' : randomText(rnd, rnd(kind === 0 ? 3 : 150));
        const caret = rnd(model.length + 1);
        // A caret outside the change keeps its characters on both sides.
        const before = caret <= a ? model.slice(0, caret) : caret >= b ? model.slice(caret) : null;
        const change = blocks.replace(a, b, insert);
        model = model.slice(0, a) + insert + model.slice(b);
        assert.ok(change.first >= 0 && change.added >= 1, what);
        if (before !== null) {
          const moved = caret <= a ? caret : caret + insert.length - (b - a);
          const place = blocks.locate(moved);
          assert.equal(blocks.offsetOf(place.index, place.within), moved, what + ': caret');
          if (caret <= a) assert.equal(model.slice(0, moved), before, what + ': text before the caret');
          else assert.equal(model.slice(moved), before, what + ': text after the caret');
        }
      } else {
        // A block's element typed into: its text read back whole.
        const i = rnd(blocks.count);
        const old = blocks.at(i);
        const at = rnd(old.length + 1);
        const cut = Math.min(old.length, at + rnd(3));
        const typed = old.slice(0, at) + randomText(rnd, rnd(kind === 2 ? 2 : 20)) + old.slice(cut);
        const s = blocks.start(i);
        model = model.slice(0, s) + typed + model.slice(s + old.length);
        blocks.setBlock(i, typed);
      }
      check(blocks, model, what);
    }
  }
});

test('a text changed in a few places redraws only the blocks around the changes', () => {
  const sizes = { lines: 8, maxLines: 16, minLines: 4, units: 400, maxUnits: 800, minUnits: 100 };
  for (let seed = 1; seed <= 40; seed++) {
    const rnd = random(seed);
    let base = '';
    for (let i = 0; base.length < 20000; i++) base += 'line ' + i + ' ' + randomText(rnd, rnd(30)).replace(/\n/g, ' ') + '\n';
    const blocks = new Blocks(base, sizes);
    const count = blocks.count;
    // A few changes anywhere: small, or a run of lines put in or taken out.
    let text = base;
    const changes = 1 + rnd(4);
    for (let k = 0; k < changes; k++) {
      const a = rnd(text.length + 1);
      const b = Math.min(text.length, a + (rnd(3) === 0 ? rnd(600) : rnd(5)));
      text = text.slice(0, a) + randomText(rnd, rnd(3) === 0 ? rnd(500) : rnd(6)) + text.slice(b);
    }
    const kept = new Set(blocks.parts);
    const edits = editsBetween(blocks, text, 2000);
    let last = -1;
    for (const e of edits) {
      assert.ok(e.from >= last && e.to >= e.from, 'seed ' + seed + ': edits in order');
      last = e.to;
    }
    const redrawn = blocks.replaceAll(edits).reduce((sum, c) => sum + c.removed, 0);
    check(blocks, text, 'seed ' + seed);
    // Each change touches its blocks and a neighbour or two it joins or cuts.
    assert.ok(redrawn <= changes * 6, 'seed ' + seed + ': ' + redrawn + ' of ' + count + ' blocks redrawn');
    assert.ok(blocks.parts.filter((p) => kept.has(p)).length >= count - changes * 6, 'seed ' + seed + ': blocks kept');
  }
  // No change, and a text replaced whole.
  const blocks = new Blocks('a\nb\nc', SMALL);
  assert.deepEqual(editsBetween(blocks, 'a\nb\nc'), []);
  blocks.replaceAll(editsBetween(blocks, 'x\ny'));
  check(blocks, 'x\ny', 'replaced whole');
});

test('undo takes back each step, redo puts it again, typing runs are one step', () => {
  for (let seed = 1; seed <= 30; seed++) {
    const rnd = random(seed);
    const texts = [randomText(rnd, rnd(200))];
    const history = new EditHistory();
    let steps = 0;
    for (let n = 0; n < 25; n++) {
      const before = texts[texts.length - 1];
      const a = rnd(before.length + 1);
      const b = Math.min(before.length, a + rnd(10));
      const insert = randomText(rnd, rnd(8));
      const after = before.slice(0, a) + insert + before.slice(b);
      const change = changeBetween(before, after);
      assert.equal(before.slice(0, change.at) + change.inserted + before.slice(change.at + change.removed.length), after);
      if (change.removed === change.inserted) continue;
      history.record(change.at, change.removed, change.inserted, { start: a, end: b }, { start: a + insert.length, end: a + insert.length });
      texts.push(after);
      steps++;
    }
    let text = texts[texts.length - 1];
    for (let k = steps - 1; k >= 0; k--) {
      const r = history.undo();
      text = text.slice(0, r.from) + r.insert + text.slice(r.to);
      assert.equal(text, texts[k], 'seed ' + seed + ' undo to ' + k);
    }
    assert.equal(history.undo(), null);
    for (let k = 1; k <= steps; k++) {
      const r = history.redo();
      text = text.slice(0, r.from) + r.insert + text.slice(r.to);
      assert.equal(text, texts[k], 'seed ' + seed + ' redo to ' + k);
    }
  }
  const typing = new EditHistory();
  const sel = (n) => ({ start: n, end: n });
  for (const [i, c] of [...'word next'].entries()) typing.record(i, '', c, sel(i), sel(i + 1), true);
  const first = typing.undo();
  assert.deepEqual([first.from, first.to, first.insert], [5, 9, ''], 'the last word is one step');
  const second = typing.undo();
  assert.deepEqual([second.from, second.to, second.insert], [0, 5, ''], 'a word and its space');
  assert.equal(typing.undo(), null);
});
