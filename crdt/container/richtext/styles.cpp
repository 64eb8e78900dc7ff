/*
 * Holds, per key, the ops that cover a run, and combines, compares and prints such sets. Much
 * rests on the order set by before(): the highest-ranked op is last, so the winner is read without
 * a search, and equal sets list their ops in the same sequence, so they can be compared by index.
 * Removing a key's last op drops the key too, which lets has_no_key() tell that a run is unstyled.
 */
#include "crdt/container/richtext/styles.hpp"

#include "crdt/common/debug_fmt.hpp"

#include <algorithm>
#include <map>

namespace vael::crdt {
namespace {

// The peer just breaks ties: (lamport 5, peer 9) comes before (6, 1), and (5, 2) before (5, 9).
bool before(const StyleOp& a, const StyleOp& b) {
  return a.lamport != b.lamport ? a.lamport < b.lamport : a.peer < b.peer;
}
bool equal_rank(const StyleOp& a, const StyleOp& b) { return a.lamport == b.lamport && a.peer == b.peer; }

}  // namespace

bool StyleValue::insert(StyleOpRef op) {
  // The search stops at the first op not ranked before the new one, so an equal op can be nowhere
  // else and one comparison detects it.
  auto it = std::lower_bound(set_.begin(), set_.end(), op, [](const StyleOpRef& x, const StyleOpRef& y) { return before(*x, *y); });
  if (it != set_.end() && equal_rank(**it, *op)) return false;
  set_.insert(it, std::move(op));
  return true;
}

bool StyleValue::remove(const StyleOp& op) {
  auto it = std::find_if(set_.begin(), set_.end(), [&](const StyleOpRef& x) { return equal_rank(*x, op); });
  if (it == set_.end()) return false;
  set_.erase(it);
  return true;
}

bool StyleValue::contains(const StyleOp& op) const {
  return std::any_of(set_.begin(), set_.end(), [&](const StyleOpRef& x) { return equal_rank(*x, op); });
}

bool Styles::eq(const Styles& a, const Styles& b) {
  // Equal key counts let the loop walk a alone: if b has all of a's keys, it has no further one.
  if (a.styles.size() != b.styles.size()) return false;
  for (const auto& [key, set] : a.styles) {
    auto it = b.styles.find(key);
    if (it == b.styles.end() || it->second.size() != set.size()) return false;
    const auto& x = set.ops();
    const auto& y = it->second.ops();
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != y[i] && !same_style(*x[i], *y[i])) return false;
  }
  return true;
}

void Styles::add(const StyleOpRef& op) { styles[op->key].insert(op); }

bool Styles::remove(const StyleOp& op) {
  auto it = styles.find(op.key);
  if (it == styles.end() || !it->second.remove(op)) return false;
  if (it->second.empty()) styles.erase(it);
  return true;
}

bool Styles::contains(const StyleOp& op) const {
  auto it = styles.find(op.key);
  return it != styles.end() && it->second.contains(op);
}

StyleAttrMap Styles::to_value_map() const {
  StyleAttrMap out;
  out.reserve(styles.size());
  for (const auto& [key, set] : styles) {
    if (set.empty()) continue;
    const StyleOp& w = *set.last();
    out.emplace(key, StyleAttr{w.value, w.peer, w.lamport});
  }
  return out;
}

// Ops are matched by rank and shared with left, not copied: bold {A, B} and bold {B, C} give bold
// {B}.
Styles Styles::intersect(const Styles& left, const Styles& right) {
  Styles out;
  for (const auto& [key, set] : left.styles) {
    auto it = right.styles.find(key);
    if (it == right.styles.end()) continue;
    StyleValue both;
    for (const auto& op : set.ops())
      if (it->second.contains(*op)) both.insert(op);
    if (!both.empty()) out.styles.emplace(key, std::move(both));
  }
  return out;
}

const Styles& empty_styles() {
  static const Styles* const empty = new Styles();  // never freed: read until exit
  return *empty;
}

bool debug_fmt(Formatter& f, const StyleValue& v) {
  auto set = [&](Formatter& g) {
    auto s = debug_set(g);
    for (const auto& op : v.ops()) s.entry(*op);
    return s.finish();
  };
  return DebugStruct(f, "StyleValue").field("set", set).finish();
}

bool debug_fmt(Formatter& f, const Styles& v) {
  // Keys in text order so the form is stable.
  std::map<std::string_view, std::pair<const InternalString*, const StyleValue*>> sorted;
  // The views and pointers refer into v, so v must stay unchanged until the finish() at the end
  // has written them.
  for (const auto& [k, s] : v.styles) sorted.emplace(k.as_str(), std::pair{&k, &s});
  auto styles = [&](Formatter& g) {
    auto m = debug_map(g);
    for (const auto& [name, entry] : sorted) {
      const InternalString& key = *entry.first;
      m.pair([&](Formatter& h) { return DebugTuple(h, "Key").field(key).finish(); }, *entry.second);
    }
    return m.finish();
  };
  return DebugStruct(f, "Styles").field("styles", styles).finish();
}

}  // namespace vael::crdt
