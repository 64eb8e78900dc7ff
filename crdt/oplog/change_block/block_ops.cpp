/*
 * Turns each op into a row, a value appended to one byte stream and, for sequence deletes, an
 * extra delete-start row. encode_op branches on the op's content, checks it against the kind of
 * its container, and replaces peers, keys, containers and tree positions with indexes into
 * registers that other sections are written from. Rows, values and delete starts are tied together
 * only by their order, so ops must be passed in block order. The section methods belong after the
 * last op, with cids_section ahead of the peer and key tables.
 */
#include "crdt/oplog/change_block/block_ops.hpp"

#include <cmath>
#include <limits>

#include "crdt/oplog/change_block/block_tables.hpp"
#include "crdt/oplog/change_block/block_values.hpp"
#include "crdt/oplog/change_block/change_block_decode.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {

namespace {

using Kind = ContainerType::Kind;

// The bound is exclusive and applies to the magnitude: a delta of 134217727 is written as an
// integer, 134217728 as a double.
constexpr double kIntegralCounterLimit = 134217728.0;  // 2^27

bool is_list_kind(Kind k) { return k == Kind::List || k == Kind::MovableList; }

}  // namespace

std::uint32_t BlockBodyEncoder::register_container(ContainerIdx idx, ContainerType& kind) {
  auto id = arena_.get_container_id(idx);
  if (!id) vael::fatal("change block: an op's container is not registered in the arena");
  // Set before the early return below, because the caller needs the kind for a container that is
  // already known too.
  kind = id->kind();
  if (auto known = cids_.find(*id)) return *known;
  // The tables a container row points into are filled on first use.
  if (const auto* n = id->as_normal())
    peers_.register_value(n->peer);
  else
    keys_.register_key(id->as_root()->name);
  return cids_.register_value(*id);
}

