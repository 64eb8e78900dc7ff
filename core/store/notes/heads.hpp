#pragma once

// What sync needs of a stored note without opening its document, kept in the
// table "heads" beside the note's snapshot (key: the 16-byte note id; value
// sealed like every other):
//
//   digest: [u8; 16]     XXH3-128 of the note's value in "notes" as stored
//   gen: i64 (zigzag)    the note's "gen", 0 when absent
//   version: bytes       the op log's version vector in its wire form
//   attachments: u64 count, then per reference id, name, mime: text,
//                size: i64 (zigzag), hash: text
//
// (compact record encoding; NoteHead is in note/doc_seams.hpp). A head
// describes exactly the stored value of
// its digest: a note saved by a program that keeps no heads, or resealed, no
// longer matches its head, which is then ignored and made again.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/note/doc_seams.hpp"

namespace vael::core {

using StoredDigest = std::array<std::uint8_t, 16>;
// Of a note's value as the "notes" table holds it.
StoredDigest stored_digest(ByteView stored);

Bytes encode_head(const StoredDigest& digest, const NoteHead& head);
// None for bytes that do not decode as a head.
std::optional<std::pair<StoredDigest, NoteHead>> decode_head(ByteView bytes);

class RecordWriter;
class RecordReader;
// Attachment references as the heads and the listings records both keep them:
// a count, then id, name, mime, size and hash each. None for bytes that do not
// read so; a damaged count reserves nothing the bytes left cannot hold.
void write_attachment_refs(RecordWriter& w, const std::vector<AttachmentRef>& refs);
std::optional<std::vector<AttachmentRef>> read_attachment_refs(RecordReader& r);

}  // namespace vael::core
