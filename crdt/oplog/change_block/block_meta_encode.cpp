/*
 * Turns a run of changes into the header and metadata bytes of a block, and reads the header back
 * while checking it against the totals in the outer record. The encoder gathers its columns in one
 * pass over the changes and then writes them one after another. The decoder takes them in the same
 * order, each starting where the one before ended, so the two sides must be changed together. The
 * last change's length and Lamport are not written; the decoder derives them from the totals.
 * Dependencies name their peers by index into the peer table, which is written only after the pass
 * has registered them.
 */
#include "crdt/oplog/change_block/block_meta_encode.hpp"

#include <limits>

#include "crdt/columnar/delta_of_delta.hpp"
#include "crdt/columnar/rle.hpp"
#include "crdt/columnar/varint.hpp"
#include "platform/base/error.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt {

namespace {

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& part) {
  out.insert(out.end(), part.begin(), part.end());
}

// Fatal on overflow: the values written here come from changes in memory,
// whose timestamps and counters were bounded when they were made or decoded.
void push_dod(DeltaOfDeltaEncoder& enc, std::int64_t v) {
  if (!enc.push(v)) vael::fatal("change block: a delta does not fit 64 bits");
}

}  // namespace

std::unexpected<CrdtError> block_decode_error(std::string_view what) {
  return std::unexpected(CrdtError::decode_error("Decode block error: " + std::string(what)));
}

