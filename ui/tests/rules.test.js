// The page's own rules on text, names and matches, without a page around them.
import './page_env.js';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import {
  allOffline, authorsAfterOwnSave, findMatch, flattenTitle, insertLinkText, joinNames, listedVersion, noteVersion,
  rebaseTyping, sameAuthors, searchForm,
} from '../page/rules.js';
import { random } from './seeded.js';

const repo = new URL('../../', import.meta.url);

test('small rules', () => {
  const cases = [
    ['a title of two lines', flattenTitle('Groceries\nTuesday'), 'Groceries Tuesday'],
    ['a break inside a run of blanks', flattenTitle('a \t\r\n b'), 'a b'],
    ['a line or paragraph separator is a break', flattenTitle('a\u2028b\u2029c'), 'a b c'],
    ['blanks without a break stay', flattenTitle(' a  b\u00A0c '), 'a  b\u00A0c'],
    ['nothing but breaks', flattenTitle('  \n \r\n\t '), ''],
    ['link after the last line', insertLinkText('Milk', '', 'L'), { text: 'Milk\nL\n', caret: 7 }],
    ['link into an empty body', insertLinkText('', '', 'L'), { text: 'L\n', caret: 2 }],
    ['link at the start of a line', insertLinkText('a\n', 'b', 'L'), { text: 'a\nL\n\nb', caret: 5 }],
    ['link before a line break', insertLinkText('a', '\nb', 'L'), { text: 'a\nL\n\nb', caret: 4 }],
    ['link inside a line', insertLinkText('a', 'b', 'L'), { text: 'a\nL\n\nb', caret: 5 }],
    ['no names', joinNames([]), ''],
    ['one name', joinNames(['A']), 'A'],
    ['two names', joinNames(['A', 'B']), 'A and B'],
    ['four names', joinNames(['A', 'B', 'C', 'D']), 'A, B, C and D'],
    ['backoff is offline', allOffline([{ authorized: true }], [{ state: 'backoff' }]), true],
    ['connecting is not', allOffline([{ authorized: true }], [{ state: 'connecting' }]), false],
    ['one live is not', allOffline([{ authorized: true }], [{ state: 'offline' }, { state: 'live' }]), false],
    ['no authorised peer is not', allOffline([{ authorized: false }], [{ state: 'offline' }]), false],
    ['authorised, no states yet', allOffline([{ authorized: true }], []), true],
    ['nothing known yet', allOffline(undefined, undefined), false],
  ];
  for (const [what, got, want] of cases) assert.deepEqual(got, want, what);
});

test('a match is found on the text as shown, whatever lower-casing does to lengths', () => {
  const cases = [
    ['plain', 'The lazy dog', 'LAZY', { start: 4, end: 8 }],
    ['no query', 'abc', '', null],
    ['no match', 'abc', 'zzz', null],
    // "İ" lower-cases to two code units: the match after it keeps the text's own indices.
    ['after İ', 'İstanbul is lazy', 'lazy', { start: 12, end: 16 }],
    ['İ itself', 'an İkon', 'i\u0307', { start: 3, end: 4 }],
    ['half of İ still covers it', 'an İkon', 'i', { start: 3, end: 4 }],
    ['past a character beyond the basic plane', '😀 lazy', 'LAZY', { start: 3, end: 7 }],
    ['the character beyond the basic plane', 'a😀b', '😀', { start: 1, end: 3 }],
    // é written as one character or as e and a combining acute finds the other, and is marked whole.
    ['composed in the text, decomposed in the query', 'un café noir', 'cafe\u0301', { start: 3, end: 7 }],
    ['decomposed in the text, composed in the query', 'un cafe\u0301 noir', 'CAF\u00C9', { start: 3, end: 8 }],
    ['decomposed on both sides', 'un cafe\u0301 noir', 'cafe\u0301', { start: 3, end: 8 }],
    ['the letter alone keeps its mark', 'un cafe\u0301 noir', 'caf', { start: 3, end: 6 }],
    ['a mark is not folded away', 'un cafe\u0301 noir', 'cafe ', null],
    ['two marks in either order', 'a\u0323\u0301', '\u1EA1\u0301', { start: 0, end: 3 }],
    ['a match ending in the letter covers its marks', 'xe\u0301y', 'xe\u0301', { start: 0, end: 3 }],
  ];
  for (const [what, text, query, want] of cases) {
    const got = findMatch(text, query);
    assert.deepEqual(got, want, what);
    if (got) assert.equal(searchForm(text.slice(got.start, got.end)).includes(searchForm(query)), true, what);
  }
});

