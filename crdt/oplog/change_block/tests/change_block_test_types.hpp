#pragma once

// Small stand-ins for the operation log's block, header, change and op and
// for the document's arena, value decoder and op builder, enough to run the
// change-block decoder and watch what it asks of them.
//
// Value decoder: one byte per op from the values cursor. 0xEE fails with
// DecodeError "test value error".
// Op builder: a DeleteSeq op takes the next delete-start row; a TreeMove op
// takes the position at index <value byte>; a value byte 0xC0..0xCF names a
// child Map container (op peer, op counter + low nibble); 0xEF fails with
// DecodeError "test op builder error".
// Op vector: an insert (any other kind) merges into the previous op when
// both are inserts into one container and the counters continue.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crdt/columnar/column_strings.hpp"
#include "crdt/columnar/position_arena.hpp"
#include "crdt/oplog/change_block/block_tables.hpp"
#include "crdt/oplog/change_block/change_block_decode.hpp"

namespace vael::crdt::test {

using Bytes = std::vector<std::uint8_t>;
using Deps = std::shared_ptr<const std::vector<ID>>;

struct HeaderFields {
  PeerID peer = 7;
  std::vector<PeerID> peers{7, 9};
  std::vector<Counter> counters;
  std::vector<Lamport> lamports;
  std::vector<Deps> deps;
};

class TestHeader {
 public:
  using Deps = test::Deps;
  explicit TestHeader(HeaderFields f) : f_(std::move(f)) {}
  TestHeader(TestHeader&&) = default;

  PeerID peer() const { return f_.peer; }
  const std::vector<PeerID>& peers() const { return f_.peers; }
  const std::vector<Counter>& counters() const { return f_.counters; }
  const std::vector<Lamport>& lamports() const { return f_.lamports; }
  const std::vector<Deps>& deps() const { return f_.deps; }
  const LazyCell<std::vector<InternalString>>& keys_cell() const { return keys_; }
  const LazyCell<std::vector<ContainerID>>& cids_cell() const { return cids_; }

 private:
  HeaderFields f_;
  LazyCell<std::vector<InternalString>> keys_;
  LazyCell<std::vector<ContainerID>> cids_;
};

struct TestValue {
  ValueKindCode kind;
  std::uint8_t byte = 0;
};

struct TestContent {
  ValueKindCode kind;
  std::int32_t prop = 0;
  Bytes values;                         // one byte per merged op
  std::optional<DeleteStartRow> del;    // a deletion's row
  std::optional<Position> position;     // a tree move's position
  std::vector<ContainerID> children;    // containers stored as values
  friend bool operator==(const TestContent&, const TestContent&) = default;
};

struct TestOp {
  Counter counter = 0;
  std::uint32_t container = 0;
  TestContent content;
  friend bool operator==(const TestOp&, const TestOp&) = default;
};

class TestOpVec {
 public:
  void push_or_merge(TestOp op) {
    if (!ops_.empty()) {
      TestOp& last = ops_.back();
      auto is_insert = [](const TestOp& o) {
        return o.content.kind.kind != OpValueKind::DeleteSeq && o.content.kind.kind != OpValueKind::TreeMove &&
               o.content.children.empty();
      };
      if (is_insert(last) && is_insert(op) && last.container == op.container &&
          last.content.kind == op.content.kind &&
          last.counter + Counter(last.content.values.size()) == op.counter) {
        last.content.values.insert(last.content.values.end(), op.content.values.begin(), op.content.values.end());
        return;
      }
    }
    ops_.push_back(std::move(op));
  }
  auto begin() const { return ops_.begin(); }
  auto end() const { return ops_.end(); }
  std::size_t size() const { return ops_.size(); }
  const TestOp& operator[](std::size_t i) const { return ops_[i]; }

 private:
  std::vector<TestOp> ops_;
};

struct TestChange {
  using Op = TestOp;
  ID id;
  Lamport lamport = 0;
  Deps deps;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> commit_msg;
  TestOpVec ops;
};

class TestBlock {
 public:
  using Header = TestHeader;
  using Change = TestChange;

  TestBlock(Bytes bytes, HeaderFields fields) : bytes_(std::move(bytes)), fields_(std::move(fields)) {}

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const LazyCell<TestHeader>& header_cell() const { return header_; }
  std::expected<TestHeader, CrdtError> parse_header() const {
    ++parses;
    if (parse_error) return std::unexpected(*parse_error);
    return TestHeader(fields_);
  }

  // Replaces the stored bytes, keeping the header cell (to show what is
  // decoded again and what is not).
  void replace_bytes(Bytes b) { bytes_ = std::move(b); }

  mutable int parses = 0;
  std::optional<CrdtError> parse_error;

 private:
  Bytes bytes_;
  HeaderFields fields_;
  LazyCell<TestHeader> header_;
};

class TestArena {
 public:
  using OpValue = TestValue;
  using OpContent = TestContent;
  using ContainerIdx = std::uint32_t;

  std::expected<TestValue, CrdtError> decode_op_value(ValueKindCode kind, ColumnCursor& values,
                                                      std::span<const InternalString> keys, ID id) {
    kinds_seen.push_back(kind);
    op_ids_seen.push_back(id);
    keys_seen = keys.size();
    auto b = values.read_byte();
    if (!b) return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
    if (*b == 0xEE) return std::unexpected(CrdtError::decode_error("test value error"));
    return TestValue{kind, *b};
  }

