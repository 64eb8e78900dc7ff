// Diagnostic forms of container handles as deltas carry them.

#include <gtest/gtest.h>

#include "crdt/common/tests/form_checks.hpp"
#include "crdt/delta/handler_or_value.hpp"

namespace vael::crdt {
namespace {

using K = ContainerType::Kind;

// Each kind is printed once attached and once detached from the same id. ContainerID::normal takes
// the peer before the counter, but the text shows the counter first, so normal(255, 3) reads
// 3@255.
TEST(HandlerForms, AttachedAndDetachedPerKind) {
  struct Case {
    ContainerType kind;
    ContainerID id;
    const char* attached;
    const char* detached;
  };
  const Case cases[] = {
      {K::Map, ContainerID::root("meta", K::Map), "Map(MapHandler cid:root-meta:Map)", "Map(MapHandler Detached)"},
      {K::List, ContainerID::normal(255, 3, K::List), "List(ListHandler cid:3@255:List)", "List(ListHandler Detached)"},
      {K::Tree, ContainerID::root("t", K::Tree), "Tree(TreeHandler cid:root-t:Tree)", "Tree(TreeHandler Detached)"},
      {K::Counter, ContainerID::root("c", K::Counter), "Counter(CounterHandler cid:root-c:Counter)",
       "Counter(CounterHandler Detached)"},
      {K::Text, ContainerID::root("body", K::Text), "Text(TextHandler(Root(\"body\" Text)))",
       "Text(TextHandler(Unattached))"},
      {K::MovableList, ContainerID::normal(1, 2, K::MovableList),
       "MovableList(MovableListHandler cid:2@1:MovableList)",
       "MovableList(MovableListHandler cid:0@18446744073709551615:MovableList)"},
      {ContainerType::unknown(9), ContainerID::root("u", ContainerType::unknown(9)), "Unknown(UnknownHandler)",
       "Unknown(UnknownHandler)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_debug(Handler::attached(c.id, ContainerIdx(), nullptr)), c.attached);
    // The detached forms show nothing of the id passed in. The movable list prints a fixed
    // 0@18446744073709551615 where its attached form prints 2@1, and the unknown kind prints the
    // same text in both states.
    EXPECT_EQ(to_debug(Handler::detached(c.kind, c.id, nullptr)), c.detached);
  }
}

// Ids 255 and 10 would read ff and a in hex, so the decimal digits expected here prove that the
// hex flag does not reach the id. The alternate flag breaks only the outer wrapper over lines; the
// handle inside stays on one line.
TEST(HandlerForms, HandleTextIgnoresOptions) {
  const Handler list = Handler::attached(ContainerID::normal(255, 10, K::List), ContainerIdx(), nullptr);
  const Handler text = Handler::attached(ContainerID::normal(255, 10, K::Text), ContainerIdx(), nullptr);
  const FmtOptions alt_hex{true, HexMode::Lower};
  EXPECT_EQ(to_debug(list, alt_hex), "List(\n    ListHandler cid:10@255:List,\n)");
  EXPECT_EQ(to_debug(text, alt_hex), "Text(\n    TextHandler(Normal(Text 10@255)),\n)");
  EXPECT_EQ(to_debug(HandlerOrValue(list)), "Handler(List(ListHandler cid:10@255:List))");
  EXPECT_EQ(to_debug(HandlerOrValue(RuvoValue::from_i64(3))), "Value(I64(3))");
  testing::expect_stops_at_every_failing_write(HandlerOrValue(text), alt_hex);
}

}  // namespace
}  // namespace vael::crdt