test("the body's authors after the page's own save", () => {
  const you = { peerId: '5', label: 'you', isYou: true, endpointId: 'aa' };
  const other = { peerId: '7', label: 'peer bb…', isYou: false, endpointId: 'bb' };
  const cases = [
    ['an emptied body has none', [other], '', []],
    ['text saved into an empty body is this device’s', [], 'typed', [{ label: 'you', isYou: true, endpointId: 'aa' }]],
    ['a body another device wrote keeps its author', [other], 'typed', [other]],
    ['a merged body keeps both', [you, other], 'typed', [you, other]],
  ];
  for (const [what, before, body, want] of cases) assert.deepEqual(authorsAfterOwnSave(before, body, 'aa'), want, what);
  // The device this page runs on is the same author whatever else its record carries.
  assert.equal(sameAuthors([you, other], [{ isYou: true }, { ...other, label: 'x' }]), true);
  assert.equal(sameAuthors([you], [other]), false);
  assert.equal(sameAuthors([], undefined), true);
});

test('a stored version tells every listed change apart', () => {
  const listed = { updatedAt: 100, title: 'T', multiAuthor: true, categories: ['a', 'b'] };
  assert.equal(listedVersion(listed), noteVersion(100, 'T', true, ['a', 'b']));
  // Absent fields read as a note without them.
  assert.equal(listedVersion({ updatedAt: 1, title: 'T' }), noteVersion(1, 'T', false, []));
  const changes = [
    { updatedAt: 101 }, { title: 'U' }, { multiAuthor: false }, { categories: ['a'] }, { categories: ['b', 'a'] },
    // Parts that run together must not read as the same version.
    { title: 'T","x' },
  ];
  const seen = new Set([listedVersion(listed)]);
  for (const change of changes) {
    const v = listedVersion({ ...listed, ...change });
    assert.equal(seen.has(v), false, JSON.stringify(change));
    seen.add(v);
  }
});

// The page's merge of a reload and the program's merge of a save answer to one table.
test('typing carried onto a text changed elsewhere, as the program carries it', () => {
  const table = JSON.parse(readFileSync(new URL('core/note/tests/data/typing_merge.json', repo), 'utf8'));
  assert.ok(table.cases.length >= 10 && table.drawn.length >= 50);
  for (const c of table.cases) assert.equal(rebaseTyping(c.base, c.typed, c.fresh), c.merged, c.what);
  for (const [base, typed, fresh, merged] of table.drawn) {
    assert.equal(rebaseTyping(base, typed, fresh), merged, JSON.stringify([base, typed, fresh]));
  }
});

function edit(rnd, text, edits, alphabet) {
  const t = Array.from(text);
  for (let k = 0; k < edits; k++) {
    const at = rnd(t.length + 1);
    if (t.length && rnd(2)) t.splice(Math.min(at, t.length - 1), 1 + rnd(3));
    else t.splice(at, 0, ...Array.from({ length: 1 + rnd(3) }, () => alphabet[rnd(alphabet.length)]));
  }
  return t.join('');
}

// Nothing typed gives the other text and nothing changed elsewhere keeps the
// typing, also past the sizes where the diff stops searching for the
// cheapest script and where it gives up searching at all.
test('either side unchanged gives the other, small texts and large', () => {
  const rnd = random(62);
  const alphabet = Array.from('ab \n😀é');
  for (const [size, edits, rounds] of [[8, 4, 300], [200, 20, 40], [3000, 200, 6], [40000, 3000, 2]]) {
    for (let r = 0; r < rounds; r++) {
      const base = Array.from({ length: size }, () => alphabet[rnd(alphabet.length)]).join('');
      const other = edit(rnd, base, edits, alphabet);
      assert.equal(rebaseTyping(base, base, other), other, `nothing typed, size ${size}`);
      assert.equal(rebaseTyping(base, other, base), other, `nothing changed elsewhere, size ${size}`);
    }
  }
});

// A stretch too different for the diff to search is replaced whole: the typing
// still lands whole, and what came elsewhere stays.
test('a text replaced past what the diff searches loses nothing', () => {
  const base = 'ab'.repeat(2500);
  const typed = 'xy'.repeat(2500);
  assert.equal(rebaseTyping(base, typed, base), typed);
  assert.equal(rebaseTyping(base, base, typed), typed);
  const merged = rebaseTyping(base, typed, base + '!');
  assert.equal(merged.length, typed.length + 1);
  assert.ok(merged.includes(typed) && merged.includes('!'));
});

// Typing that only adds keeps every character of the other text, in order, and
// adds exactly what was typed when the other side only added as well.
test('adding on both sides loses nothing', () => {
  const rnd = random(7);
  const alphabet = Array.from('xy\n😀');
  for (let r = 0; r < 300; r++) {
    const base = Array.from({ length: rnd(12) }, () => alphabet[rnd(alphabet.length)]).join('');
    const grow = (text) => {
      const t = Array.from(text);
      for (let k = 1 + rnd(3); k > 0; k--) t.splice(rnd(t.length + 1), 0, 'ABC'[rnd(3)]);
      return t.join('');
    };
    const typed = grow(base);
    const fresh = grow(base);
    const merged = Array.from(rebaseTyping(base, typed, fresh));
    const count = (s) => Array.from(s).length;
    assert.equal(merged.length, count(fresh) + count(typed) - count(base), JSON.stringify([base, typed, fresh]));
  }
});