void BlockBodyEncoder::encode_op(const Op& op) {
  ContainerType type;
  OpRow row;
  row.container_index = register_container(op.container, type);
  row.len = std::uint32_t(op.atom_len());
  // Stays Null for a style end, the one branch that assigns no value.
  OpValue value{OpValue::Null{}};
  const Kind kind = type.kind();
  // A block the decoder would refuse is never written.
  const auto need = [](bool fits) {
    if (!fits) vael::fatal("change block: an op does not fit its container kind");
  };

  if (const ListOp* l = op.content.as_list()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ListOp::Insert>) {
            if (!is_list_kind(kind)) vael::fatal("change block: a list insert into a container that is no list");
            // An unknown slice has no range of values that could be copied out of the arena.
            if (v.slice.is_unknown()) vael::fatal("change block: a list insert names no values");
            row.prop = std::int32_t(std::uint32_t(v.pos));
            value.v = OpValue::Doc{RuvoValue::from_list(arena_.get_values(v.slice.start, v.slice.end))};
          } else if constexpr (std::is_same_v<T, ListOp::InsertText>) {
            need(kind == Kind::Text);
            const std::string_view text = v.slice.as_str();
            if (!is_valid_utf8(text)) vael::fatal("change block: inserted text is not UTF-8");
            row.prop = std::int32_t(v.pos);
            value.v = OpValue::Text{std::make_shared<const std::string>(text)};
          } else if constexpr (std::is_same_v<T, ListOp::Delete>) {
            need(kind == Kind::Text || is_list_kind(kind));
            row.prop = std::int32_t(std::uint32_t(std::uint64_t(v.span.pos)));
            value.v = OpValue::DeleteSeq{};
            // The row keeps only the position, and the value is an empty marker. The first deleted
            // id and the signed length go to their own table, where the nth sequence delete of the
            // block owns the nth row.
            deletes_.push_back({peers_.register_value(v.id_start.peer), v.id_start.counter, v.span.signed_len});
          } else if constexpr (std::is_same_v<T, ListOp::Move>) {
            need(kind == Kind::MovableList);
            row.prop = std::int32_t(v.to);
            value.v = OpValue::ListMove{v.from, peers_.register_value(v.elem_id.peer), v.elem_id.lamport};
          } else if constexpr (std::is_same_v<T, ListOp::Set>) {
            need(kind == Kind::MovableList);
            row.prop = 0;
            value.v = OpValue::ListSet{peers_.register_value(v.elem_id.peer), v.elem_id.lamport, v.value};
          } else if constexpr (std::is_same_v<T, ListOp::StyleStart>) {
            need(kind == Kind::Text);
            row.prop = std::int32_t(v.start);
            // The end is stored as a distance from the start: a style over 4 to 9 gives prop 4 and
            // length 5.
            value.v = OpValue::StyleStart{v.info, v.end - v.start, keys_.register_key(v.key), v.value};
          } else {
            need(kind == Kind::Text);
            row.prop = 0;  // StyleEnd: a Null value
          }
        },
        l->variant());
  } else if (const MapSet* m = op.content.as_map()) {
    if (kind != Kind::Map) vael::fatal("change block: a map op on a container that is no map");
    // For a map op prop holds the index of the key, not a position.
    row.prop = std::int32_t(keys_.register_key(m->key));
    // A map op without a value is a deletion and gets a marker of its own, which keeps it apart
    // from an op that stores a value.
    if (m->value)
      value.v = OpValue::Doc{*m->value};
    else
      value.v = OpValue::DeleteMap{};
  } else if (const TreeOp* t = op.content.as_tree()) {
    if (kind != Kind::Tree) vael::fatal("change block: a tree op on a container that is no tree");
    OpValue::TreeMove mv;
    mv.target_peer_idx = peers_.register_value(t->target.peer);
    mv.target_counter = std::uint32_t(t->target.counter);
    if (t->kind == TreeOp::Kind::Delete) {
      // A delete is written as a move under the deleted root. The position index is only a filler,
      // and the null-parent flag must be false so that the parent fields are read.
      mv.position_idx = 0;
      mv.is_parent_null = false;
      mv.parent_peer_idx = peers_.register_value(kDeletedTreeRoot.peer);
      mv.parent_counter = std::uint32_t(kDeletedTreeRoot.counter);
    } else {
      // Only looked up, never added: registering a position at this point would break the sorted
      // order of the table.
      auto pos = positions_.find(t->position.bytes());
      if (!pos) vael::fatal("change block: a tree position was not registered");
      mv.position_idx = *pos;
      mv.is_parent_null = !t->parent.has_value();
      if (t->parent) {
        mv.parent_peer_idx = peers_.register_value(t->parent->peer);
        mv.parent_counter = std::uint32_t(t->parent->counter);
      }
    }
    row.prop = 0;
    value.v = mv;
  } else {
    const FutureContent& f = *op.content.as_future();
    if (const auto* c = std::get_if<FutureContent::Counter>(&f.v)) {
      need(kind == Kind::Counter);
      row.prop = 0;
      // Whole deltas of small magnitude become integers, so 3.0 is written as I64 3 and 0.5 as
      // F64. NaN and the infinities fail one of the two tests and stay doubles.
      if (std::trunc(c->delta) == c->delta && std::fabs(c->delta) < kIntegralCounterLimit)
        value.v = OpValue::I64{std::int64_t(c->delta)};
      else
        value.v = OpValue::F64{c->delta};
    } else {
      // Content of an unknown kind is passed through with its prop and value as they were held,
      // without being interpreted.
      const auto& u = std::get<FutureContent::Unknown>(f.v);
      need(kind == Kind::Unknown);
      row.prop = u.prop;
      value = *u.value;
    }
  }
  // Read only after the branches have settled the value. The decoder needs the kind from the row
  // to know how to read the value's bytes.
  row.value_kind = value.kind_code();
  // The value encoder is handed the key register as well, so the key table must wait until all ops
  // have been encoded.
  encode_op_value(values_, value, keys_);
  rows_.push_back(row);
}

std::vector<std::uint8_t> BlockBodyEncoder::ops_section() const { return encode_op_columns(rows_); }

std::vector<std::uint8_t> BlockBodyEncoder::delete_starts_section() const {
  // Without sequence deletes the section is empty, not a set of empty columns.
  if (deletes_.empty()) return {};
  return encode_delete_start_columns(deletes_);
}

// Records follow register order, which is what the container_index of the rows refers to. Peers
// and root names were registered when each container was first met, so the calls here just return
// their indexes. For a root, peer_idx is a filler and counter_or_key holds the key index;
// otherwise it holds the id's counter.
std::vector<std::uint8_t> BlockBodyEncoder::cids_section() {
  std::vector<ContainerRecord> records;
  records.reserve(cids_.size());
  for (const ContainerID& id : cids_.values()) {
    ContainerRecord r;
    r.kind = id.kind().binary_code();
    if (const auto* n = id.as_normal()) {
      r.is_root = false;
      r.peer_idx = peers_.register_value(n->peer);
      r.counter_or_key = n->counter;
    } else {
      r.is_root = true;
      r.peer_idx = 0;
      r.counter_or_key = std::int32_t(keys_.register_key(id.as_root()->name));
    }
    records.push_back(r);
  }
  return encode_block_cids(records);
}

}  // namespace vael::crdt
