/*
 * Holds one container either as its stored bytes or as a decoded state, and moves it from the
 * first form to the second on demand. new_from_bytes reads the header, decode_value caches the
 * value part and finds where the state part starts, and decode_state uses both to build the state
 * that replaces the bytes. Reads of values, map keys and text lengths stop at the cached value
 * where they can. encode hands back the stored buffer while the wrapper is lazy, and otherwise
 * writes the header and state anew.
 */
#include "crdt/state/container_store/container_wrapper.hpp"

#include "crdt/state/container_store/wrapper_header.hpp"
#include "crdt/state/list_state_codec.hpp"
#include "crdt/state/map_state_codec.hpp"
#include "crdt/state/movable_list_state_codec.hpp"
#include "crdt/state/richtext_state_codec.hpp"
#include "crdt/state/tree_state_codec.hpp"
#include "crdt/state/value_parts.hpp"
#include "crdt/utils/utf16.hpp"
#include "platform/base/error.hpp"

namespace vael::crdt {

namespace {

using K = ContainerType::Kind;

// The read methods return plain values and have no way to report an error, so a failed decode ends
// the process here.
[[noreturn]] void stored_state_broken(const CrdtError& e) {
  vael::fatal("a checked stored container state failed to decode: " + e.message());
}

RuvoValue value_of(const DecodedValue& v) {
  if (const auto* p = std::get_if<RuvoValue>(&v)) return *p;
  if (const auto* t = std::get_if<TextValueCache>(&v)) return t->value;
  return RuvoValue::null();  // maps are answered by the caller, which builds the full value
}

// The entries are copied into the full value, not moved, because key lookups and decode_state
// still read them afterwards. Later calls return the value kept in m.full.
RuvoValue map_full_value(MapValueCache& m) {
  if (!m.full) {
    ValueMap out;
    out.reserve(m.entries.size());
    for (const auto& [k, v] : m.entries) out.emplace(k, v);
    m.full = RuvoValue::from_map(std::move(out));
  }
  return *m.full;
}

}  // namespace

ContainerWrapper ContainerWrapper::new_live(ContainerState state, SharedArena& arena) {
  const ContainerIdx idx = state.idx();
  ContainerWrapper w;
  auto id = arena.get_container_id(idx);
  if (!id) vael::fatal("a container state of an unregistered index");
  w.kind_ = id->kind();
  // A container without a parent in the arena keeps parent_ empty, while a parent index that has
  // no id is fatal.
  if (auto p = arena.get_parent(idx)) {
    auto pid = arena.get_container_id(*p);
    if (!pid) vael::fatal("a container's parent is not registered");
    w.parent_ = std::move(*pid);
  }
  auto depth = arena.get_depth(idx);
  // A depth of 0 is refused along with a missing one, so a live wrapper has a depth of at least 1.
  if (!depth || *depth == 0) vael::fatal("the depth of a container cannot be established");
  w.depth_ = *depth;
  w.state_ = std::move(state);
  w.flushed_ = false;
  return w;
}

std::expected<ContainerWrapper, CrdtError> ContainerWrapper::new_from_bytes(SharedBytes bytes) {
  auto h = read_wrapper_header(bytes.span());
  if (!h) return std::unexpected(h.error());
  ContainerWrapper w;
  w.kind_ = h->header.kind;
  w.depth_ = h->header.depth;
  w.parent_ = std::move(h->header.parent);
  // The header's length is also the offset of the value part, so the header need not be parsed
  // again. The buffer is moved last, after the header has been read from it.
  w.state_ = LazyContainerBytes{h->len, std::nullopt, std::nullopt, std::move(bytes)};
  w.flushed_ = true;
  return w;
}

// Does nothing when the state is decoded or the value is already cached, so callers may repeat it
// freely. On success the wrapper either holds a cached value and a state offset or, for a tree, is
// fully decoded.
std::expected<void, CrdtError> ContainerWrapper::decode_value(ContainerIdx idx) {
  auto* lazy = std::get_if<LazyContainerBytes>(&state_);
  if (!lazy || lazy->decoded_value) return {};
  if (!lazy->value_offset) {
    auto h = read_wrapper_header(lazy->bytes.span());
    if (!h) return std::unexpected(h.error());
    lazy->value_offset = h->len;
  }
  // The span runs to the end of the entry, because the value's length is known only after
  // decoding. With a 10-byte header and a value that takes 20 bytes, state_offset becomes 30.
  const auto part = lazy->bytes.span().subspan(*lazy->value_offset);
  std::size_t consumed = 0;
  switch (kind_.kind()) {
    case K::Text: {
      auto v = decode_text_wrapper_value(part);
      if (!v) return std::unexpected(v.error());
      // Both lengths are counted while the string is still in v, before it is moved into the
      // cache.
      const TextLens lens = count_unicode_and_utf16(v->value.as_string()->str());
      consumed = v->consumed;
      lazy->decoded_value = TextValueCache{std::uint64_t(lens.unicode), std::uint64_t(lens.utf16), std::move(v->value)};
      break;
    }
    case K::Map: {
      auto v = decode_map_wrapper_value(part);
      if (!v) return std::unexpected(v.error());
      consumed = v->consumed;
      lazy->decoded_value = MapValueCache{std::move(v->value), std::nullopt};
      break;
    }
    case K::List:
    case K::MovableList: {
      auto v = decode_list_wrapper_value(part);
      if (!v) return std::unexpected(v.error());
      consumed = v->consumed;
      lazy->decoded_value = RuvoValue::from_list(std::move(v->value));
      break;
    }
    case K::Counter: {
      auto v = decode_counter_value(part);
      if (!v) return std::unexpected(v.error());
      // A counter is all value: consuming the whole rest puts state_offset at the end of the
      // entry, so decode_state expects an empty state part.
      consumed = part.size();
      lazy->decoded_value = RuvoValue::from_double(*v);
      break;
    }
    case K::Unknown: lazy->decoded_value = RuvoValue::null(); break;
    case K::Tree: {
      auto tree = decode_tree_state(idx, part);
      if (!tree) return std::unexpected(tree.error());
      // This assignment destroys the lazy form that the lazy pointer refers to, so the case has to
      // return here and not reach the offset update below the switch.
      state_ = ContainerState::from(idx, std::move(*tree));
      return {};
    }
  }
  lazy->state_offset = *lazy->value_offset + consumed;
  return {};
}

std::expected<void, CrdtError> ContainerWrapper::decode_state(ContainerIdx idx) {
  if (is_decoded()) return {};
  if (auto r = decode_value(idx); !r) return r;
  // The second test catches a tree, which the value read above has already turned into a decoded
  // state.
  if (is_decoded()) return {};
  auto& lazy = std::get<LazyContainerBytes>(state_);
  // An offset equal to the size is allowed and gives an empty state part, as for a counter.
  if (!lazy.state_offset || *lazy.state_offset > lazy.bytes.size())
    vael::fatal("a lazy container's state offset lies outside its bytes");
  const auto part = lazy.bytes.span().subspan(*lazy.state_offset);
  const DecodedValue& v = *lazy.decoded_value;
  // The result is built in a local because v still refers into state_. Assigning state_ only after
  // the switch also means that a failed decode keeps the bytes and the cached value.
  std::optional<ContainerState> decoded;
  switch (kind_.kind()) {
    case K::Map: {
      auto s = decode_map_state(idx, std::get<MapValueCache>(v).entries, part);
      if (!s) return std::unexpected(s.error());
      decoded = ContainerState::from(idx, std::move(*s));
      break;
    }
    case K::List: {
      auto s = decode_list_state(idx, std::get<RuvoValue>(v).as_list()->get(), part);
      if (!s) return std::unexpected(s.error());
      decoded = ContainerState::from(idx, std::move(*s));
      break;
    }
    case K::MovableList: {
      auto s = decode_movable_list_state(idx, std::get<RuvoValue>(v), part);
      if (!s) return std::unexpected(s.error());
      decoded = ContainerState::from(idx, std::move(*s));
      break;
    }
    case K::Text: {
      auto s = decode_richtext_state(std::get<TextValueCache>(v).value, part);
      if (!s) return std::unexpected(s.error());
      decoded = ContainerState::from(idx, std::move(*s));
      break;
    }
    case K::Counter:
      // Bytes left after the counter's value make the entry invalid.
      if (!part.empty()) return std::unexpected(CrdtError::decode_error("Decode counter state failed"));
      decoded = ContainerState::new_counter(idx, *std::get<RuvoValue>(v).as_double());
      break;
    case K::Unknown: decoded = ContainerState::from(idx, UnknownState{idx}); break;
    case K::Tree: vael::fatal("a tree's value read leaves it lazy");
  }
  state_ = std::move(*decoded);
  return {};
}

void ContainerWrapper::must_decode_value(ContainerIdx idx) {
  if (auto r = decode_value(idx); !r) stored_state_broken(r.error());
}

RuvoValue ContainerWrapper::get_value(ContainerIdx idx) {
  must_decode_value(idx);
  if (ContainerState* s = state()) {
    // A text's value is its runs joined: no need to build its tree.
    if (auto* t = s->as<RichtextContainerState>()) return RuvoValue::from_string(richtext_text(*t));
    return s->get_value();
  }
  // The value can be dereferenced here: must_decode_value either filled it or ended the process,
  // and a decoded state was answered above.
  auto& v = *std::get<LazyContainerBytes>(state_).decoded_value;
  if (auto* m = std::get_if<MapValueCache>(&v)) return map_full_value(*m);
  return value_of(v);
}

// Returns a copy of the value, so the caller does not depend on the wrapper staying in memory. A
// lazy map is searched in its cached entries, without building the full map value or the state.
std::optional<RuvoValue> ContainerWrapper::get_map_value(ContainerIdx idx, std::string_view key) {
  if (ContainerState* s = state()) {
    const MapState* m = s->as<MapState>();
    if (!m) vael::fatal("a map entry asked of a container that is not a map");
    const RuvoValue* v = m->get(key);
    return v ? std::optional<RuvoValue>(*v) : std::nullopt;
  }
  must_decode_value(idx);
  // A value read can decode the whole state, as it does for a tree. The second call then takes the
  // decoded branch at the top, so the recursion goes one level deep.
  if (is_decoded()) return get_map_value(idx, key);
  auto* m = std::get_if<MapValueCache>(&*std::get<LazyContainerBytes>(state_).decoded_value);
  if (!m) return std::nullopt;
  auto it = m->entries.find(std::string(key));
  if (it == m->entries.end()) return std::nullopt;
  return it->second;
}

// The three units differ for the same text: the letter a followed by an emoji beyond the 16-bit
// range counts 2 in Unicode, 5 in UTF-8 and 3 in UTF-16. A lazy text answers from its cache, where
// UTF-8 is the string's byte size; a decoded one asks the rich text state.
std::optional<std::uint64_t> ContainerWrapper::text_len(ContainerIdx idx, TextUnit unit) {
  if (!is_decoded()) {
    must_decode_value(idx);
    if (!is_decoded()) {
      auto* t = std::get_if<TextValueCache>(&*std::get<LazyContainerBytes>(state_).decoded_value);
      if (!t) return std::nullopt;
      switch (unit) {
        case TextUnit::Unicode: return t->unicode_len;
        case TextUnit::Utf8: return t->value.as_string()->str().size();
        case TextUnit::Utf16: return t->utf16_len;
      }
    }
  }
  auto* text = state()->as<RichtextContainerState>();
  if (!text) vael::fatal("a text length asked of a container that is not a text");
  const RichtextState& rs = text->state();
  switch (unit) {
    case TextUnit::Unicode: return rs.len(PosType::Unicode);
    case TextUnit::Utf8: return rs.len(PosType::Bytes);
    case TextUnit::Utf16: return rs.len(PosType::Utf16);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ContainerWrapper::text_len_unicode(ContainerIdx idx) { return text_len(idx, TextUnit::Unicode); }
std::optional<std::uint64_t> ContainerWrapper::text_len_utf8(ContainerIdx idx) { return text_len(idx, TextUnit::Utf8); }
std::optional<std::uint64_t> ContainerWrapper::text_len_utf16(ContainerIdx idx) { return text_len(idx, TextUnit::Utf16); }

// Kinds with a special rule come first; the rest are judged by the shape of the value. A counter
// is empty at exactly 0, a tree when its list has no items, and a null value is not empty for any
// kind.
bool is_empty_container_value(ContainerType kind, const RuvoValue& v) {
  switch (kind.kind()) {
    case K::Unknown: return false;
    case K::Counter: return v.as_double() && *v.as_double() == 0.0;
    case K::Tree: return v.as_list() && v.as_list()->get().empty();
    default: break;
  }
  if (auto* s = v.as_string()) return s->str().empty();
  // Only an empty string makes a text empty, so a text with another kind of value does not reach
  // the container checks below.
  if (kind.kind() == K::Text) return false;
  if (auto* l = v.as_list()) return l->get().empty();
  if (auto* m = v.as_map()) return m->get().empty();
  if (auto* b = v.as_binary()) return b->bytes().empty();
  return false;
}

// Never starts a decode, which lets a flush ask it of each removable root without reading stored
// values.
std::optional<bool> ContainerWrapper::known_value_is_empty() {
  if (kind_.kind() == K::Unknown) return false;
  if (ContainerState* s = state()) {
    // Emptiness of a text needs no materialised tree.
    if (auto* t = s->as<RichtextContainerState>()) return richtext_text(*t).empty();
    return is_empty_container_value(kind_, s->get_value());
  }
  const auto& lazy = std::get<LazyContainerBytes>(state_);
  if (!lazy.decoded_value) return std::nullopt;
  // Maps are tested on their entries because value_of answers null for them, and null would count
  // as not empty.
  if (auto* m = std::get_if<MapValueCache>(&*lazy.decoded_value)) return m->entries.empty();
  return is_empty_container_value(kind_, value_of(*lazy.decoded_value));
}

SharedBytes ContainerWrapper::encode() {
  if (auto* lazy = std::get_if<LazyContainerBytes>(&state_)) {
    // An unflushed wrapper has changes to write, and a lazy one has only its old bytes, so
    // returning those would lose the changes.
    if (!flushed_) vael::fatal("lazy container should be flushed");
    return lazy->bytes;
  }
  std::vector<std::uint8_t> out;
  // The header goes first, since new_from_bytes reads it from the start of the entry and takes
  // what follows as the value part.
  write_wrapper_header(out, WrapperHeader{kind_, depth_, parent_});
  ContainerState& s = std::get<ContainerState>(state_);
  switch (s.tag()) {
    case ContainerState::Tag::List: encode_list_state(*s.as<ListState>(), out); break;
    case ContainerState::Tag::MovableList: encode_movable_list_snapshot(*s.as<MovableListState>(), out); break;
    case ContainerState::Tag::Map: encode_map_state(*s.as<MapState>(), out); break;
    case ContainerState::Tag::Richtext: encode_richtext_state(*s.as<RichtextContainerState>(), out); break;
    case ContainerState::Tag::Tree: encode_tree_state(*s.as<TreeState>(), out); break;
    case ContainerState::Tag::Counter: write_counter_value(out, s.as<CounterState>()->value); break;
    case ContainerState::Tag::Unknown: break;
  }
  return SharedBytes(std::move(out));
}

std::expected<void, CrdtError> check_stored_entry(std::span<const std::uint8_t> key, const SharedBytes& value) {
  auto id = ContainerID::decode(key);
  if (!id) return std::unexpected(CrdtError::decode_error("Decode container id failed"));
  auto w = ContainerWrapper::new_from_bytes(value);
  if (!w) return std::unexpected(w.error());
  // The key and the header each name a kind. If they differed, the wrapper would be stored under
  // an index of the key's kind, and ContainerStore::present would then refuse it.
  if (!(w->kind() == id->kind())) return std::unexpected(CrdtError::decode_error("Decode container state failed"));
  // Any index of the kind serves: the decoded state is dropped again.
  auto idx = ContainerIdx::from_index_and_type(0, id->kind());
  // decode_state runs decode_value first, so this one call tests both parts of the entry.
  return w->decode_state(idx);
}

}  // namespace vael::crdt
