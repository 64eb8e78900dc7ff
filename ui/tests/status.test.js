// What the status bar and the devices screen say about this device and its peers.
import './page_env.js';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { connectionTypeFor, dotClass, peerUiState, statusBarModel } from '../page/status.js';
import { devicesSubtitle, groupedKey, peerRowModels } from '../page/devices.js';

const NOW = 1700000000;
// Code-unit sums decide the colours: P1 and P3 are even (plum), P2 odd (moss).
const OWN = 'abcdef012345' + '9'.repeat(52);
const P1 = '1'.repeat(64);
const P2 = '2' + '1'.repeat(63);
const P3 = '3'.repeat(64);
const P4 = '4'.repeat(64);
const own = { endpointId: OWN, deviceName: 'linux-abcd' };
const peer = (id, nickname = null, authorized = true, pairedAgo = 86400) => ({ endpointId: id, nickname, authorized, pairedAt: NOW - pairedAgo });
const at = (id, state, sinceAgo = 0, detail) => ({ endpointId: id, state, sinceUnix: sinceAgo ? NOW - sinceAgo : 0, ...(detail ? { detail } : {}) });

test('a peer state reads as live, reconnecting or offline; the newest path names the connection', () => {
  const states = [['live', 'live'], ['connecting', 'reconnecting'], ['backoff', 'reconnecting'], ['offline', 'offline'],
    ['something new', 'offline'], [undefined, 'offline']];
  for (const [s, want] of states) assert.equal(peerUiState(s), want, String(s));
  const connections = [{ remote: P1, pathKind: 'direct' }, { remote: P2, pathKind: 'Relay' }, { remote: P1, pathKind: 'RELAY (home)' }];
  assert.equal(connectionTypeFor(P1, connections), 'RELAYED');
  assert.equal(connectionTypeFor(P2, connections), 'RELAYED');
  assert.equal(connectionTypeFor(P3, connections), null);
  assert.equal(connectionTypeFor(P1, [{ remote: P1, pathKind: 'Direct' }]), 'DIRECT');
  assert.equal(connectionTypeFor(P1, [{ remote: P1 }]), null);
  assert.equal(connectionTypeFor(P1, null), null);
  assert.equal(dotClass('live', P1, 0, OWN), 'dot dot-live dot-plum');
  assert.equal(dotClass('live', P2, 3, OWN), 'dot dot-live dot-moss dot-offset');
  assert.equal(dotClass('live', OWN, 1, OWN), 'dot dot-live dot-moss dot-offset');
  assert.equal(dotClass('reconnecting', P1, 1, OWN), 'dot dot-reconnecting');
  assert.equal(dotClass('offline', P1, 0, OWN), 'dot dot-offline');
});

