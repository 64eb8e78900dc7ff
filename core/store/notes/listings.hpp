#pragma once

// What the note list shows and search reads of a stored note, kept beside
// its snapshot so that neither opens a document. Two tables, key the 16-byte
// note id, values sealed like every other:
//
//   "listings"  head: [u8; 16]   XXH3-128 of the note's value in "heads" as stored
//               title: text
//               updated_at: i64 (zigzag)
//               preview: text
//               category: bool
//               authors: u64 count, then each u64
//               categories: u64 count, then each text
//               attachments: u64 count, then per reference id, name, mime: text,
//                            size: i64 (zigzag), hash: text
//   "texts"     head: [u8; 16]   as above
//               title, preview, body: text, each lower-cased (read back
//                            unchecked: only ever searched)
//
// (compact record encoding; NoteListing and NoteSearchText are in
// note/doc_seams.hpp). Both are written in the transaction that writes the
// note's snapshot and head. A record holds for the note only while the head
// it names is the one stored: every writer that knows heads rewrites the
// head with the snapshot (a sealed head never seals twice alike, a plain one
// names the snapshot's digest), so a note saved by a program that keeps no
// listings no longer matches its records, which are then made again.

#include <optional>
#include <utility>

#include "core/note/doc_seams.hpp"
#include "core/store/notes/heads.hpp"

namespace vael::core {

Bytes encode_listing(const StoredDigest& head, const NoteListing& listing);
// None for bytes that do not decode as a listing.
std::optional<std::pair<StoredDigest, NoteListing>> decode_listing(ByteView bytes);
Bytes encode_search_text(const StoredDigest& head, const NoteSearchText& text);
std::optional<std::pair<StoredDigest, NoteSearchText>> decode_search_text(ByteView bytes);

}  // namespace vael::core
