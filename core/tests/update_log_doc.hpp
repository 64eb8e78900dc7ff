#pragma once

// A stand-in for a note's CRDT document, for the tests of the per-note
// exchange that script or break its bytes (failing exports and imports, odd
// bodies): a log of opaque operations per peer. What the exchange relies on holds: the
// vector counts each peer's operations, an export holds exactly those the
// given vector lacks, an import adds what is new and keeps the rest.
//
// Blobs carry the real document blob header around a body of its own:
//   "ruvo" | 12 zero bytes | XXH32 of bytes 20.., seed "RUVO", u32 LE | mode: u16 BE | body
//   body (mode 4 updates, mode 3 snapshot): blocks of
//     len: LEB128 | peer: u64 LE | start: u32 LE | ops: (len: LEB128 | op bytes)...
// A snapshot holds every operation and replaces an empty document's log whole.

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "core/note/doc_seams.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::core::testing {

class UpdateLogDoc final : public UpdateExchangeDoc {
 public:
  using Op = std::vector<std::uint8_t>;
  using Log = std::map<crdt::PeerID, std::vector<Op>>;

  void edit(crdt::PeerID peer, Op op) { log_[peer].push_back(std::move(op)); }
  const Log& log() const { return log_; }
  bool fail_export = false;  // exports fail, as an engine error would
  bool fail_import = false;  // imports fail likewise

  crdt::VersionVector oplog_vv() const override {
    crdt::VersionVector vv;
    for (const auto& [peer, ops] : log_) vv.set_max(peer, crdt::Counter(ops.size()));
    return vv;
  }

  std::expected<std::vector<std::uint8_t>, crdt::CrdtError> export_updates(
      const crdt::VersionVector& from) const override {
    if (fail_export) return std::unexpected(crdt::CrdtError::unknown("export refused"));
    return blob(4, from);
  }
  std::vector<std::uint8_t> export_snapshot() const { return blob(3, {}); }

  std::expected<void, crdt::CrdtError> import(std::span<const std::uint8_t> b) override {
    using crdt::CrdtError;
    if (fail_import) return std::unexpected(CrdtError::unknown("import refused"));
    if (b.size() < 22) return std::unexpected(CrdtError::decode_error("Invalid import data"));
    if (!std::equal(b.begin(), b.begin() + 4, "ruvo")) return std::unexpected(CrdtError::decode_error("Invalid magic bytes"));
    const unsigned mode = unsigned(b[20]) << 8 | b[21];
    if (mode != 3 && mode != 4) return std::unexpected(CrdtError::incompatible_future_encoding(mode));
    if (load_le32(b.data() + 16) != XXH32(b.data() + 20, b.size() - 20, kSeed))
      return std::unexpected(CrdtError::of(CrdtError::Kind::DecodeChecksumMismatchError));
    // Read whole before anything changes, so a bad blob leaves the log as it was.
    Log incoming;
    std::map<crdt::PeerID, std::size_t> starts;
    std::size_t pos = 22;
    while (pos < b.size()) {
      std::uint64_t len = 0;
      if (!leb(b, pos, len) || len < 12 || len > b.size() - pos) return std::unexpected(bad_body());
      const std::size_t end = pos + std::size_t(len);
      const auto peer = load_le64(b.data() + pos);
      const auto start = std::size_t(load_le32(b.data() + pos + 8));
      pos += 12;
      auto& ops = incoming[peer];
      if (!ops.empty()) return std::unexpected(bad_body());
      starts[peer] = start;
      while (pos < end) {
        std::uint64_t n = 0;
        if (!leb(b, pos, n) || n > end - pos) return std::unexpected(bad_body());
        ops.emplace_back(b.begin() + std::ptrdiff_t(pos), b.begin() + std::ptrdiff_t(pos + n));
        pos += std::size_t(n);
      }
    }
    if (mode == 3 && log_.empty()) {
      log_ = std::move(incoming);
      return {};
    }
    for (auto& [peer, ops] : incoming) {
      auto& mine = log_[peer];
      const std::size_t start = starts[peer];
      if (start > mine.size()) continue;  // a gap: would wait for the missing ones
      for (std::size_t i = mine.size() - start; i < ops.size(); ++i) mine.push_back(std::move(ops[i]));
    }
    return {};
  }

 private:
  static constexpr std::uint32_t kSeed = 0x4F565552;  // "RUVO" as u32 LE

  static crdt::CrdtError bad_body() { return crdt::CrdtError::decode_error("bad update body"); }
  static void put_leb(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(std::uint8_t(v | 0x80));
    out.push_back(std::uint8_t(v));
  }
  static bool leb(std::span<const std::uint8_t> b, std::size_t& pos, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
      const auto byte = b[pos++];
      v |= std::uint64_t(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  std::vector<std::uint8_t> blob(std::uint8_t mode, const crdt::VersionVector& from) const {
    std::vector<std::uint8_t> out(22, 0);
    std::copy_n("ruvo", 4, out.begin());
    out[21] = mode;
    for (const auto& [peer, ops] : log_) {
      const auto start = std::size_t(std::max<crdt::Counter>(from.get(peer), 0));
      if (start >= ops.size()) continue;
      std::vector<std::uint8_t> block;
      append_le64(block, peer);
      append_le32(block, std::uint32_t(start));
      for (std::size_t i = start; i < ops.size(); ++i) {
        put_leb(block, ops[i].size());
        block.insert(block.end(), ops[i].begin(), ops[i].end());
      }
      put_leb(out, block.size());
      out.insert(out.end(), block.begin(), block.end());
    }
    const auto sum = XXH32(out.data() + 20, out.size() - 20, kSeed);
    store_le32(out.data() + 16, sum);
    return out;
  }

  Log log_;
};

}  // namespace vael::core::testing
