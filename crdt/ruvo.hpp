#pragma once

// Ruvo, the CRDT engine, seen from outside: the one header the core
// includes. "Ruvo" is the engine's name. Its document (`RuvoDoc`), values
// (`RuvoValue`) and locks (`RuvoMutex`) carry it, and the magic of every
// document blob ("ruvo") and stored table ("RUVO") spells it.
//
// A document is used through `RuvoDoc` and its handles: edits through the
// map and text handles, `import` and `export_blob` for sync and storage.
// The version vector names what a peer holds; `read_blob_mode` reads the
// mode of a blob without judging it, for code that sorts blobs on the wire;
// `diff_scalars` is the text diff the text handle edits by, for a caller
// that lines up texts outside a document.
//
// Inside, the engine is built in layers, listed here from the bottom up; a
// folder includes only folders listed before it:
//   common                   ids, values, errors, the record codec
//   btree, columnar,         the counted tree, column codecs, the block store,
//   kv-store, op, utils      operations and their contents, UTF-16
//   arena, delta, version    a document's containers, text and values;
//                            deltas; versions
//   change, container        changes; the trees each container kind keeps
//   oplog                    the op log: change blocks and store, causal
//                            graph, pending changes, history cache
//   diff                     the diffs the states apply and events report
//   state                    the containers' states with their codecs, the
//                            container store, the document's state
//   diff_calc, encoding      the diff calculators with the tracker they
//                            share; the document blob and its bodies
//   document                 the document, its transactions and handles,
//                            import, export and checkout

#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/record_codec.hpp"
#include "crdt/common/value.hpp"
#include "crdt/delta/text_diff.hpp"
#include "crdt/document/export_mode.hpp"
#include "crdt/document/handler.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/text_handler.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/version/version_vector.hpp"
