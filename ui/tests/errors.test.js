// How the page reads a failure: by its kind, whatever its words, and its
// message as the text it shows.
import './page_env.js';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CANCELLED, NOT_FOUND, errKind, errText } from '../page/errors.js';
import { scanFailure } from '../page/pairing.js';

// What the bridge rejects with: frozen, its message wherever a text is wanted.
const errorProto = Object.freeze({ toString() { return this.message; } });
function fromBridge(message, kind) {
  const e = Object.create(errorProto);
  e.message = message;
  e.kind = kind;
  return Object.freeze(e);
}

test('a failure is of the kind it carries, and of none when it carries none', () => {
  const cases = [
    [fromBridge('note not found', 'not_found'), 'not_found'],
    [fromBridge('load note: DB corrupted: Tree deeper than any valid tree', 'damaged'), 'damaged'],
    [fromBridge('scan cancelled', 'cancelled'), 'cancelled'],
    [{ message: 'pairing failed: pairing rejected by peer: no pending pairing ticket', kind: 'refused_by_peer' },
      'refused_by_peer'],
    // Words alone never make a kind: old-style texts and thrown errors.
    ['note not found', 'other'],
    ['User cancelled the scan', 'other'],
    [new Error('note not found'), 'other'],
    [{ message: 'note not found' }, 'other'],
    [{ message: 'x', kind: '' }, 'other'],
    [{ message: 'x', kind: 3 }, 'other'],
    [null, 'other'],
    [undefined, 'other'],
    [404, 'other'],
  ];
  for (const [err, want] of cases) assert.equal(errKind(err), want, errText(err));
  assert.equal(NOT_FOUND, 'not_found');
  assert.equal(CANCELLED, 'cancelled');
});

test("the bridge's error reads as its message, byte for byte", () => {
  const texts = ['note not found', 'invalid note id: note id must be 32 hex chars, got 5', 'caf\u00e9 \u2026', ''];
  for (const text of texts) {
    const e = fromBridge(text, 'other');
    assert.equal(errText(e), text);
    assert.equal(String(e), text);
    assert.equal(`${e}`, text);
  }
});

test('a scan ends as cancelled by its kind only', () => {
  const cases = [
    [fromBridge('scan cancelled', 'cancelled'), { text: 'Scan cancelled.', isError: false }],
    [fromBridge('the user closed the camera', 'cancelled'), { text: 'Scan cancelled.', isError: false }],
    // The desktop shell refuses the scanner; a text that says "cancelled" is no cancel.
    [fromBridge('plugin:barcode-scanner|check_permissions not allowed: not granted to this page', 'denied'),
      { text: 'QR scan failed: plugin:barcode-scanner|check_permissions not allowed: not granted to this page',
        isError: true }],
    ['cancelled', { text: 'QR scan failed: cancelled', isError: true }],
    [fromBridge('cancelled', 'other'), { text: 'QR scan failed: cancelled', isError: true }],
    [new Error('camera busy'), { text: 'QR scan failed: camera busy', isError: true }],
  ];
  for (const [err, want] of cases) assert.deepEqual(scanFailure(err), want, errText(err));
});
