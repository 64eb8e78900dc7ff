// Diagnostic forms of sequence ops and container handles' indexes.

#include <gtest/gtest.h>

#include "crdt/common/tests/form_checks.hpp"
#include "crdt/op/container_idx.hpp"
#include "crdt/op/list_op.hpp"

namespace vael::crdt {
namespace {

TEST(OpForms, ListOpVariants) {
  AppendOnlyBytes buf;
  buf.push_str("x");
  // The earlier push occupies byte 0, so this slice prints as 1 to 3, proving that the form shows
  // buffer offsets. The remaining initialisers are unicode_start, unicode_len and pos, in that
  // order.
  ListOp::InsertText text{buf.push_str("hi"), 4, 2, 7};
  struct Case {
    ListOp op;
    const char* form;
  };
  const Case cases[] = {
      {ListOp::Insert{SliceRange{3, 8}, 1}, "Insert { slice: SliceRange(3..8), pos: 1 }"},
      {text,
       "InsertText { slice: BytesSlice { data: [104, 105], start: 1, end: 3 }, unicode_start: 4, unicode_len: 2, "
       "pos: 7 }"},
      {ListOp::Delete{ID{1, 5}, DeleteSpan{2, -3}},
       "Delete(DeleteSpanWithId { id_start: 5@1, span: DeleteSpan { pos: 2, signed_len: -3 } })"},
      {ListOp::Move{0, IdLp{1, 4}, 2}, "Move { from: 0, elem_id: L4@1, to: 2 }"},
      {ListOp::Set{IdLp{1, 4}, RuvoValue::from_i64(9)}, "Set { elem_id: L4@1, value: I64(9) }"},
      {ListOp::StyleStart{0, 3, InternalString("bold"), RuvoValue::from_bool(true), 6},
       "StyleStart { start: 0, end: 3, key: InternalString(\"bold\"), value: Bool(true), info: TextStyleInfo { "
       "data: \"0b00000110\", expand_before: true, expand_after: true } }"},
      {ListOp::StyleEnd{}, "StyleEnd"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_debug(c.op), c.form);
  // The range is a member like any other under the options.
  EXPECT_EQ(to_debug(SliceRange{10, 255}, FmtOptions{true, HexMode::Lower}), "SliceRange(\n    a..ff,\n)");
}

// The kind sits in the top five bits and the index in the low 27, whose maximum is 134217727.
// Unknown kinds print only the low four bits of their code, so 9 and 25 (16 + 9) share one form.
// Code 21 therefore prints as Unknown(5), whereas code 5 is Counter.
TEST(OpForms, ContainerIdxFromTheRawBits) {
  struct Case {
    std::uint32_t kind_bits, index;
    const char* form;
  };
  const Case cases[] = {
      {0, 3, "ContainerIdx(Map 3)"},
      {1, 5, "ContainerIdx(List 5)"},
      {2, 5, "ContainerIdx(Text 5)"},
      {5, 0, "ContainerIdx(Counter 0)"},
      {9, 5, "ContainerIdx(Unknown(9) 5)"},
      {25, 5, "ContainerIdx(Unknown(9) 5)"},
      // Codes whose low bits fall under 6 still print as unknown kinds.
      {16, 1, "ContainerIdx(Unknown(0) 1)"},
      {21, 1, "ContainerIdx(Unknown(5) 1)"},
      {31, ContainerIdx::kMaxIndex, "ContainerIdx(Unknown(15) 134217727)"},
  };
  for (const Case& c : cases) {
    const ContainerIdx idx = ContainerIdx::from_raw(c.kind_bits << 27 | c.index);
    EXPECT_EQ(to_debug(idx), c.form);
    // Built whole: no option reaches the index.
    EXPECT_EQ(to_debug(idx, FmtOptions{true, HexMode::Lower}), c.form);
  }
}

// The style value is a list holding a null, so the multi-line form has nested levels and a write
// can fail inside them as well as at the outer fields.
TEST(OpForms, SinkFailureStopsTheForm) {
  testing::expect_stops_at_every_failing_write(
      ListOp(ListOp::StyleStart{0, 3, InternalString("b"), RuvoValue::from_list({RuvoValue::null()}), 2}),
      FmtOptions{true});
}

}  // namespace
}  // namespace vael::crdt
