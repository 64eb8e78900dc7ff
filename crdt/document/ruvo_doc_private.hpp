#pragma once

// What only the engine's own files and tests reach through a document: the
// record behind the handle (doc_core.hpp), where commits that keep the
// transaction or renew it are made. Users of the engine see ruvo_doc.hpp.

#include <memory>

#include "crdt/document/doc_core.hpp"
#include "crdt/document/ruvo_doc.hpp"

namespace vael::crdt {

// The record `doc` is a handle of; never null.
const std::shared_ptr<DocInner>& doc_inner(const RuvoDoc& doc);
// The record's members; valid while the record lives.
inline DocCore& doc_core(const RuvoDoc& doc) { return *doc_inner(doc)->core; }

}  // namespace vael::crdt