  std::expected<TestContent, CrdtError> register_decoded_op(const ContainerID& container, TestValue value,
                                                            DeleteStartRowIter& deletes, std::span<const PeerID> peers,
                                                            std::span<const InternalString> keys,
                                                            std::span<const Position> positions, std::int32_t prop,
                                                            ID id) {
    built_for.push_back(container);
    peers_seen = peers.size();
    (void)keys;
    if (value.byte == 0xEF) return std::unexpected(CrdtError::decode_error("test op builder error"));
    TestContent c{value.kind, prop, {value.byte}, {}, {}, {}};
    if (value.kind.kind == OpValueKind::DeleteSeq) {
      c.del = deletes.next();
      if (!c.del) return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
    } else if (value.kind.kind == OpValueKind::TreeMove) {
      if (value.byte >= positions.size())
        return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
      c.position = positions[value.byte];
    } else if ((value.byte & 0xF0) == 0xC0) {
      c.children.push_back(
          ContainerID::normal(id.peer, id.counter + (value.byte & 0x0F), ContainerType(ContainerType::Kind::Map)));
    }
    return c;
  }

  std::expected<std::uint32_t, CrdtError> register_container(const ContainerID& id) {
    for (std::size_t i = 0; i < registry.size(); ++i)
      if (registry[i] == id) return std::uint32_t(i);
    if (registry.size() >= capacity) return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeDataCorruptionError));
    registry.push_back(id);
    return std::uint32_t(registry.size() - 1);
  }

  void visit_op_child_containers(const TestOp& op, const std::function<void(const ContainerID&)>& f) {
    for (const auto& c : op.content.children) f(c);
  }

  void set_parent(std::uint32_t child, std::uint32_t parent) { parents.emplace_back(child, parent); }

  std::vector<ContainerID> registry;
  std::size_t capacity = SIZE_MAX;  // a full registry refuses new containers
  std::vector<std::pair<std::uint32_t, std::uint32_t>> parents;  // (child, parent)
  std::vector<ValueKindCode> kinds_seen;
  std::vector<ID> op_ids_seen;
  std::vector<ContainerID> built_for;
  std::size_t keys_seen = 0;
  std::size_t peers_seen = 0;
};

// A block described by its parts; build() gives its bytes and header.
struct BlockParts {
  Counter start = 10;
  std::vector<Counter> change_lens{3, 2};
  std::vector<std::int64_t> timestamps{1000, 1005};
  std::vector<std::string> messages{"", ""};
  std::vector<InternalString> keys{InternalString("root")};
  std::vector<ContainerRecord> cids{{true, 1, 0, 0}, {false, 0, 1, 42}};  // root map, normal text of peer 9
  std::vector<Position> positions;
  std::vector<OpRow> ops{{0, 0, 11, 3}, {1, 0, 11, 2}};
  std::vector<DeleteStartRow> deletes;
  Bytes values{0x01, 0x02};
  // Raw sections in place of the encoded parts above.
  std::optional<Bytes> raw_change_meta, raw_keys, raw_cids, raw_positions, raw_ops, raw_deletes;

  HeaderFields header() const {
    HeaderFields h;
    Counter c = start;
    for (std::size_t i = 0; i < change_lens.size(); ++i) {
      h.counters.push_back(c);
      h.lamports.push_back(Lamport(100 + 10 * i));
      h.deps.push_back(std::make_shared<const std::vector<ID>>(std::vector<ID>{{3, Counter(i)}}));
      c += change_lens[i];
    }
    h.counters.push_back(c);
    return h;
  }

  Bytes bytes() const {
    Bytes meta, keys_b, cids_b, pos_b, ops_b, del_b;
    std::vector<std::string_view> msgs(messages.begin(), messages.end());
    meta = raw_change_meta ? *raw_change_meta : encode_change_meta(timestamps, msgs);
    if (raw_keys)
      keys_b = *raw_keys;
    else
      encode_block_keys(keys_b, keys);
    cids_b = raw_cids ? *raw_cids : encode_block_cids(cids);
    pos_b = raw_positions ? *raw_positions : positions.empty() ? Bytes{} : PositionArena::encode(positions);
    ops_b = raw_ops ? *raw_ops : encode_op_columns(ops);
    del_b = raw_deletes ? *raw_deletes : deletes.empty() ? Bytes{} : encode_delete_start_columns(deletes);
    Bytes header_b{0xAB};  // read by the header parser only
    ChangeBlockRecord rec;
    rec.counter_start = std::uint32_t(start);
    std::uint32_t len = 0;
    for (auto l : change_lens) len += std::uint32_t(l);
    rec.counter_len = len;
    rec.lamport_start = 100;
    rec.lamport_len = len;
    rec.n_changes = std::uint32_t(change_lens.size());
    rec.header = header_b;
    rec.change_meta = meta;
    rec.cids = cids_b;
    rec.keys = keys_b;
    rec.positions = pos_b;
    rec.ops = ops_b;
    rec.delete_id_starts = del_b;
    rec.values = values;
    return encode_change_block_record(rec);
  }

  TestBlock build() const { return TestBlock(bytes(), header()); }
};

}  // namespace vael::crdt::test
