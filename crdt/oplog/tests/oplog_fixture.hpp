/*
 * Builds single op logs and reads them back for the tests. Changes enter a log by three routes:
 * commit() runs a transaction on it, append() inserts ready changes exactly as given, and
 * import_changes_now() and import() pass through import_changes, which may cut a change or hold it
 * back. Ops point into the arena of the replica that built them, so move work between replicas
 * with updates_from() and import(), not by handing over Change objects. Helpers that read or
 * change the log take its lock themselves, so callers let go of their own lock first.
 */
#pragma once

// One replica's op log with a minimal stand-in for the document's local-op
// bookkeeping: a commit starts a transaction on the op log's version, counts
// its ops and appends the change. Update blobs are decoded the way the
// document does it: each block into the replica's arena, the known part
// dropped, sorted by Lamport.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/columnar/varint.hpp"
#include "crdt/oplog/oplog.hpp"

namespace vael::crdt::test {

// A root id is made from name and kind alone, so each replica registers the same five containers
// and an imported op finds its container again.
inline const ContainerID kTextC = ContainerID::root("text", ContainerType(ContainerType::Kind::Text));
inline const ContainerID kListC = ContainerID::root("list", ContainerType(ContainerType::Kind::List));
inline const ContainerID kMapC = ContainerID::root("map", ContainerType(ContainerType::Kind::Map));
inline const ContainerID kTreeC = ContainerID::root("tree", ContainerType(ContainerType::Kind::Tree));
inline const ContainerID kMovC = ContainerID::root("mov", ContainerType(ContainerType::Kind::MovableList));

struct Replica {
  explicit Replica(PeerID p, OpLogConfig config = {}) : peer(p), oplog(OpLog::new_shared(arena, std::move(config))) {
    text = arena.register_container(kTextC);
    list = arena.register_container(kListC);
    map = arena.register_container(kMapC);
    tree = arena.register_container(kTreeC);
    mov = arena.register_container(kMovC);
  }

  // Declared before oplog because the constructor hands the arena to OpLog::new_shared, and
  // members are built in declaration order.
  SharedArena arena;
  PeerID peer;
  SharedOpLog oplog;
  ContainerIdx text, list, map, tree, mov;
  std::int64_t now = 0;  // timestamp of the next commit

  // Commits one change of raw ops on `at` (the op log's frontiers when
  // none); each raw op's counter is filled in.
  TransactionStart commit(std::vector<RawOp> raw, std::optional<Frontiers> at = std::nullopt) {
    auto log = oplog->lock();
    // The flag lives for one commit only, so an earlier commit never blocks the next one.
    bool in_txn = false;
    auto start = log->begin_transaction(peer, at ? *at : log->frontiers(), in_txn);
    EXPECT_TRUE(start) << (start ? "" : start.error().message());
    Change c;
    c.id = {peer, start->start_counter};
    c.lamport = start->start_lamport;
    c.deps = start->frontiers;
    c.timestamp = now;
    Counter next = start->start_counter;
    for (RawOp& r : raw) {
      // The helpers below build raw ops with counter 0. The real counter must be set before the op
      // is converted and moved away.
      r.counter = next;
      // A created node is named by the op that creates it.
      if (auto* t = std::get_if<std::shared_ptr<const TreeOp>>(&r.content); t && (*t)->kind == TreeOp::Kind::Create)
        *t = std::make_shared<const TreeOp>(TreeOp::create({peer, next}, (*t)->parent, (*t)->position));
      Op op = arena.convert_raw_op(std::move(r));
      // The op's Lamport is the start Lamport plus its distance from the change's first counter:
      // in a change starting at counter 4 and Lamport 4, an op after three atoms gets 7 for both.
      log->apply_local_op(peer, next, std::uint32_t(op.atom_len()), start->start_lamport + Lamport(next - c.id.counter),
                          start->frontiers);
      // Counters advance by atoms, not by ops: inserting "abc" uses three.
      next += op.atom_len();
      c.ops.push_or_merge(std::move(op));
    }
    log->insert_new_change(std::move(c), true);
    return *start;
  }

  RawOp text_insert(std::string s, std::uint32_t pos = 0) {
    // The byte count also serves as the text's length, so pass ASCII text, where bytes and
    // characters are equally many.
    const auto n = std::uint32_t(s.size());
    return RawOp{0, text, RawTextInsert{std::move(s), n, pos}};
  }
  RawOp list_insert(std::vector<RuvoValue> v, std::uint32_t pos = 0) { return RawOp{0, list, RawListInsert{std::move(v), pos}}; }
  RawOp mov_insert(std::vector<RuvoValue> v, std::uint32_t pos = 0) { return RawOp{0, mov, RawListInsert{std::move(v), pos}}; }
  // Without a value the op deletes the key.
  RawOp map_set(std::string key, std::optional<RuvoValue> v) {
    return RawOp{0, map, MapSet{InternalString::intern(key), std::move(v)}};
  }
  RawOp mov_set(IdLp elem, RuvoValue v) { return RawOp{0, mov, ListOp(ListOp::Set{elem, std::move(v)})}; }
  RawOp mov_move(IdLp elem, std::uint32_t from, std::uint32_t to) {
    return RawOp{0, mov, ListOp(ListOp::Move{from, elem, to})};
  }
  // The node counter given here is only a placeholder when the op goes through commit(), which
  // renames the node after the op's own counter.
  RawOp tree_create(Counter node) {
    return RawOp{0, tree, std::make_shared<const TreeOp>(TreeOp::create({peer, node}, std::nullopt, FractionalIndex()))};
  }
  RawOp text_delete(ID start, std::int64_t pos, std::int64_t len) {
    return RawOp{0, text, ListOp(DeleteSpanWithId{start, {pos, len}})};
  }

