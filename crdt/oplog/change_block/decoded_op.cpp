// register_decoded_op: one op of a change block, as the block decoder read
// it, turned into its arena form. It lives with the block format, not in the
// arena: this folder includes the arena, never the other way round.
//
//   container kind  decoded value                 content
//   Text            Text                          InsertText (text into the text store)
//   Text            DeleteSeq                     Delete from the next delete-start row
//   Text            StyleStart                    StyleStart {prop, prop + len, keys[key], value, info}
//   Text            Null                          StyleEnd
//   Map             DeleteMap / Doc               MapSet {keys[prop], none / value}
//   List            DeleteSeq / Doc list          Delete / Insert (values into the value arena)
//   MovableList     as List, ListMove, ListSet    ... / Move {from, prop, elem} / Set {elem, value}
//   Tree            TreeMove                      parent (u64::MAX, i32::MAX): delete; else create
//                                                 (target == op id) or move at positions[idx]
//   Counter         I64 / F64                     counter delta as f64
//   Unknown         anything                      kept as it is
//
// Everything else is DecodeDataCorruptionError.

#include <limits>

#include "crdt/oplog/change_block/block_ops.hpp"
#include "crdt/oplog/change_block/change_block_decode.hpp"

namespace vael::crdt {

namespace {

using Kind = ContainerType::Kind;

std::unexpected<CrdtError> corruption() {
  return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
}

std::optional<PeerID> peer_at(std::span<const PeerID> peers, std::uint64_t idx) {
  if (idx >= peers.size()) return std::nullopt;
  return peers[std::size_t(idx)];
}

[[nodiscard]] std::expected<OpContent, CrdtError> take_delete(DeleteStartRowIter& deletes, std::span<const PeerID> peers,
                                                std::int32_t prop) {
  auto row = deletes.next();
  if (!row) return corruption();
  auto peer = peer_at(peers, row->peer_idx);
  if (!peer) return corruption();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (row->signed_len == 0 || row->signed_len > kMax || row->signed_len < -kMax) return corruption();
  return OpContent(ListOp(DeleteSpanWithId{{*peer, row->counter}, {std::int64_t(prop), row->signed_len}}));
}

}  // namespace

std::expected<OpContent, CrdtError> register_decoded_op(SharedArena& arena, const ContainerID& container, OpValue value,
                                                        DeleteStartRowIter& deletes, std::span<const PeerID> peers,
                                                        std::span<const InternalString> keys,
                                                        std::span<const std::vector<std::uint8_t>> positions,
                                                        std::int32_t prop, ID op_id) {
  auto build = [&]() -> std::expected<OpContent, CrdtError> {
    auto& v = value.v;
    switch (container.kind().kind()) {
      case Kind::Text: {
        if (std::holds_alternative<OpValue::Null>(v)) return OpContent(ListOp(ListOp::StyleEnd{}));
        if (auto* t = std::get_if<OpValue::Text>(&v)) {
          if (!t->text) return corruption();
          StrAllocation a = arena.alloc_str(*t->text);
          return OpContent(ListOp(ListOp::InsertText{std::move(a.slice), a.unicode_start, a.unicode_len(),
                                                     std::uint32_t(prop)}));
        }
        if (std::holds_alternative<OpValue::DeleteSeq>(v)) return take_delete(deletes, peers, prop);
        if (auto* s = std::get_if<OpValue::StyleStart>(&v)) {
          if (s->key_idx >= keys.size()) return corruption();
          ListOp::StyleStart st;
          st.start = std::uint32_t(prop);
          if (__builtin_add_overflow(st.start, s->len, &st.end)) return corruption();
          st.key = keys[std::size_t(s->key_idx)];
          st.value = std::move(s->value);
          st.info = s->info;
          return OpContent(ListOp(std::move(st)));
        }
        return corruption();
      }
      case Kind::List:
      case Kind::MovableList: {
        if (std::holds_alternative<OpValue::DeleteSeq>(v)) return take_delete(deletes, peers, prop);
        if (auto* d = std::get_if<OpValue::Doc>(&v)) {
          RuvoListValue* list = d->v.as_list();
          if (!list) return corruption();
          SliceRange range = arena.alloc_values(std::move(*list).unwrap_or_clone());
          return OpContent(ListOp(ListOp::Insert{range, std::uint32_t(prop)}));
        }
        if (container.kind().kind() != Kind::MovableList) return corruption();
        if (auto* m = std::get_if<OpValue::ListMove>(&v)) {
          auto peer = peer_at(peers, m->peer_idx);
          if (!peer || m->from > UINT32_MAX || m->lamport > UINT32_MAX) return corruption();
          return OpContent(
              ListOp(ListOp::Move{std::uint32_t(m->from), {*peer, Lamport(m->lamport)}, std::uint32_t(prop)}));
        }
        if (auto* s = std::get_if<OpValue::ListSet>(&v)) {
          auto peer = peer_at(peers, s->peer_idx);
          if (!peer || s->lamport > UINT32_MAX) return corruption();
          return OpContent(ListOp(ListOp::Set{{*peer, Lamport(s->lamport)}, std::move(s->value)}));
        }
        return corruption();
      }
      case Kind::Map: {
        if (prop < 0 || std::size_t(prop) >= keys.size()) return corruption();
        const InternalString& key = keys[std::size_t(prop)];
        if (std::holds_alternative<OpValue::DeleteMap>(v)) return OpContent(MapSet{key, std::nullopt});
        if (auto* d = std::get_if<OpValue::Doc>(&v)) return OpContent(MapSet{key, std::move(d->v)});
        return corruption();
      }
      case Kind::Tree: {
        auto* t = std::get_if<OpValue::TreeMove>(&v);
        if (!t) return corruption();
        auto target_peer = peer_at(peers, t->target_peer_idx);
        if (!target_peer || t->target_counter > UINT32_MAX) return corruption();
        const TreeID target{*target_peer, Counter(std::uint32_t(t->target_counter))};
        std::optional<TreeID> parent;
        if (!t->is_parent_null) {
          auto parent_peer = peer_at(peers, t->parent_peer_idx);
          if (!parent_peer || t->parent_counter > UINT32_MAX) return corruption();
          parent = TreeID{*parent_peer, Counter(std::uint32_t(t->parent_counter))};
        }
        // A deletion names no position.
        if (parent == kDeletedTreeRoot) return OpContent(TreeOp::remove(target));
        if (t->position_idx >= positions.size()) return corruption();
        FractionalIndex position = FractionalIndex::from_vec(positions[std::size_t(t->position_idx)]);
        if (target.id() == op_id) return OpContent(TreeOp::create(target, parent, std::move(position)));
        return OpContent(TreeOp::move(target, parent, std::move(position)));
      }
      case Kind::Counter: {
        if (auto* i = std::get_if<OpValue::I64>(&v))
          return OpContent(FutureContent{FutureContent::Counter{double(i->v)}});
        if (auto* f = std::get_if<OpValue::F64>(&v)) return OpContent(FutureContent{FutureContent::Counter{f->v}});
        return corruption();
      }
      case Kind::Unknown: return OpContent(FutureContent{FutureContent::Unknown(prop, std::move(value))});
    }
    return corruption();
  };
  auto content = build();
  if (!content) return content;
  // Ops of no atoms, or of more than a counter can hold, break every span
  // computation downstream.
  const std::uint64_t len = content->atom_len();
  if (len == 0 || len > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return corruption();
  return content;
}

}  // namespace vael::crdt