// With counter_start 10, counter_len 5 and two changes, a stored length of 3 leaves 2 for the
// last, so the counters become 10, 13, 15. With lamport_start 20, lamport_len 12 and a stored
// Lamport of 20, the last Lamport is 32 - 2 = 30. The header is returned only when each check has
// passed.
[[nodiscard]] std::expected<ChangeBlockHeader, CrdtError> decode_block_header(const ChangeBlockRecord& rec) {
  const std::uint32_t n = rec.n_changes;
  if (n == 0) return block_decode_error("empty change block");
  // Op counters are never negative, and a block's counters fit an i32.
  if (rec.counter_start > std::uint32_t(std::numeric_limits<Counter>::max()))
    return block_decode_error("counter overflow");
  ColumnCursor cur(rec.header);
  ChangeBlockHeader h;
  h.counter_start = rec.counter_start;
  h.counter_len = rec.counter_len;
  h.lamport_start = rec.lamport_start;
  h.lamport_len = rec.lamport_len;
  h.n_changes = n;

  // Peer table.
  auto peer_count = read_varint_u64(cur);
  if (!peer_count) return block_decode_error("invalid peer table");
  // At eight bytes a peer, 2^61 peers would take 2^64 bytes, more than 64 bits can count.
  if (*peer_count >= (std::uint64_t(1) << 61)) return block_decode_error("peer length overflow");
  // Dividing what remains avoids a product that could overflow, and it bounds the reserve below by
  // bytes really present. An empty table is refused because entry 0 must be the block's own peer.
  if (*peer_count == 0 || cur.remaining() / 8 < *peer_count) return block_decode_error("invalid peer table");
  h.peers_.reserve(std::size_t(*peer_count));
  for (std::uint64_t i = 0; i < *peer_count; ++i) {
    h.peers_.push_back(load_le64(cur.read_bytes(8).value().data()));  // checked above
  }

  // Change lengths; the last one is what the others leave of counter_len.
  // Each but the last takes a byte of the header at least.
  if (n - 1 > cur.remaining())
    return std::unexpected(
        CrdtError::decode_error("Decode block error " + std::string(serde_error_message(SerdeErrorKind::EndOfInput))));
  std::vector<Counter> lens;
  lens.reserve(std::min<std::size_t>(n, cur.remaining() + 1));
  Counter sum = 0;
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    auto len = read_varint_u32(cur);
    if (!len) return std::unexpected(CrdtError::decode_error("Decode block error " + std::string(serde_error_message(len.error()))));
    // The range test comes first so that the cast to Counter cannot turn negative; the addition
    // then guards the running sum.
    if (*len > std::uint32_t(std::numeric_limits<Counter>::max()) || __builtin_add_overflow(sum, Counter(*len), &sum))
      return block_decode_error("counter length overflow");
    lens.push_back(Counter(*len));
  }
  Counter last_len;
  // A counter_len above the i32 maximum turns negative in the cast, so it is refused here or by
  // the check for positive lengths below.
  if (__builtin_sub_overflow(Counter(rec.counter_len), sum, &last_len)) return block_decode_error("invalid counter length");
  lens.push_back(last_len);
  // Every change covers at least one op.
  for (Counter len : lens)
    if (len <= 0) return block_decode_error("invalid counter length");

  // Dependencies.
  BoolRleDecoder flags_dec(cur.rest());
  // These columns carry no byte length of their own. Each decoder is told how many values to take
  // and hands on the rest, where the next column begins.
  auto flags = flags_dec.decode_n(n);
  if (!flags) return block_decode_error("invalid deps");
  RleDecoder<std::uint64_t> counts_dec(flags->rest);
  auto counts = counts_dec.decode_n(n);
  if (!counts) return block_decode_error("invalid deps");
  std::uint64_t total = 0;
  for (std::uint64_t c : counts->values) {
    if (c > h.peers_.size()) return block_decode_error("invalid deps");  // one dep per peer
    total += c;
  }
  // Each dependency counter takes a bit of its column at least.
  if (total > 8 * std::uint64_t(counts->rest.size()) + 1) return block_decode_error("invalid deps");
  RleDecoder<std::uint64_t> peers_dec(counts->rest);
  auto dep_peers = peers_dec.decode_n(std::size_t(total));
  if (!dep_peers) return block_decode_error("invalid deps");
  auto dep_counters = decode_delta_of_delta_column<std::int32_t>(dep_peers->rest, std::size_t(total));
  if (!dep_counters) return block_decode_error("invalid deps");

  h.deps_.reserve(n);
  h.counters_.reserve(std::size_t(n) + 1);
  Counter running = Counter(rec.counter_start);
  // The dependency columns are flat across the block, so this index is never reset between
  // changes: with counts 0, 2, 1 the second change takes entries 0 and 1 and the third takes entry
  // 2.
  std::size_t next_dep = 0;
  std::vector<ID> ids;
  for (std::uint32_t i = 0; i < n; ++i) {
    ids.clear();
    if (flags->values[i]) {
      // The self dependency is the counter just before the change, and nothing comes before
      // counter 0.
      if (running <= 0) return block_decode_error("invalid self dependency");
      ids.push_back(ID{h.peer(), running - 1});
    }
    for (std::uint64_t k = 0; k < counts->values[i]; ++k, ++next_dep) {
      const std::uint64_t idx = dep_peers->values[next_dep];
      if (idx >= h.peers_.size()) return block_decode_error("invalid peer index");
      // A dependency on the block's own peer is written only as the self
      // flag (counter - 1); any other would break the run of the peer's ops.
      const PeerID dep_peer = h.peers_[std::size_t(idx)];
      const Counter dep_counter = dep_counters->values[next_dep];
      if (dep_peer == h.peer() || dep_counter < 0) return block_decode_error("invalid deps");
      ids.push_back(ID{dep_peer, dep_counter});
    }
    h.deps_.push_back(Frontiers::from_ids(ids));
    h.counters_.push_back(running);
    if (__builtin_add_overflow(running, lens[i], &running)) return block_decode_error("counter overflow");
  }
  Counter end;
  if (__builtin_add_overflow(Counter(rec.counter_start), Counter(rec.counter_len), &end) ||
      rec.counter_len > std::uint32_t(std::numeric_limits<Counter>::max()))
    return block_decode_error("counter overflow");
  // Equals what running reached in the loop, as the last length was derived from the same total:
  // 10 + 3 + 2 = 15.
  h.counters_.push_back(end);

  // Lamports; the last follows from the block's Lamport span.
  auto lamports = decode_delta_of_delta_column<std::uint32_t>(dep_counters->rest, std::size_t(n) - 1);
  if (!lamports) return block_decode_error("invalid lamport");
  h.lamports_ = std::move(lamports->values);
  std::uint32_t lamport_end;
  if (__builtin_add_overflow(rec.lamport_start, rec.lamport_len, &lamport_end) ||
      lamport_end < std::uint32_t(last_len))
    return block_decode_error("invalid lamport");
  h.lamports_.push_back(lamport_end - std::uint32_t(last_len));
  // The header's Lamport start is the first change's, and Lamports grow
  // with counters: a block that breaks either would not be written again
  // as it was read.
  if (h.lamports_[0] != rec.lamport_start) return block_decode_error("invalid lamport");
  // Gaps are allowed, overlaps are not: a change at Lamport 20 with length 3 ends at 23, so the
  // next may start at 23 or later but not at 22. The last change needs no test, since its end is
  // lamport_end, which was checked for overflow.
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    std::uint32_t end_i;
    if (__builtin_add_overflow(h.lamports_[i], std::uint32_t(lens[i]), &end_i) || end_i > h.lamports_[i + 1])
      return block_decode_error("invalid lamport");
  }
  return h;
}

