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
// This header declares; it does not include the engine. The document is a
// handle of a record the engine keeps behind it (crdt/document/doc_core.hpp),
// and a container handle is the container's id with that record: a caller
// parses ids, values, errors, versions and these declarations, not the op
// log or the states. The engine's own code and tests include what they use
// inside.
//
// Inside, the engine is built in layers: crdt/layers lists its folders from
// the bottom up, with what each holds.

#include "crdt/common/error.hpp"
#include "crdt/common/ids.hpp"
#include "crdt/common/record_codec.hpp"
#include "crdt/common/value.hpp"
#include "crdt/delta/text_diff.hpp"
#include "crdt/document/export_mode.hpp"
#include "crdt/document/map_handler.hpp"
#include "crdt/document/ruvo_doc.hpp"
#include "crdt/document/text_handler.hpp"
#include "crdt/encoding/blob_header.hpp"
#include "crdt/version/version_vector.hpp"
