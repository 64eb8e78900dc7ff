#pragma once

// One container's entry in the container store: its state decoded, or
// still the bytes it was stored with (see crdt/state/container_store/wrapper_header.hpp
// for the entry layout). A stored entry is read in stages: the header when
// the wrapper is built, the value part when a value, map key or text
// length is asked for, and the state part only when the state must be
// changed or walked. A tree has no value part: its first value read decodes
// the whole state.
//
// Bytes are shared: a wrapper that is never decoded hands back the very
// buffer it was built from. Used under the document state's lock.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crdt/arena/shared_arena.hpp"
#include "crdt/common/error.hpp"
#include "crdt/kv_store/shared_bytes.hpp"
#include "crdt/state/container_state.hpp"

namespace vael::crdt {

// A text value with its lengths, counted once.
struct TextValueCache {
  std::uint64_t unicode_len = 0;
  std::uint64_t utf16_len = 0;
  RuvoValue value;  // a String
};

// A map value as its entries; the Map value is built on the first request.
struct MapValueCache {
  std::map<std::string, RuvoValue> entries;
  std::optional<RuvoValue> full;
};

using DecodedValue = std::variant<RuvoValue, TextValueCache, MapValueCache>;

// The stored form of a wrapper not decoded yet.
struct LazyContainerBytes {
  std::optional<std::size_t> value_offset;  // the header's length
  std::optional<std::size_t> state_offset;  // known once the value part is read
  std::optional<DecodedValue> decoded_value;
  SharedBytes bytes;  // the whole entry
};

class ContainerWrapper {
 public:
  // A live state of a registered container: kind, parent and depth from the
  // arena (a depth that cannot be established is fatal). Not flushed.
  static ContainerWrapper new_live(ContainerState state, SharedArena& arena);
  // A stored entry; only its header is read. Flushed. A bad header is
  // DecodeError "Decode container state failed".
  [[nodiscard]] static std::expected<ContainerWrapper, CrdtError> new_from_bytes(SharedBytes bytes);

  ContainerWrapper(ContainerWrapper&&) noexcept = default;
  ContainerWrapper& operator=(ContainerWrapper&&) noexcept = default;

  ContainerType kind() const { return kind_; }
  std::uint64_t depth() const { return depth_; }
  const std::optional<ContainerID>& parent() const { return parent_; }
  bool flushed() const { return flushed_; }
  void set_flushed(bool f) { flushed_ = f; }
  bool is_decoded() const { return std::holds_alternative<ContainerState>(state_); }
  // The lazy form, or null once decoded.
  const LazyContainerBytes* lazy() const { return std::get_if<LazyContainerBytes>(&state_); }
  // The decoded state, or null while lazy.
  ContainerState* state() { return std::get_if<ContainerState>(&state_); }

  // Decode stages; each leaves the wrapper unchanged on failure. `idx` is
  // the container's handle (its kind bits agree with kind()).
  [[nodiscard]] std::expected<void, CrdtError> decode_value(ContainerIdx idx);
  [[nodiscard]] std::expected<void, CrdtError> decode_state(ContainerIdx idx);

  // Reads for entries that passed the store's load check: a decode failure
  // here is a broken invariant (fatal).
  RuvoValue get_value(ContainerIdx idx);
  // The present value under `key`. REQUIRES: a map (fatal for a decoded
  // state of another kind; a lazy non-map answers none).
  std::optional<RuvoValue> get_map_value(ContainerIdx idx, std::string_view key);
  // Text lengths; none when a lazy wrapper's value is not a text.
  // REQUIRES: a decoded state is rich text (fatal otherwise).
  std::optional<std::uint64_t> text_len_unicode(ContainerIdx idx);
  std::optional<std::uint64_t> text_len_utf8(ContainerIdx idx);
  std::optional<std::uint64_t> text_len_utf16(ContainerIdx idx);

  // Whether the value is known (decoded, or cached) and empty; none when
  // the value has not been read. An unknown kind is never empty.
  std::optional<bool> known_value_is_empty();

  // The entry: a lazy wrapper its bytes (it must be flushed, fatal
  // otherwise), a decoded one encoded afresh.
  SharedBytes encode();

 private:
  ContainerWrapper() = default;
  enum class TextUnit { Unicode, Utf8, Utf16 };
  std::optional<std::uint64_t> text_len(ContainerIdx idx, TextUnit unit);
  void must_decode_value(ContainerIdx idx);

  std::optional<ContainerID> parent_;
  std::variant<LazyContainerBytes, ContainerState> state_;
  std::uint64_t depth_ = 1;
  ContainerType kind_;
  bool flushed_ = false;
};

// Whether a value counts as the empty value of a container of `kind`.
bool is_empty_container_value(ContainerType kind, const RuvoValue& v);

// Checks a stored entry the whole way: the key is a container id, the
// header reads and names the key's kind, and the value and state parts
// decode. Nothing is kept.
[[nodiscard]] std::expected<void, CrdtError> check_stored_entry(std::span<const std::uint8_t> key, const SharedBytes& value);

}  // namespace vael::crdt