test('the status bar', () => {
  const desktop = { narrow: false, view: 'list', now: NOW };
  const narrowList = { narrow: true, view: 'list', now: NOW };
  const narrowEditor = { narrow: true, view: 'editor', now: NOW };
  const three = [peer(P1, 'laptop'), peer(P2, 'phone'), peer(P3)];
  const cases = [
    ['nothing known yet', [{ peers: [] }, [], desktop],
      { own: 'UNKNOWN DEVICE', ownTitle: '', items: ['NO PEERS'], dots: [null], storage: 'NOT ENCRYPTED AT REST', syncHidden: true }],
    ['no authorised peer, narrow', [{ ...own, peerStates: [at(P1, 'live')], lastSyncAt: NOW - 30 }, [peer(P1, 'x', false)], narrowEditor],
      { own: 'LINUX-ABCD', ownTitle: OWN, items: ['NO PEERS'], storage: 'NOT ENCRYPTED', syncHidden: true }],
    ['three states are named',
      [{ ...own, peerStates: [at(P1, 'live'), at(P2, 'backoff', 0, 'retry in 4s'), at(P3, 'offline', 7200)],
        connections: [{ remote: P1, pathKind: 'direct' }, { remote: P1, pathKind: 'relay' }] }, three, desktop],
      { items: ['LAPTOP LIVE · RELAYED', 'PHONE RECONNECTING', 'DEVICE-3333 OFFLINE 2H'],
        dots: ['dot dot-live dot-plum', 'dot dot-reconnecting', 'dot dot-offline'], live: [true, false, false],
        titles: ['', 'retry in 4s', ''] }],
    ['four states are counted',
      [{ ...own, peerStates: [at(P1, 'live'), at(P2, 'live'), at(P3, 'offline'), at(P4, 'live')] },
        [peer(P1), peer(P2), peer(P3), peer(P4)], desktop],
      { items: ['3 LIVE', '1 OFFLINE'], dots: ['dot dot-live dot-moss', 'dot dot-offline'], live: [true, false] }],
    ['narrow counts; the sync item only in the editor',
      [{ ...own, peerStates: [at(P1, 'connecting')], storageEncrypted: true, lastSyncAt: NOW - 30 }, [peer(P1)], narrowList],
      { items: ['1 RECONNECTING'], storage: 'ENCRYPTED', syncHidden: true }],
    ['narrow editor shows the sync item',
      [{ ...own, peerStates: [at(P1, 'live')], storageEncrypted: true, lastSyncAt: NOW - 30 }, [peer(P1)], narrowEditor],
      { items: ['1 LIVE'], sync: 'SYNCED JUST NOW', syncHidden: false }],
    ['encrypted, synced 50 s ago, with tooltips',
      [{ ...own, peerStates: [], storageEncrypted: true, keystoreStatus: 'ks', lastSync: '1/1 peers synced', lastSyncAt: NOW - 50 },
        [peer(P1)], desktop],
      { items: [], storage: 'ENCRYPTED AT REST', storageTitle: 'ks', sync: 'SYNCED 1M', syncTitle: '1/1 peers synced', syncHidden: false }],
    // Only `true` is encrypted: a missing or odd answer says not.
    ['storage unknown', [{ ...own, storageEncrypted: 'yes' }, [peer(P1)], desktop], { storage: 'NOT ENCRYPTED AT REST' }],
    ['never synced', [{ ...own, lastSyncAt: null }, [peer(P1)], desktop], { sync: 'NOT SYNCED YET', syncHidden: false }],
    ['sync time zero', [{ ...own, lastSyncAt: 0 }, [peer(P1)], desktop], { sync: 'NOT SYNCED YET' }],
  ];
  for (const [what, args, want] of cases) {
    const b = statusBarModel(...args);
    const seen = { own: b.own, ownTitle: b.ownTitle, items: b.peers.map((p) => p.text), dots: b.peers.map((p) => p.dot),
      live: b.peers.map((p) => p.live), titles: b.peers.map((p) => p.title), storage: b.storage, storageTitle: b.storageTitle,
      sync: b.sync, syncTitle: b.syncTitle, syncHidden: b.syncHidden };
    for (const key of Object.keys(want)) assert.deepEqual(seen[key], want[key], `${what}: ${key}`);
  }
});

test('the devices screen: this device first, then every authorised peer', () => {
  const alone = peerRowModels(own, [peer(P1, 'x', false)], null, NOW);
  assert.equal(alone.length, 1);
  assert.deepEqual({ name: alone[0].name, self: alone[0].self, ui: alone[0].ui, dot: alone[0].dot, facts: alone[0].facts },
    { name: 'linux-abcd', self: true, ui: 'live', dot: 'dot dot-live dot-moss', facts: ['KEY ABCDEF012345', 'NOT ENCRYPTED'] });

  const st = { ...own, storageEncrypted: true,
    peerStates: [at(P2, 'backoff', 7200), at(P3, 'connecting', 0, 'dialing'), at(P4, 'offline', 0)],
    connections: [{ remote: P1, pathKind: 'direct' }] };
  const rows = peerRowModels(st, [peer(P1, 'laptop'), peer(P2, null, true, 3 * 86400), peer(P3), peer(P4), peer(OWN.replace('a', 'b'), 'gone', false)], P3, NOW);
  assert.deepEqual(rows.map((r) => [r.name, r.ui, r.dot, r.type, r.isNew, r.facts.join(' · ')]), [
    ['linux-abcd', 'live', 'dot dot-live dot-moss', null, false, 'KEY ABCDEF012345 · ENCRYPTED AT REST'],
    // A peer without a state yet is offline.
    ['laptop', 'offline', 'dot dot-offline', 'DIRECT', false, 'OFFLINE · PAIRED YESTERDAY'],
    ['device-2111', 'reconnecting', 'dot dot-reconnecting', null, false, 'RECONNECTING · LAST SEEN 2H AGO · PAIRED 3D AGO'],
    ['device-3333', 'reconnecting', 'dot dot-reconnecting', null, true, 'DIALING · PAIRED YESTERDAY'],
    ['device-4444', 'offline', 'dot dot-offline', null, false, 'OFFLINE · PAIRED YESTERDAY'],
  ]);
  assert.deepEqual(rows.map((r) => r.offset), [0, 1, 2, 3, 4]);

  assert.equal(devicesSubtitle([peer(P1, 'x', false)]), 'Only this device so far. Pair a second one and both keep a full copy.');
  assert.equal(devicesSubtitle(undefined), 'Only this device so far. Pair a second one and both keep a full copy.');
  assert.equal(devicesSubtitle([peer(P1), peer(P2, 'x', false), peer(P3)]), '3 devices share this record. Any of them can pair another.');
  assert.equal(groupedKey(OWN), 'ABCD · EF01 · 2345');
});
