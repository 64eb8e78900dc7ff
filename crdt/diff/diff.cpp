/*
 * Folds a later resolved change into an earlier one, tells whether a change counts as empty, and
 * writes its diagnostic text. Each of the three dispatches on kind(), the index of the active
 * variant alternative, so the accessor dereferenced in a case matches what is held. compose
 * consumes both operands: the result is built in place in this diff and then moved out.
 */
#include "crdt/diff/diff.hpp"

#include <cmath>
#include <limits>

#include "crdt/delta/delta_compose.hpp"
#include "crdt/delta/delta_forms.hpp"

namespace vael::crdt {

std::expected<Diff, Diff> Diff::compose(Diff later) && {
  // This check must come first: past it both sides hold the same kind, so the accessors of `later`
  // cannot give null.
  if (kind() != later.kind() || kind() == Kind::Unknown) return std::unexpected(std::move(*this));
  switch (kind()) {
    case Kind::List:
      vael::crdt::compose(*as_list(), *later.as_list());
      break;
    case Kind::Text:
      vael::crdt::compose(*as_text(), *later.as_text());
      break;
    case Kind::Map: {
      auto& mine = as_map()->updated;
      for (auto& [key, v] : later.as_map()->updated) {
        auto it = mine.find(key);
        if (it == mine.end())
          mine.emplace(key, std::move(v));
        else if (lww_less(it->second.idlp, v.idlp))  // equal ids keep the earlier diff's value
          it->second = std::move(v);
      }
      break;
    }
    case Kind::Tree: {
      auto& items = as_tree()->diff;
      auto& more = later.as_tree()->diff;
      // Appended unmerged and in order: a create followed by a delete of one node stays two
      // actions.
      items.insert(items.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      break;
    }
    case Kind::Counter:
      // Goes through v_ because as_counter gives only a const pointer.
      std::get<double>(v_) += *later.as_counter();
      break;
    case Kind::Unknown:
      break;
  }
  return std::move(*this);
}

bool Diff::is_empty() const {
  switch (kind()) {
    case Kind::List: return as_list()->is_empty();
    case Kind::Text: return as_text()->is_empty();
    case Kind::Map: return as_map()->updated.empty();
    case Kind::Tree: return as_tree()->diff.empty();
    // Rounding residue counts as nothing: 0.1 + 0.2 - 0.3 leaves about 5.6e-17, below the epsilon
    // of about 2.2e-16.
    case Kind::Counter: return std::fabs(*as_counter()) < std::numeric_limits<double>::epsilon();
    case Kind::Unknown: return true;
  }
  return true;
}

bool debug_fmt(Formatter& f, const ResolvedMapValue& v) {
  return DebugStruct(f, "ResolvedMapValue").field("value", v.value).field("idlp", v.idlp).finish();
}

bool debug_fmt(Formatter& f, const ResolvedMapDelta& d) {
  auto inner = [&](Formatter& g) {
    auto m = debug_map(g);
    for (const auto& [k, v] : d.updated) m.pair(k, v);
    return m.finish();
  };
  return DebugStruct(f, "ResolvedMapDelta").field("updated", inner).finish();
}

bool debug_fmt(Formatter& f, const Diff& d) {
  auto items = [](const auto& rope) {
    return [&rope](Formatter& g) { return debug_fmt_rope(g, rope); };
  };
  switch (d.kind()) {
    case Diff::Kind::List: return DebugTuple(f, "List").field(items(*d.as_list())).finish();
    case Diff::Kind::Text: return DebugTuple(f, "Text").field(items(*d.as_text())).finish();
    case Diff::Kind::Map: return DebugTuple(f, "Map").field(*d.as_map()).finish();
    case Diff::Kind::Tree: return DebugTuple(f, "Tree").field(*d.as_tree()).finish();
    case Diff::Kind::Counter: return DebugTuple(f, "Counter").field(*d.as_counter()).finish();
    case Diff::Kind::Unknown: return f.write("Unknown");
  }
  // A valueless variant has index npos, which Kind narrows to 255, so no case matches.
  return false;
}

}  // namespace vael::crdt
