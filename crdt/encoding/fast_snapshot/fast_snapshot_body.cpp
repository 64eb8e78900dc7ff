/*
 * Turns the three sections of a snapshot into one run of length-prefixed bytes and back. The
 * sections carry no tags, so writer and reader must keep the same order: op log, state, shallow
 * root. The reader copies its input once and cuts each section off the front of that copy. A
 * missing state travels as the one-byte marker in both directions.
 */
#include "crdt/encoding/fast_snapshot/fast_snapshot_body.hpp"

#include <limits>

#include "crdt/encoding/blob_header.hpp"
#include "platform/base/little_endian.hpp"

namespace vael::crdt {

std::expected<void, ExportError> write_fast_snapshot_body(FastSnapshotBody body, std::vector<std::uint8_t>& out) {
  static constexpr std::uint8_t kNoState[] = {kNoStateMarker};
  const std::span<const std::uint8_t> sections[] = {
      body.oplog_bytes.span(),
      body.state_bytes ? body.state_bytes->span() : std::span<const std::uint8_t>(kNoState),
      body.shallow_root_state_bytes.span(),
  };
  // Sizes are checked in a pass of their own, so an oversized section is refused before anything
  // is appended to out.
  std::size_t total = 0;
  for (auto s : sections) {
    if (s.size() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(ExportError::internal_error("a snapshot section of 4 GiB or more"));
    total += 4 + s.size();
  }
  out.reserve(out.size() + total);
  for (auto s : sections) {
    append_le32(out, std::uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return {};
}

std::expected<FastSnapshotBody, CrdtError> split_fast_snapshot_body(std::span<const std::uint8_t> body) {
  const SharedBytes all = SharedBytes::copy_of(body);
  std::span<const std::uint8_t> rest = all.span();
  auto take = [&](const char* too_long) -> std::expected<SharedBytes, CrdtError> {
    auto len = read_snapshot_len_prefix(rest);
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > rest.size()) return std::unexpected(CrdtError::decode_error(too_long));
    // The prefix reader has already moved rest past the four length bytes, so its distance from
    // the start of the copy is where the section begins. For 3, 0, 0, 0, 'o', 'p', 's' start is 4
    // and the slice runs from 4 to 7.
    const std::size_t start = std::size_t(rest.data() - all.data());
    rest = rest.subspan(*len);
    return all.slice(start, start + *len);
  };
  FastSnapshotBody out;
  auto oplog = take("decode_snapshot: invalid oplog bytes length");
  if (!oplog) return std::unexpected(std::move(oplog.error()));
  auto state = take("decode_snapshot: invalid state bytes length");
  if (!state) return std::unexpected(std::move(state.error()));
  auto shallow = take("decode_snapshot: invalid shallow root bytes length");
  if (!shallow) return std::unexpected(std::move(shallow.error()));
  if (!rest.empty()) return std::unexpected(CrdtError::decode_error("decode_snapshot: trailing bytes after snapshot"));
  out.oplog_bytes = std::move(*oplog);
  // Only a section of exactly one marker byte means no state; an empty section, or one holding the
  // marker twice, is kept as state bytes.
  if (!(state->size() == 1 && (*state)[0] == kNoStateMarker)) out.state_bytes = std::move(*state);
  out.shallow_root_state_bytes = std::move(*shallow);
  return out;
}

}  // namespace vael::crdt
