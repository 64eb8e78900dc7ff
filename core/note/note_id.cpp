/*
 * Makes the ids and hashes of the note model from random bytes or hex text and writes them back as
 * text. Both parse_hex calls go through parse_fixed, which trims, checks the length and then
 * decodes; they differ in the byte count and in the name that the length error carries.
 */
#include "core/note/note_id.hpp"

#include <fmt/format.h>

#include "platform/base/utf8.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"

namespace vael::core {

namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> parse_fixed(std::string_view text, std::string_view what) {
  text = trim_unicode_white_space(text);
  // Checked before decoding, so a text that is both too short and not hex is refused for its
  // length.
  if (text.size() != 2 * N)
    return std::unexpected(
        Error(ErrorKind::InvalidInput, fmt::format("{} must be {} hex chars, got {}", what, 2 * N, text.size())));
  // Left uninitialised: it is returned just when from_hex_into has succeeded.
  std::array<std::uint8_t, N> out;
  if (auto r = crypto::from_hex_into(text, out); !r)
    return std::unexpected(Error(ErrorKind::InvalidInput, r.error().message()));
  return out;
}

}  // namespace

Result<NoteId> NoteId::generate() {
  auto bytes = crypto::random_array<16>();
  if (!bytes) return std::unexpected(Error(kind_of(bytes.error()), bytes.error().message()));
  NoteId id{*bytes};
  VAEL_DEBUG("vael_core::note", "generated new note id", {"note_id", id.to_hex()});
  return id;
}

Result<NoteId> NoteId::parse_hex(std::string_view text) {
  auto bytes = parse_fixed<16>(text, "note id");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return NoteId{*bytes};
}

std::string NoteId::to_hex() const { return crypto::to_hex(bytes); }

Result<BlobHash> BlobHash::parse_hex(std::string_view text) {
  auto bytes = parse_fixed<32>(text, "blob hash");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return BlobHash{*bytes};
}

std::string BlobHash::to_hex() const { return crypto::to_hex(bytes); }

}  // namespace vael::core
