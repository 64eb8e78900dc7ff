// How times, sizes, devices and the mark's strokes read.
import './page_env.js';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  clockTime, deviceName, humanSize, idLabel, markStroke, peerColor, relTime, relTimeChangesAt,
} from '../page/helpers.js';
import { state } from '../page/state.js';
import { random } from './seeded.js';

const NOW = 1700000000;
const DAY = 86400;

test('a time reads relative to now, rounded half up at every step', () => {
  const cases = [
    [0, ''], [null, ''], [undefined, ''],
    [NOW - 44, 'JUST NOW'], [NOW - 44.4, 'JUST NOW'], [NOW - 44.5, '1M AGO'], [NOW - 89, '1M AGO'], [NOW - 90, '2M AGO'],
    [NOW - 3599, '60M AGO'], [NOW - 3600, '1H AGO'], [NOW - 5400, '2H AGO'], [NOW - 86399, '24H AGO'],
    [NOW - DAY, 'YESTERDAY'], [NOW - 129599, 'YESTERDAY'], [NOW - 129600, '2D AGO'], [NOW - 6 * DAY, '6D AGO'],
    [NOW - 7 * DAY, '1W AGO'], [NOW - 10 * DAY, '1W AGO'], [NOW - 11 * DAY, '2W AGO'], [NOW - 55 * DAY, '8W AGO'],
    [NOW - 56 * DAY, '2MO AGO'], [NOW - 365 * DAY, '12MO AGO'],
    // A clock ahead of ours is no time ago.
    [NOW + 500, 'JUST NOW'],
  ];
  for (const [t, want] of cases) assert.equal(relTime(t, NOW), want, String(NOW - t));
  assert.equal(clockTime(0), '');
});

// The list redraws a row's time only once the moment given for it has come:
// before it the time must read the same, and in the bands of seconds,
// minutes and hours it reads otherwise right after.
test('a relative time reads the same until the moment given for its next change', () => {
  const rnd = random(59);
  for (let i = 0; i < 2000; i++) {
    const ages = [rnd(60), rnd(4000), rnd(90000), rnd(400) * DAY + rnd(DAY), -rnd(100)];
    const age = ages[rnd(ages.length)] + rnd(1000) / 1000;
    const now = NOW + rnd(DAY) + rnd(1000) / 1000;
    const t = now - age;
    const at = relTimeChangesAt(t, now);
    const text = relTime(t, now);
    const what = `age ${age}, changes ${at - now} s later`;
    assert.ok(at > now, what);
    for (let k = 0; k <= 50; k++) assert.equal(relTime(t, now + ((at - now) * k) / 51), text, what);
    assert.equal(relTime(t, at - 1e-3), text, what);
    if (age < DAY - 1800) assert.notEqual(relTime(t, at + 1e-3), text, what);
  }
  assert.equal(relTimeChangesAt(0, NOW), Infinity);
  assert.equal(relTimeChangesAt(null, NOW), Infinity);
});

test('sizes, ids and colours', () => {
  const cases = [
    [humanSize(0), '0 B'], [humanSize(1023), '1023 B'], [humanSize(1024), '1.0 KB'], [humanSize(1280), '1.3 KB'],
    [humanSize(1048575), '1024.0 KB'], [humanSize(1048576), '1.0 MB'], [humanSize(26214400), '25.0 MB'],
    [idLabel(null), 'unknown device'], [idLabel(''), 'unknown device'], [idLabel('abcdef01'), 'device-abcd'],
    [idLabel(12345678), 'device-1234'],
    // Code-unit sums: "ab" is odd, "ac" even; this device is always moss.
    [peerColor('ab', 'ab'), 'moss'], [peerColor('ac', 'ac'), 'moss'], [peerColor('ac', 'ab'), 'plum'],
    [peerColor('ab', 'ac'), 'moss'], [peerColor(null, 'ab'), 'moss'], [peerColor('', 'ab'), 'moss'],
    [markStroke(10), 10], [markStroke(18), 7], [markStroke(31), 7], [markStroke(32), 5], [markStroke(44), 3.5],
  ];
  cases.forEach(([got, want], i) => assert.equal(got, want, `case ${i}`));
});

test('a device is called by its nickname, this device by its own name', () => {
  state.status = { endpointId: 'own0000', deviceName: 'linux-own0' };
  assert.equal(deviceName('peer1111', 'laptop'), 'laptop');
  assert.equal(deviceName('peer1111', null), 'device-peer');
  assert.equal(deviceName('own0000', null), 'linux-own0');
  assert.equal(deviceName(null, null), 'unknown device');
  state.status = { endpointId: 'own0000', deviceName: '' };
  assert.equal(deviceName('own0000', null), 'device-own0');
  state.status = { peers: [], peerStates: [], connections: [] };
  assert.equal(deviceName(undefined, null), 'unknown device');
});
