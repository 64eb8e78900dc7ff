// What the page reads back from its own storage and how a failure reads:
// whatever was stored, loading the page goes on.
import './page_env.js';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { errText } from '../page/errors.js';

const KEY = 'vael.dismissedBanners';
let fresh = 0;
// Each import of its own loads state.js anew, as a page load does.
const load = () => import(`../page/state.js?load=${++fresh}`);

test('dismissed banners survive a reload, and stored junk reads as none dismissed', async () => {
  const cases = [
    [null, []],
    ['', []],
    ['not json', []],
    ['{"a":1}', []],
    ['"a"', []],
    ['null', []],
    ['["a", 2, null, "b", ["c"]]', ['a', 'b']],
    ['["a", "a"]', ['a']],
  ];
  for (const [stored, want] of cases) {
    localStorage.clear();
    if (stored !== null) localStorage.setItem(KEY, stored);
    const { state } = await load();
    assert.deepEqual([...state.dismissedBanners], want, String(stored));
  }

  localStorage.clear();
  const first = await load();
  first.state.dismissedBanners.add('offline').add('merged');
  first.storeDismissed();
  const { state } = await load();
  assert.deepEqual([...state.dismissedBanners].sort(), ['merged', 'offline']);
});

test('a storage that refuses leaves the page running', async () => {
  const saved = globalThis.localStorage;
  globalThis.localStorage = {
    getItem() { throw new Error('denied'); },
    setItem() { throw new Error('quota'); },
  };
  try {
    const { state, storeDismissed } = await load();
    assert.deepEqual([...state.dismissedBanners], []);
    state.dismissedBanners.add('x');
    assert.doesNotThrow(storeDismissed);
  } finally {
    globalThis.localStorage = saved;
  }
});

test('a failure reads as its message, whatever was thrown', () => {
  const circular = {};
  circular.self = circular;
  const cases = [
    ['note not found', 'note not found'],
    [new Error('disk full'), 'disk full'],
    [{ message: 'from the bridge', kind: 'busy' }, 'from the bridge'],
    [{ code: 3 }, '{"code":3}'],
    [{ message: 7 }, '{"message":7}'],
    [null, 'null'],
    [undefined, 'undefined'],
    [42, '42'],
    [circular, '[object Object]'],
  ];
  for (const [thrown, want] of cases) assert.equal(errText(thrown), want, String(want));
});
