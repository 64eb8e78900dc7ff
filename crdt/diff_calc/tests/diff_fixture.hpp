#pragma once

// A replica's op log with per-kind container states beside it, moved from
// version to version by the diff calculator: each entry of a calculation
// goes to its container's state under the entry's route, parents first.
// It stands in for the document state's apply step in end-to-end tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "crdt/diff_calc/diff_calculator.hpp"
#include "crdt/oplog/tests/oplog_fixture.hpp"
#include "crdt/state/container_state.hpp"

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
  std::map<ContainerIdx, ContainerState> states;
  VersionVector state_vv;
  Frontiers state_frontiers;
  DiffCalculator keep{RetainMode::Keep};

  RawOp counter_add(double d) { return RawOp{0, counter, FutureContent{FutureContent::Counter{d}}}; }

  using States = std::map<ContainerIdx, ContainerState>;

  void apply(std::vector<ContainerDiffEntry>& entries) { apply_to(states, entries); }
  void apply_to(States& into, std::vector<ContainerDiffEntry>& entries) {
    std::vector<std::pair<std::uint16_t, std::size_t>> order;
    for (std::size_t i = 0; i < entries.size(); ++i)
      order.emplace_back(arena.get_depth(entries[i].idx).value_or(0), i);
    std::stable_sort(order.begin(), order.end());
    const StateDoc doc{arena, nullptr};
    for (auto [_, i] : order) {
      ContainerDiffEntry& e = entries[i];
      auto it = into.try_emplace(e.idx, ContainerState::new_empty(e.idx)).first;
      if (auto* raw = std::get_if<RawDiff>(&e.diff.v)) {
        auto r = it->second.apply_diff(*raw, doc, e.route);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
      }
    }
  }

  // Moves the states to (vv, f) with `calc`; the route of the calculation.
  DiffRoute move_to(DiffCalculator& calc, const VersionVector& vv, const Frontiers& f) {
    std::vector<ContainerDiffEntry> entries;
    DiffRoute route;
    {
      auto log = oplog->lock();
      std::tie(entries, route) = calc.calc_diff(*log, state_vv, state_frontiers, vv, f);
    }
    apply(entries);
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

  // The values at (vv, f) of states built from nothing.
  std::map<std::string, std::string> rebuilt_values(const VersionVector& vv, const Frontiers& f) {
    States fresh;
    std::vector<ContainerDiffEntry> entries;
    {
      auto log = oplog->lock();
      DiffCalculator once(RetainMode::Once);
      entries = once.calc_diff(*log, {}, {}, vv, f).first;
    }
    apply_to(fresh, entries);
    return values_of(fresh);
  }
  std::map<std::string, std::string> values() { return values_of(states); }

  // Every container's value that is not its kind's empty value, by id.
  std::map<std::string, std::string> values_of(States& of) {
    std::map<std::string, std::string> out;
    for (auto& [idx, s] : of) {
      RuvoValue v = s.get_value();
      if (v == RuvoValue::from_double(0) || v == RuvoValue::from_string("") || v == RuvoValue::from_list({}) ||
          v == RuvoValue::from_map({}))
        continue;
      std::string text = to_debug(v);
      // Texts compare with their styles: runs of equal attributes.
      if (auto* t = s.as<RichtextContainerState>()) {
        std::vector<std::pair<std::string, std::string>> runs;
        t->collect_value_with_styles().for_each([&](const TextDeltaKind::Elem& e) {
          const auto* r = std::get_if<TextDeltaKind::Elem::Replace>(&e.v);
          if (!r) return;
          std::string attrs;
          if (r->attr)
            for (const auto& [k, v] : std::map<std::string, RuvoValue>(r->attr->begin(), r->attr->end()))
              attrs += k + "=" + to_debug(v) + " ";
          if (!runs.empty() && runs.back().second == attrs)
            runs.back().first += std::string(r->value.text.as_str());
          else
            runs.emplace_back(std::string(r->value.text.as_str()), attrs);
        });
        for (const auto& [str, attrs] : runs) text += " | " + str + " " + attrs;
      }
      out[to_debug(*arena.get_container_id(idx))] = text;
    }
    return out;
  }
  std::string text_value() {
    auto it = states.find(text);
    if (it == states.end()) return "";
    const RuvoValue v = it->second.get_value();
    const auto* s = v.as_string();
    return s ? std::string(s->str()) : "";
  }
};

}  // namespace vael::crdt::test
