// Replays an editing trace in Yjs and in Automerge, as black boxes, then
// saves each document and loads it into a new one with the first read of
// the text, and prints their figures as one JSON object on stdout:
//   {"yjs": {"apply_ms": ..., "ok": true, "export_ms": ..., "snapshot_bytes": ...,
//            "import_ms": ..., "import_ok": true}, "automerge": {...}}
// One Yjs transaction and one Automerge change per trace transaction; the
// trace's code-point positions become UTF-16 indexes, which both peers use.
// With --save-edit=POS (a code-point position) Yjs also saves the note as an
// editor keeps saving it, one character inserted at POS and saved, then
// taken out again and saved, each as its own figure, averaged over a few
// rounds: "load_edit_encode_ms" loads the saved bytes into a new document
// first, "edit_encode_ms" keeps the document between saves.
// With --yjs-only Automerge is left out.
// Usage: node replay.mjs TRACE.json.gz [--save-edit=POS] [--yjs-only]

import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { performance } from 'node:perf_hooks';
import * as Y from 'yjs';
import * as Automerge from '@automerge/automerge';

const path = process.argv[2];
if (!path) {
  console.error('usage: replay.mjs TRACE.json.gz [--save-edit=POS] [--yjs-only]');
  process.exit(2);
}
const flags = process.argv.slice(3);
const saveEditArg = flags.find((f) => f.startsWith('--save-edit='));
const saveEditAt = saveEditArg ? Number(saveEditArg.slice('--save-edit='.length)) : null;
const yjsOnly = flags.includes('--yjs-only');
const trace = JSON.parse(gunzipSync(readFileSync(path)).toString('utf8'));

// Code-point positions and UTF-16 indexes differ only past a character
// above U+FFFF; without one anywhere the conversion is the identity.
const astral = /[\u{10000}-\u{10FFFF}]/u;
const needsConversion = trace.txns.some((t) => t.patches.some((p) => astral.test(p[2]))) || astral.test(trace.startContent ?? '');

// A plain copy of the text, kept only when positions must be converted.
let shadow = trace.startContent ?? '';
function utf16Index(cp) {
  let i = 0;
  for (let n = 0; n < cp; n++) i += shadow.codePointAt(i) > 0xffff ? 2 : 1;
  return i;
}
// Each patch as [utf16 position, utf16 deleted length, inserted text].
function convert(p) {
  const [pos, del, ins] = p;
  if (!needsConversion) return [pos, del, ins];
  const at = utf16Index(pos);
  const end = utf16Index(pos + del);
  shadow = shadow.slice(0, at) + ins + shadow.slice(end);
  return [at, end - at, ins];
}
const txns = trace.txns.map((t) => t.patches.map(convert));

function timed(f) {
  const start = performance.now();
  const text = f();
  return { apply_ms: performance.now() - start, ok: text === trace.endContent };
}

// save(doc) gives the bytes, load(bytes) the text of the loaded document.
function saveAndLoad(fig, save, load) {
  let start = performance.now();
  const bytes = save();
  fig.export_ms = performance.now() - start;
  fig.snapshot_bytes = bytes.length;
  start = performance.now();
  const text = load(bytes);
  fig.import_ms = performance.now() - start;
  fig.import_ok = text === trace.endContent;
}

const out = {};
let ydoc;
out.yjs = timed(() => {
  const doc = (ydoc = new Y.Doc());
  const text = doc.getText('text');
  for (const patches of txns) {
    doc.transact(() => {
      for (const [pos, del, ins] of patches) {
        if (del > 0) text.delete(pos, del);
        if (ins.length > 0) text.insert(pos, ins);
      }
    });
  }
  return text.toString();
});
saveAndLoad(
  out.yjs,
  () => Y.encodeStateAsUpdate(ydoc),
  (bytes) => {
    const doc = new Y.Doc();
    Y.applyUpdate(doc, bytes);
    return doc.getText('text').toString();
  },
);
if (saveEditAt !== null) {
  // The position in UTF-16 units of the end text.
  shadow = trace.endContent;
  const at = utf16Index(saveEditAt);
  const rounds = 10;
  let stored = Y.encodeStateAsUpdate(ydoc);
  // Loaded from the bytes of the last save, edited, encoded.
  let start = performance.now();
  for (let i = 0; i < rounds; i++) {
    const doc = new Y.Doc();
    Y.applyUpdate(doc, stored);
    const text = doc.getText('text');
    if (i % 2 === 0) text.insert(at, 'x');
    else text.delete(at, 1);
    stored = Y.encodeStateAsUpdate(doc);
  }
  out.yjs.load_edit_encode_ms = (performance.now() - start) / rounds;
  // The document kept between saves.
  const text = ydoc.getText('text');
  start = performance.now();
  for (let i = 0; i < rounds; i++) {
    if (i % 2 === 0) text.insert(at, 'x');
    else text.delete(at, 1);
    stored = Y.encodeStateAsUpdate(ydoc);
  }
  out.yjs.edit_encode_ms = (performance.now() - start) / rounds;
  out.yjs.saved_bytes = stored.length;
}
let adoc;
if (!yjsOnly) {
out.automerge = timed(() => {
  let doc = Automerge.from({ text: '' });
  for (const patches of txns) {
    doc = Automerge.change(doc, (d) => {
      for (const [pos, del, ins] of patches) Automerge.splice(d, ['text'], pos, del, ins);
    });
  }
  adoc = doc;
  return doc.text;
});
saveAndLoad(
  out.automerge,
  () => Automerge.save(adoc),
  (bytes) => Automerge.load(bytes).text,
);
}
console.log(JSON.stringify(out));
