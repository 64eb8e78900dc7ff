#include "crdt/oplog/pending_changes.hpp"

#include <algorithm>
#include <set>

#include "crdt/oplog/oplog.hpp"
#include "platform/base/error.hpp"
#include "platform/log/log.hpp"

namespace vael::crdt {

namespace {

Counter change_end(const Change& c) { return saturating_counter_add(c.id.counter, c.atom_len()); }

// The last op's id; counter - 1 for a change without ops.
ID last_id(const Change& c) { return {c.id.peer, saturating_counter_add(c.id.counter, std::int64_t(c.atom_len()) - 1)}; }

// Whether the peer's ops stay one chain: a change after the peer's first
// op must have the op before it in its causal past. A correct engine always
// writes it so (as the self dep, or through a dep that saw it).
bool continues_its_peer(const CausalGraph& graph, const Change& c) {
  if (c.id.counter == 0) return true;
  const ID prev{c.id.peer, c.id.counter - 1};
  for (const ID& d : c.deps.ids())
    if (d == prev) return true;
  auto vv = graph.frontiers_to_vv(c.deps);
  return vv && vv->get(c.id.peer) == c.id.counter;
}

struct ChangeEnd {
  PeerID peer;
  Counter end;
  friend auto operator<=>(const ChangeEnd&, const ChangeEnd&) = default;
};

}  // namespace

void merge_range(PeerRangeMap& map, PeerID peer, Counter start, Counter end) {
  auto [it, added] = map.try_emplace(peer, start, end);
  if (!added) {
    it->second.first = std::min(it->second.first, start);
    it->second.second = std::max(it->second.second, end);
  }
}

ChangeState PendingChanges::change_state(const VersionVector& vv, const Change& change) {
  const Counter known = vv.get(change.id.peer);
  if (known >= change_end(change)) return {ChangeState::Kind::AlreadyApplied, {}};
  if (known < change.id.counter) return {ChangeState::Kind::DependsOn, {change.id.peer, change.id.counter - 1}};
  for (const ID& d : change.deps.ids())
    if (vv.get(d.peer) <= d.counter) return {ChangeState::Kind::DependsOn, d};
  return {ChangeState::Kind::CanApplyDirectly, {}};
}

void PendingChanges::queue_change(ImportRecord* record, ID dep, Change change) {
  if (record) record->pending.push_back({true, dep, {}});
  map_[dep.peer][dep.counter].push_back(std::move(change));
}

std::vector<std::pair<Counter, std::vector<Change>>> PendingChanges::take_up_to(ImportRecord* record, PeerID peer,
                                                                                  Counter k) {
  std::vector<std::pair<Counter, std::vector<Change>>> out;
  auto p = map_.find(peer);
  if (p == map_.end()) return out;
  auto& keys = p->second;
  auto end = keys.upper_bound(k);
  for (auto it = keys.begin(); it != end; ++it) {
    if (record) record->pending.push_back({false, {peer, it->first}, it->second});
    out.emplace_back(it->first, std::move(it->second));
  }
  keys.erase(keys.begin(), end);
  if (keys.empty()) map_.erase(p);
  return out;
}

void PendingChanges::unfile_last(ID key) {
  auto p = map_.find(key.peer);
  if (p == map_.end()) return;
  auto it = p->second.find(key.counter);
  if (it == p->second.end()) return;
  it->second.pop_back();
  if (it->second.empty()) p->second.erase(it);
  if (p->second.empty()) map_.erase(p);
}

void PendingChanges::put_back(ID key, std::vector<Change> list) {
  if (list.empty()) return;
  auto& slot = map_[key.peer][key.counter];
  list.insert(list.end(), std::make_move_iterator(slot.begin()), std::make_move_iterator(slot.end()));
  slot = std::move(list);
}

std::size_t PendingChanges::len() const {
  std::size_t n = 0;
  for (const auto& [peer, keys] : map_)
    for (const auto& [c, list] : keys) n += list.size();
  return n;
}

ImportResult import_changes(OpLog& oplog, std::vector<Change> batch) {
  CausalGraph& graph = oplog.graph();
  PendingChanges& pending = oplog.pending_changes();
  ImportResult result;
  std::vector<Change> deferred;
  std::vector<ID> stack;
  bool outdated = false;
  // The batch's changes, by where they end (a cut keeps the end): one of
  // them that breaks its peer's chain refuses the import.
  std::set<ChangeEnd> from_batch;
  for (const Change& c : batch) from_batch.insert({c.id.peer, change_end(c)});

  // Appends a change whose predecessor and deps are all known, cut to what
  // the graph lacks. Its Lamport is derived from the deps of what is
  // appended, whatever it carried, so that one op has one Lamport on every
  // replica and a run stays continuous. A change that does not continue
  // its peer's chain is not appended.
  auto append = [&](Change c) {
    const Counter known = graph.vv().get(c.id.peer);
    if (known > c.id.counter) {
      auto rest = cut_change_to(c, known, change_end(c));
      if (!rest) return;
      c = std::move(*rest);
    }
    if (!continues_its_peer(graph, c)) {
      if (from_batch.contains({c.id.peer, change_end(c)})) {
        result.broken = true;
      } else {
        VAEL_WARN("ruvo_internal::oplog", "dropped a waiting change that breaks its peer's chain",
                  {"id", c.id.to_string()});
      }
      return;
    }
    auto lamport = graph.lamport_end_of_frontiers(c.deps);
    if (!lamport) vael::fatal("import_changes: a dependency the version holds is not in the graph");
    c.lamport = *lamport;
    merge_range(result.status.applied, c.id.peer, c.id.counter, change_end(c));
    oplog.insert_new_change(std::move(c), false);
  };
  // Files, drops or appends a change by its state now; true when appended.
  auto settle = [&](Change w) {
    const ChangeState s = PendingChanges::change_state(graph.vv(), w);
    if (s.kind == ChangeState::Kind::DependsOn) {
      pending.queue_change(oplog.import_record(), s.dep, std::move(w));
    } else if (s.kind == ChangeState::Kind::CanApplyDirectly) {
      stack.push_back(last_id(w));
      append(std::move(w));
      return true;
    }
    return false;
  };
  auto retry = [&] {
    while (!stack.empty() && !result.broken) {
      const ID k = stack.back();
      stack.pop_back();
      // Keys the version does not reach yet would only be filed again: a
      // batch delivered out of order would refile its waiters once per change.
      const Counter reached = std::min<Counter>(k.counter, graph.vv().get(k.peer) - 1);
      if (reached < 0) continue;
      for (auto& [key, list] : pending.take_up_to(oplog.import_record(), k.peer, reached)) {
        for (Change& w : list) settle(std::move(w));
      }
    }
  };

  for (Change& c : batch) {
    if (result.broken) return result;
    if (change_end(c) <= graph.vv().get(c.id.peer)) continue;
    if (graph.deps_before_shallow_root(c.deps)) {
      outdated = true;
      continue;
    }
    stack.push_back(last_id(c));
    if (PendingChanges::change_state(graph.vv(), c).kind == ChangeState::Kind::CanApplyDirectly)
      append(std::move(c));
    else
      deferred.push_back(std::move(c));
  }
  PeerRangeMap pending_ranges;
  for (const Change& c : deferred) merge_range(pending_ranges, c.id.peer, c.id.counter, change_end(c));
  retry();
  for (Change& c : deferred) {
    if (result.broken) return result;
    if (settle(std::move(c))) retry();
  }
  if (result.broken) return result;
  if (!pending_ranges.empty()) result.status.pending = std::move(pending_ranges);
  result.depends_on_outdated = outdated;
  return result;
}

}  // namespace vael::crdt
