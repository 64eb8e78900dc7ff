// Diagnostic forms of the rich-text types.

#include <gtest/gtest.h>

#include <memory>

#include "crdt/common/tests/form_checks.hpp"
#include "crdt/container/richtext/style_range_tree.hpp"
#include "crdt/container/richtext/text_chunk.hpp"
#include "crdt/diff_calc/tracker/fugue_span.hpp"
#include "crdt/diff_calc/tracker/id_index.hpp"
#include "crdt/utils/string_slice.hpp"

namespace vael::crdt {
namespace {

// Sets both switches at once: multi-line layout and lowercase hex integers. A form that drops the
// options on the way to a nested value shows up as decimal digits or a one-line value.
const FmtOptions kAltHex{true, HexMode::Lower};

// Lamport 10 and peer 255 read differently in hex (a and ff), so the hex expectations can tell
// whether the option reached them; cnt 3 reads the same in both.
StyleOp bold() { return StyleOp{10, 255, 3, InternalString("bold"), RuvoValue::from_bool(true), TextStyleInfo{3}}; }

TEST(RichtextForms, ChunksAndSlicesPrintTheirText) {
  // The leading "ab" puts the slice under test at bytes 2..5 instead of 0, so a form that ignored
  // the slice's start would print the wrong text. The quote inside it checks escaping.
  AppendOnlyBytes buf;
  buf.push_str("ab");
  const BytesSlice hi = buf.push_str("h\"i");
  EXPECT_EQ(to_debug(TextChunk::from_slice(hi, IdFull{7, 3, 2})),
            "TextChunk { text: \"h\\\"i\", unicode_len: 3, utf16_len: 3, id: IdFull { peer: 7, lamport: 3, counter: 2 } }");
  // A slice viewing the shared buffer and one owning its text print alike.
  EXPECT_EQ(to_debug(StringSlice::shared(buf.slice(2, 5))), "StringSlice { bytes: \"h\\\"i\" }");
  EXPECT_EQ(to_debug(StringSlice::owned("hi")), "StringSlice { bytes: \"hi\" }");
}

TEST(RichtextForms, StyleInfoBits) {
  struct Case {
    std::uint8_t byte;
    const char* form;
  };
  // Bit 0x02 drives expand_before and bit 0x04 expand_after: 3 sets only the first, 6 sets both.
  // The 0x80 in 0x84 appears in the binary digits but changes neither flag, and leading zeros are
  // kept to eight digits.
  const Case cases[] = {
      {3, "TextStyleInfo { data: \"0b00000011\", expand_before: true, expand_after: false }"},
      {0, "TextStyleInfo { data: \"0b00000000\", expand_before: false, expand_after: false }"},
      {6, "TextStyleInfo { data: \"0b00000110\", expand_before: true, expand_after: true }"},
      {0x84, "TextStyleInfo { data: \"0b10000100\", expand_before: false, expand_after: true }"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_debug(TextStyleInfo{c.byte}), c.form);
}

TEST(RichtextForms, ChunkValueFromStoredStart) {
  struct Case {
    std::uint32_t start, end;
    const char* form;
  };
  // The top four start values act as tags, and the end then holds the payload: a length for
  // Unknown, an id for the style anchors. 4294967291 lies just below them, so it is a plain text
  // position again and must print unsigned.
  const Case cases[] = {
      {4294967295u, 5, "RichtextChunk { value: Unknown(5) }"},
      {4294967292u, 0, "RichtextChunk { value: MoveAnchor }"},
      {4294967294u, 4, "RichtextChunk { value: StyleAnchor { id: 4, anchor_type: Start } }"},
      {4294967293u, 4, "RichtextChunk { value: StyleAnchor { id: 4, anchor_type: End } }"},
      {3, 8, "RichtextChunk { value: Text(3..8) }"},
      {4294967291u, 4294967291u, "RichtextChunk { value: Text(4294967291..4294967291) }"},
  };
  // The casts wrap the table's unsigned values into the signed stored form, so 4294967295 becomes
  // -1.
  for (const Case& c : cases) EXPECT_EQ(to_debug(RichtextChunk{std::int32_t(c.start), std::int32_t(c.end)}), c.form);
  // Not an own form of fixed pieces: the range follows the options.
  EXPECT_EQ(to_debug(RichtextChunk::text(10, 16), kAltHex),
            "RichtextChunk {\n    value: Text(\n        a..10,\n    ),\n}");
}

TEST(RichtextForms, StyleOpInAListFollowsBothOptions) {
  // Hex applies to integers at every depth, while the quoted bit string in data stays binary. Each
  // nesting level adds four spaces and each last field keeps its trailing comma.
  EXPECT_EQ(to_debug(std::vector<StyleOp>{bold()}, kAltHex),
            "[\n"
            "    StyleOp {\n"
            "        lamport: a,\n"
            "        peer: ff,\n"
            "        cnt: 3,\n"
            "        key: InternalString(\"bold\"),\n"
            "        value: Bool(\n"
            "            true,\n"
            "        ),\n"
            "        info: TextStyleInfo {\n"
            "            data: \"0b00000011\",\n"
            "            expand_before: true,\n"
            "            expand_after: false,\n"
            "        },\n"
            "    },\n"
            "]");
}

TEST(RichtextForms, StylesAnchorsAndRangeElements) {
  // Splicing in the op's own form keeps this test about the wrappers around it.
  const std::string op = to_debug(bold());
  Styles styles;
  // A single style keeps the expected string independent of the order in which the map is walked.
  styles.add(std::make_shared<const StyleOp>(bold()));
  EXPECT_EQ(to_debug(StyleRangeElem{styles, 4}),
            "Elem { styles: Styles { styles: {Key(InternalString(\"bold\")): StyleValue { set: {" + op +
                "} }} }, len: 4 }");
  EXPECT_EQ(to_debug(StyleRangeElem{}), "Elem { styles: Styles { styles: {} }, len: 0 }");
  // The op is held through a shared pointer, yet the form shows the op itself and no address.
  RichtextRopeItem anchor{StyleAnchor{std::make_shared<const StyleOp>(bold()), AnchorType::End}};
  EXPECT_EQ(to_debug(anchor), "Style { style: " + op + ", anchor_type: End }");
}

TEST(RichtextForms, TrackerRecords) {
  FugueSpan span;
  span.id = IdFull{1, 2, 3};
  // The initializer gives the delete count first, whereas the form prints future first.
  span.status = SpanStatus{2, true};
  span.origin_left = CompactId{1, 2};
  span.content = RichtextChunk::text(0, 2);
  EXPECT_EQ(to_debug(span),
            "FugueSpan { id: IdFull { peer: 1, lamport: 2, counter: 3 }, real_id: None, "
            "status: Status { future: true, delete_times: 2 }, diff_status: None, "
            "origin_left: Some(CompactId { peer: 1, counter: 2 }), origin_right: None, "
            "content: RichtextChunk { value: Text(0..2) } }");
  // The length sits beside the variant in the record but prints inside the Insert form.
  IdToCursorFragment insert{IdToCursorFragment::Insert{Index{4, 2}}, 7};
  EXPECT_EQ(to_debug(insert), "Insert { leaf: LeafIndex(Index { slot: 4, generation: Generation(2) }), len: 7 }");
}

TEST(RichtextForms, SinkFailureStopsTheForm) {
  Styles styles;
  styles.add(std::make_shared<const StyleOp>(bold()));
  // This value nests an element, a map, a set and an op, so a failing write can fall at any of
  // those levels; the second call repeats it for the multi-line layout.
  testing::expect_stops_at_every_failing_write(StyleRangeElem{styles, 4});
  testing::expect_stops_at_every_failing_write(StyleRangeElem{styles, 4}, kAltHex);
}

}  // namespace
}  // namespace vael::crdt
