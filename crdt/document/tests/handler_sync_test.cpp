// Handles over documents that meet through blobs: a stored text read
// before its state is loaded, and mergeable children created apart that
// merge into one container.

#include <gtest/gtest.h>

#include "crdt/document/export.hpp"
#include "crdt/document/import.hpp"
#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/handler_fixture.hpp"

namespace vael::crdt {
namespace {

using test::DocFixture;

TEST(HandlerSync, AStoredTextIsMeasuredAndEditedFromItsSnapshot) {
  // One, two and four bytes: 7 in UTF-8, but 3 code points and 4 UTF-16 units, as the last
  // character takes two units. The offsets thus differ between the measures.
  const std::string mixed = "a\xC3\xA9\xF0\x9F\x98\x80";
  DocFixture a;
  ASSERT_TRUE(a.text().insert(0, mixed, PosType::Unicode).has_value());
  a.doc.commit();
  auto snapshot = export_blob(doc_core(a.doc), ExportMode::snapshot());
  ASSERT_TRUE(snapshot.has_value());

  DocFixture b;
  ASSERT_TRUE(import_blob(doc_core(b.doc), *snapshot).has_value());
  TextHandler t = b.text();
  EXPECT_EQ(t.len_utf8(), 7u);
  // Byte 3 lies just after the second character, so it is code point 2, and also unit 2 in UTF-16.
  // Unit 3 falls between the two halves of the last character and is refused.
  EXPECT_EQ(t.convert_pos(3, PosType::Bytes, PosType::Unicode), 2u);
  EXPECT_EQ(t.convert_pos(2, PosType::Unicode, PosType::Utf16), 2u);
  EXPECT_EQ(t.check_char_boundary(3, PosType::Utf16), std::unexpected(CrdtError::utf16_in_unicode_code_point(3)));
  EXPECT_FALSE(doc_core(b.doc).has_decoded_state(t.handler().idx()));  // the reads went by the stored value
  // The edit has to come after the check above, which holds for reads only. Byte offset 3 puts the
  // mark between the second and the third character.
  ASSERT_TRUE(t.insert(3, "!", PosType::Bytes).has_value());
  EXPECT_EQ(t.to_string(), "a\xC3\xA9!\xF0\x9F\x98\x80");
}

TEST(HandlerSync, MergeableChildrenCreatedApartBecomeOne) {
  DocFixture a, b;
  ASSERT_TRUE(a.doc.set_peer_id(1).has_value());
  ASSERT_TRUE(b.doc.set_peer_id(2).has_value());
  MapHandler ca = *a.map().ensure_mergeable_map("cats");
  MapHandler cb = *b.map().ensure_mergeable_map("cats");
  // The ids agree before the documents have exchanged anything, although the peers differ, so the
  // id cannot depend on who created the child.
  EXPECT_EQ(ca.id(), cb.id());
  ASSERT_TRUE(ca.insert("x", RuvoValue::from_i64(1)).has_value());
  ASSERT_TRUE(cb.insert("y", RuvoValue::from_i64(2)).has_value());
  a.doc.commit();
  b.doc.commit();
  // Both blobs are made before either import, so each one carries the edits of its own side alone.
  auto from_a = export_blob(doc_core(a.doc), ExportMode::updates(VersionVector{}));
  auto from_b = export_blob(doc_core(b.doc), ExportMode::updates(VersionVector{}));
  ASSERT_TRUE(from_a && from_b);
  ASSERT_TRUE(import_blob(doc_core(a.doc), *from_b).has_value());
  ASSERT_TRUE(import_blob(doc_core(b.doc), *from_a).has_value());
  const RuvoValue both = RuvoValue::from_map(ValueMap{{"x", RuvoValue::from_i64(1)}, {"y", RuvoValue::from_i64(2)}});
  EXPECT_EQ(get_deep_value(ca.handler()), both);
  EXPECT_EQ(get_deep_value(cb.handler()), both);
  EXPECT_EQ(get_deep_value(a.map().handler()), get_deep_value(b.map().handler()));
}

}  // namespace
}  // namespace vael::crdt