  // An imported-looking change of `len` text atoms.
  Change text_change(PeerID p, Counter c, std::uint32_t len, Lamport lamport, Frontiers deps, std::int64_t ts = 0) {
    // The text enters the arena here, when the change is built, even if the change is never
    // inserted. Tests that compare arena sizes depend on when this runs.
    StrAllocation a = arena.alloc_str(std::string(len, 'x'));
    ListOp::InsertText t;
    t.slice = a.slice;
    t.unicode_start = a.unicode_start;
    t.unicode_len = a.unicode_len();
    Change ch;
    ch.id = {p, c};
    ch.lamport = lamport;
    ch.deps = std::move(deps);
    ch.timestamp = ts;
    ch.ops.push(Op{c, text, ListOp(t)});
    return ch;
  }
  // Appends changes as imports whose Lamports are already right.
  void append(std::vector<Change> changes) {
    auto log = oplog->lock();
    // Changes go in one by one in the given order, so list a change after those it depends on.
    for (Change& c : changes) log->insert_new_change(std::move(c), false);
  }
  ImportResult import_changes_now(std::vector<Change> changes) {
    auto log = oplog->lock();
    return import_changes(*log, std::move(changes));
  }
  std::vector<std::uint8_t> snapshot() { return oplog->lock()->encode_snapshot(); }

  std::vector<std::uint8_t> updates_from(const VersionVector& from) {
    std::vector<std::uint8_t> out;
    OpLog::encode_updates_from(oplog, from, out);
    return out;
  }
  VersionVector vv() { return oplog->lock()->vv(); }
  Frontiers frontiers() { return oplog->lock()->frontiers(); }

  // The changes of an update blob as the document decodes them.
  std::vector<Change> decode(const std::vector<std::uint8_t>& blob) {
    // Read before any block is decoded. vv() takes the log's lock, which is why import() decodes
    // first and locks afterwards.
    const VersionVector known = vv();
    std::vector<Change> out;
    ColumnCursor cur(blob);
    while (!cur.at_end()) {
      // The blob is a row of blocks, each preceded by its byte length as a varint.
      const auto len = read_varint_u64(cur);
      EXPECT_TRUE(len);
      auto bytes = cur.read_bytes(std::size_t(*len));
      EXPECT_TRUE(bytes);
      auto changes = decode_block_changes(ChangeBlockBytes(SharedBytes::copy_of(*bytes)), arena);
      EXPECT_TRUE(changes) << (changes ? "" : changes.error().message());
      // If five of the peer's ops are known, a change over counters 2..9 is cut to 5..9.
      for (Change& c : *changes)
        if (auto rest = cut_change_to(c, known.get(c.id.peer), c.ctr_end())) out.push_back(std::move(*rest));
    }
    // A change's Lamport is above those of its deps, so this order puts deps first. Equal Lamports
    // stay in blob order.
    std::stable_sort(out.begin(), out.end(), [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
    return out;
  }
  ImportResult import(const std::vector<std::uint8_t>& blob) {
    auto changes = decode(blob);
    auto log = oplog->lock();
    return import_changes(*log, std::move(changes));
  }

  // Every stored atom in a canonical text form, for comparing replicas.
  std::vector<std::string> atoms() {
    std::vector<std::string> out;
    auto log = oplog->lock();
    log->change_store().for_each_block([&](const Change& c) {
      for (const Op& op : c.ops) {
        const auto n = std::uint64_t(op.atom_len());
        const std::string container = to_debug(*arena.get_container_id(op.container));
        for (std::uint64_t i = 0; i < n; ++i) {
          // One line per atom keeps the result independent of how a replica joined its ops.
          const Op atom = n == 1 ? op : op.slice(i, i + 1);
          std::string content;
          // Inserts hold ranges of the local arena, which may differ between replicas, so the text
          // or values themselves are printed.
          const ListOp* l = atom.content.as_list();
          if (const auto* t = l ? l->get_if<ListOp::InsertText>() : nullptr)
            content = "text " + std::string(t->slice.as_str()) + " at " + std::to_string(t->pos);
          else if (const auto* ins = l ? l->get_if<ListOp::Insert>() : nullptr)
          {
            content = "values";
            for (const RuvoValue& v : arena.get_values(ins->slice.start, ins->slice.end)) content += " " + to_debug(v);
            content += " at " + std::to_string(ins->pos);
          }
          else
            content = to_debug(atom.content);
          // An atom's Lamport is derived from its offset: atom 7 of a change starting at counter 5
          // with Lamport 40 prints L42.
          out.push_back(std::to_string(c.id.peer) + ":" + std::to_string(atom.counter) + " L" +
                        std::to_string(c.lamport + Lamport(atom.counter - c.id.counter)) + " " + container + " " + content);
        }
      }
    });
    // Plain string order, with "1:10" before "1:2". It only has to be the same on both sides.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Counters are exclusive ends: {kP, 6} covers ops 0..5. For a repeated peer the greater counter
// stays.
inline VersionVector vv_of(std::initializer_list<std::pair<PeerID, Counter>> entries) {
  VersionVector v;
  for (auto [p, c] : entries) v.set_max(p, c);
  return v;
}

}  // namespace vael::crdt::test
