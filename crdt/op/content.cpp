/*
 * Measures, cuts, compares and prints the content of one operation, whatever kind of container it
 * is for. List ops carry the real logic and are handed on to ListOp, while map, tree and future
 * contents count as one atom that neither splits nor merges. Each function tests the alternatives
 * in turn through the as_ accessors.
 */
#include "crdt/op/content.hpp"

#include "crdt/common/debug_fmt.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

std::uint64_t OpContent::atom_len() const {
  if (const ListOp* l = as_list()) return l->atom_len();
  return 1;
}

OpContent OpContent::slice(std::uint64_t from, std::uint64_t to) const {
  if (const ListOp* l = as_list()) return l->slice(from, to);
  // Indivisible content accepts only the whole range 0 to 1, which gives back a copy.
  if (from != 0 || to != 1) vael::fatal("OpContent::slice: this op cannot be split");
  return *this;
}

bool OpContent::is_mergeable_with(const OpContent& next) const {
  const ListOp* a = as_list();
  const ListOp* b = next.as_list();
  return a && b && a->is_mergeable(*b);
}

bool operator==(const OpContent& a, const OpContent& b) {
  if (a.v_.index() != b.v_.index()) return false;
  // The variant holds tree ops by shared pointer, so its own comparison would look at addresses
  // and call two separately built equal ops different.
  if (const TreeOp* t = a.as_tree()) return *t == *b.as_tree();
  return a.v_ == b.v_;
}

bool debug_fmt(Formatter& f, const OpContent& v) {
  if (const ListOp* l = v.as_list()) return DebugTuple(f, "List").field(*l).finish();
  if (const MapSet* m = v.as_map())
    return DebugTuple(f, "Map")
        .field([&](Formatter& g) {
          return DebugStruct(g, "MapSet").field("key", m->key).field("value", m->value).finish();
        })
        .finish();
  if (const TreeOp* t = v.as_tree()) {
    static constexpr std::string_view kNames[] = {"Create", "Move", "Delete"};
    return DebugTuple(f, "Tree")
        .field([&](Formatter& g) {
          // The kind is used as an index, so kNames must keep the order of TreeOp::Kind.
          DebugStruct s(g, kNames[std::size_t(t->kind)]);
          s.field("target", t->target);
          if (t->kind != TreeOp::Kind::Delete) s.field("parent", t->parent).field("position", t->position);
          return s.finish();
        })
        .finish();
  }
  // The other three alternatives have returned by now, so the pointer is not null.
  const FutureContent& fc = *v.as_future();
  if (const auto* c = std::get_if<FutureContent::Counter>(&fc.v)) return DebugTuple(f, "Counter").field(c->delta).finish();
  const auto& u = std::get<FutureContent::Unknown>(fc.v);
  return DebugStruct(f, "Unknown").field("prop", u.prop).field("kind", u.value->kind_code()).finish();
}

}  // namespace vael::crdt
