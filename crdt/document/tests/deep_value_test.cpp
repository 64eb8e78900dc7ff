// Deep values of every kind of handle, attached and detached: children
// replaced by their own deep values, trees as breadth-first node maps, and
// a kind this build does not know as Null.

#include <gtest/gtest.h>

#include "crdt/document/ruvo_doc_private.hpp"
#include "crdt/document/tests/handler_fixture.hpp"

namespace vael::crdt {
namespace {

using test::DocFixture;

// The expected entry for one tree node. The index is its position among its siblings, and meta is
// empty because the test leaves every node's map unfilled.
RuvoValue node(std::string id, RuvoValue parent, std::int64_t index) {
  return RuvoValue::from_map(ValueMap{{"id", RuvoValue::from_string(std::move(id))},
                                      {"parent", std::move(parent)},
                                      {"meta", RuvoValue::from_map({})},
                                      {"index", RuvoValue::from_i64(index)}});
}

// Two roots, a and b, with c under a. Breadth-first order gives a, b, c where depth-first would
// give a, c, b, and c's index starts again at 0 under its own parent.
TEST(DeepValue, DetachedTreeIsBreadthFirstWithIndexesAndParents) {
  Handler tree = new_detached_handler(ContainerType::Kind::Tree);
  EXPECT_EQ(get_deep_value(tree), RuvoValue::from_list({}));
  // The peer comes first here but last in the text form: {7, 3} reads as "3@7".
  const TreeID a{7, 3}, b{7, 4}, c{8, 1};
  {
    // The block drops the lock before the tree is read below.
    auto g = (*tree.local())->local.lock();
    auto& t = std::get<DetachedTree>(*g);
    for (TreeID id : {a, b, c}) t.nodes.emplace(id, new_detached_handler(ContainerType::Kind::Map));
    // The empty key holds the roots, and the vector order sets the indexes: a gets 0 and b gets 1.
    t.children[std::nullopt] = {a, b};
    t.children[a] = {c};
  }
  EXPECT_EQ(get_deep_value(tree), RuvoValue::from_list({node("3@7", RuvoValue::null(), 0), node("4@7", RuvoValue::null(), 1),
                                                        node("1@8", RuvoValue::from_string("3@7"), 0)}));
}

// The same inner map sits directly under "child" and again inside "list", so its value {"x": 1}
// must show up in both places.
TEST(DeepValue, DetachedContainersNestAndHoldPlainValues) {
  Handler outer = new_detached_handler(ContainerType::Kind::Map);
  Handler inner = new_detached_handler(ContainerType::Kind::Map);
  Handler list = new_detached_handler(ContainerType::Kind::List);
  Handler counter = new_detached_handler(ContainerType::Kind::Counter);
  EXPECT_EQ(get_deep_value(list), RuvoValue::from_list({}));
  std::get<DetachedMap>(*(*inner.local())->local.lock())["x"] = RuvoValue::from_i64(1);
  // A detached list mixes plain values and handlers; only the handler is replaced by its deep
  // value.
  std::get<DetachedList>(*(*list.local())->local.lock()) = {RuvoValue::from_string("s"), inner};
  std::get<double>(*(*counter.local())->local.lock()) = 2.5;
  {
    auto g = (*outer.local())->local.lock();
    auto& m = std::get<DetachedMap>(*g);
    m["child"] = inner;
    m["list"] = list;
    m["n"] = counter;
  }
  const RuvoValue x = RuvoValue::from_map(ValueMap{{"x", RuvoValue::from_i64(1)}});
  EXPECT_EQ(get_deep_value(outer), RuvoValue::from_map(ValueMap{{"child", x},
                                                                {"list", RuvoValue::from_list({RuvoValue::from_string("s"), x})},
                                                                {"n", RuvoValue::from_double(2.5)}}));
  // A value that is not a handler passes through unchanged.
  EXPECT_EQ(value_from_handler_value(RuvoValue::from_i64(4)), RuvoValue::from_i64(4));
}

// Known kinds are read through attached handles, the nested map through its own handle. The
// unknown kind is tried both attached and detached.
TEST(DeepValue, AttachedKindsAndAnUnknownKindReadsAsNull) {
  DocFixture f;
  MapHandler meta = f.map();
  EXPECT_EQ(get_deep_value(meta.handler()), RuvoValue::from_map({}));
  TextHandler body = f.text();
  ASSERT_TRUE(body.insert(0, "hi", PosType::Unicode).has_value());
  auto cats = meta.ensure_mergeable_map("cats");
  ASSERT_TRUE(cats.has_value());
  ASSERT_TRUE(cats->insert("c1", RuvoValue::from_bool(true)).has_value());
  EXPECT_EQ(get_deep_value(body.handler()), RuvoValue::from_string("hi"));
  EXPECT_EQ(get_deep_value(cats->handler()), RuvoValue::from_map(ValueMap{{"c1", RuvoValue::from_bool(true)}}));

  // No op creates this container. Registering its id in the arena by hand is enough to get the
  // index an attached handle needs.
  const ContainerID odd = ContainerID::normal(3, 0, ContainerType::unknown(9));
  const Handler unknown = Handler::attached(odd, doc_core(f.doc).arena.register_container(odd), doc_inner(f.doc));
  EXPECT_EQ(get_deep_value(unknown), RuvoValue::null());
  // Unlike a new detached list or tree, which reads as an empty list, an unknown kind has no empty
  // form and gives Null.
  EXPECT_EQ(get_deep_value(new_detached_handler(ContainerType::unknown(9))), RuvoValue::null());
}

}  // namespace
}  // namespace vael::crdt
