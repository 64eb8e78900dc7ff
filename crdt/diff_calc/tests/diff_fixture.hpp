#pragma once

// A replica's op log with a document state beside it, moved from version
// to version by the diff calculator and the state's apply_diff, as imports
// and checkouts do.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "crdt/diff_calc/diff_calculator.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"
#include "crdt/state/container_state.hpp"
#include "crdt/state/doc_state/doc_state.hpp"

namespace vael::crdt::test {

using CalcResult = std::pair<std::vector<ContainerDiffEntry>, DiffRoute>;

// One calculation on a replica's op log.
inline CalcResult calc(Replica& r, DiffCalculator& c, const VersionVector& from_vv, const Frontiers& from,
                       const VersionVector& to_vv, const Frontiers& to) {
  auto log = r.oplog->lock();
  return c.calc_diff(*log, from_vv, from, to_vv, to);
}

inline const ContainerDiffEntry* entry_of(const CalcResult& r, ContainerIdx idx) {
  for (const auto& e : r.first)
    if (e.idx == idx) return &e;
  return nullptr;
}

inline const RawDiff* raw_of(const CalcResult& r, ContainerIdx idx) {
  const ContainerDiffEntry* e = entry_of(r, idx);
  return e ? std::get_if<RawDiff>(&e->diff.v) : nullptr;
}

inline const ContainerID kCounterC = ContainerID::root("counter", ContainerType(ContainerType::Kind::Counter));

struct StatefulReplica : Replica {
  explicit StatefulReplica(PeerID p) : Replica(p) { counter = arena.register_container(kCounterC); }

  ContainerIdx counter;
  DocState state{arena};
  VersionVector state_vv;
  Frontiers state_frontiers;
  DiffCalculator keep{RetainMode::Keep};

  RawOp counter_add(double d) { return RawOp{0, counter, FutureContent{FutureContent::Counter{d}}}; }

  // A container's state in the document state (created empty when absent).
  template <class S>
  S* state_of(ContainerIdx idx) {
    return state.store().get_or_create_state_mut(idx).as<S>();
  }

  void apply_to(DocState& into, std::vector<ContainerDiffEntry>& entries, DiffRoute route, const Frontiers& f,
                BatchCause cause) {
    auto r = into.apply_diff(StateDiff{InternalString(), f, std::move(entries), cause}, route);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }

  // Moves the states to (vv, f) with `calc`; the route of the calculation.
  DiffRoute move_to(DiffCalculator& calc, const VersionVector& vv, const Frontiers& f) {
    std::vector<ContainerDiffEntry> entries;
    DiffRoute route;
    {
      auto log = oplog->lock();
      std::tie(entries, route) = calc.calc_diff(*log, state_vv, state_frontiers, vv, f);
    }
    apply_to(state, entries, route, f, &calc == &keep ? BatchCause::Checkout : BatchCause::Import);
    state_vv = vv;
    state_frontiers = f;
    return route;
  }
  // To the op log's version, as an import does.
  DiffRoute sync() {
    DiffCalculator once(RetainMode::Once);
    return move_to(once, vv(), frontiers());
  }
  DiffRoute checkout(const VersionVector& vv, const Frontiers& f) { return move_to(keep, vv, f); }

  // Both replicas import what the other has, then bring their states along.
  static void cross_exchange(StatefulReplica& a, StatefulReplica& b) {
    const auto from_a = a.updates_from(b.vv());
    const auto from_b = b.updates_from(a.vv());
    a.import(from_b);
    b.import(from_a);
    a.sync();
    b.sync();
  }

  // The values at (vv, f) of a state built from nothing.
  std::map<std::string, std::string> rebuilt_values(const VersionVector& vv, const Frontiers& f) {
    DocState fresh(arena);
    std::vector<ContainerDiffEntry> entries;
    DiffRoute route;
    {
      auto log = oplog->lock();
      DiffCalculator once(RetainMode::Once);
      std::tie(entries, route) = once.calc_diff(*log, {}, {}, vv, f);
    }
    apply_to(fresh, entries, route, f, BatchCause::Import);
    return values_of(fresh);
  }
  std::map<std::string, std::string> values() { return values_of(state); }

  // The deep value of every root, and each text's runs of equal styles.
  std::map<std::string, std::string> values_of(DocState& of) {
    std::map<std::string, std::string> out;
    for (ContainerIdx idx : {text, list, map, tree, mov, counter}) {
      std::string v = to_debug(of.get_deep_value_of(idx));
      if (idx == text) {
        std::vector<std::pair<std::string, std::string>> runs;
        of.store().get_or_create_state_mut(idx).as<RichtextContainerState>()->collect_value_with_styles().for_each(
            [&](const TextDeltaKind::Elem& e) {
              const auto* r = std::get_if<TextDeltaKind::Elem::Replace>(&e.v);
              if (!r) return;
              std::string attrs;
              if (r->attr)
                for (const auto& [k, a] : std::map<std::string, RuvoValue>(r->attr->begin(), r->attr->end()))
                  attrs += k + "=" + to_debug(a) + " ";
              if (!runs.empty() && runs.back().second == attrs)
                runs.back().first += std::string(r->value.text.as_str());
              else
                runs.emplace_back(std::string(r->value.text.as_str()), attrs);
            });
        for (const auto& [str, attrs] : runs) v += " | " + str + " " + attrs;
      }
      out[to_debug(*arena.get_container_id(idx))] = v;
    }
    return out;
  }
  std::string text_value() {
    const RuvoValue v = state.get_deep_value_of(text);
    const auto* s = v.as_string();
    return s ? std::string(s->str()) : "";
  }
};

}  // namespace vael::crdt::test