std::vector<std::uint8_t> encode_block_header(std::span<const Change> changes, PeerRegister& peers) {
  if (changes.empty()) vael::fatal("Empty block");
  const PeerID peer = changes[0].id.peer;
  std::vector<std::uint8_t> lens;
  DeltaOfDeltaEncoder lamports;
  BoolRleEncoder self_flags;
  RleEncoder<std::uint64_t> dep_counts;
  RleEncoder<std::uint64_t> dep_peers;
  DeltaOfDeltaEncoder dep_counters;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    // The last change is left out of both columns because the decoder derives its length and
    // Lamport.
    if (i + 1 < changes.size()) {
      write_varint_u64(lens, c.atom_len());
      push_dod(lamports, c.lamport);
    }
    bool self = false;
    std::uint64_t others = 0;
    for (const ID& dep : c.deps.sorted_ids()) {
      // A dependency on the block's own peer shrinks to a flag and its counter is dropped; the
      // decoder restores it as the change's first counter minus 1.
      if (dep.peer == peer) {
        self = true;
        continue;
      }
      dep_peers.push(peers.register_value(dep.peer));
      push_dod(dep_counters, dep.counter);
      ++others;
    }
    self_flags.push(self);
    dep_counts.push(others);
  }
  std::vector<std::uint8_t> out;
  // Has to follow the loop, which may still have added dependency peers to the register.
  write_varint_u64(out, peers.size());
  for (PeerID p : peers.values()) append_le64(out, p);
  append(out, lens);
  append(out, self_flags.finish());
  append(out, dep_counts.finish());
  append(out, dep_peers.finish());
  append(out, dep_counters.finish());
  append(out, lamports.finish());
  return out;
}

// Messages are joined without separators and the length column tells where to cut: "ab", no
// message and "c" give lengths 2, 0, 1 and the bytes "abc". A change without a message and one
// with an empty message are written alike.
std::vector<std::uint8_t> encode_block_change_meta(std::span<const Change> changes) {
  DeltaOfDeltaEncoder timestamps;
  RleEncoder<std::uint32_t> lens;
  std::vector<std::uint8_t> messages;
  for (const Change& c : changes) {
    push_dod(timestamps, c.timestamp);
    const std::uint32_t len = c.commit_msg ? std::uint32_t(c.commit_msg->size()) : 0;
    lens.push(len);
    if (c.commit_msg) messages.insert(messages.end(), c.commit_msg->begin(), c.commit_msg->end());
  }
  std::vector<std::uint8_t> out = timestamps.finish();
  append(out, lens.finish());
  append(out, messages);
  return out;
}

}  // namespace vael::crdt
