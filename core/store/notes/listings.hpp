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
//               title, preview, body: text, each in search form (read back
//                            unchecked: only ever searched)
//               form: u64    kSearchForm; a record of another form is stale
//
//   "categories" the category index: under each category document's id a
//               one-byte mark; under the one-byte key "#" the number of
//               notes the index was kept for: u64 BE
//
// (compact record encoding; NoteListing and NoteSearchText are in
// note/doc_seams.hpp). All are written in the transaction that writes the
// note's snapshot and head. The index is trusted only while its number is
// the notes table's: a program that keeps no index and adds or removes a
// note leaves it counting wrong, and a writer that finds it so drops it;
// the next listing of categories walks the notes and makes it again. A record holds for the note only while the head
// it names is the one stored: every writer that knows heads rewrites the
// head with the snapshot (a sealed head never seals twice alike, a plain one
// names the snapshot's digest), so a note saved by a program that keeps no
// listings no longer matches its records, which are then made again.

#include <cstdint>
#include <optional>
#include <utility>

#include "core/note/doc_seams.hpp"
#include "core/store/notes/heads.hpp"

namespace vael::core {

Bytes encode_listing(const StoredDigest& head, const NoteListing& listing);
// None for bytes that do not decode as a listing.
std::optional<std::pair<StoredDigest, NoteListing>> decode_listing(ByteView bytes);
// The search form the texts are written in (note_text.hpp): 1, lower-cased
// in normal form C. Records from before it was written hold none.
inline constexpr std::uint64_t kSearchForm = 1;
Bytes encode_search_text(const StoredDigest& head, const NoteSearchText& text);
std::optional<std::pair<StoredDigest, NoteSearchText>> decode_search_text(ByteView bytes);

}  // namespace vael::core
