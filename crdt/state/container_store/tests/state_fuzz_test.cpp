// Random and mutated bytes fed to every state decoder and to the store's
// import: an error or a value, never a crash. An entry that passes the
// load check decodes whenever it is used later.

#include <gtest/gtest.h>

#include <random>

#include "crdt/state/container_store/container_store.hpp"
#include "crdt/state/container_store/kv_locked.hpp"
#include "crdt/state/container_store/wrapper_header.hpp"
#include "crdt/state/list_state_codec.hpp"
#include "crdt/state/map_state_codec.hpp"
#include "crdt/state/movable_list_state_codec.hpp"
#include "crdt/state/richtext_state_codec.hpp"
#include "crdt/state/tests/entry_fixture.hpp"
#include "crdt/state/tree_state_codec.hpp"
#include "crdt/state/value_parts.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using K = ContainerType::Kind;

// One valid entry of every kind, with content.
std::vector<std::pair<ContainerID, Bytes>> seeds() {
  // The states are filled through their own methods and encoded with the shared fixture, so
  // mutations start from bytes that are well formed. Having content matters: an empty state would
  // leave the item and id columns with little to damage.
  SharedArena arena;
  std::vector<std::pair<ContainerID, Bytes>> out;
  auto add = [&](const char* name, K kind, auto fill) {
    ContainerID id = ContainerID::root(name, kind);
    auto idx = arena.register_container(id);
    ContainerState s = ContainerState::new_empty(idx);
    fill(s);
    out.emplace_back(id, entry_of(arena, std::move(s)));
  };
  add("m", K::Map, [](ContainerState& s) {
    s.as<MapState>()->insert("a", MapValue{RuvoValue::from_i64(1), 2, 7});
    s.as<MapState>()->insert("b", MapValue{std::nullopt, 3, 8});
  });
  add("l", K::List, [](ContainerState& s) {
    // Inserting at 0 puts later items in front, so the ids run downwards along the list.
    for (int i = 0; i < 3; ++i) s.as<ListState>()->insert(0, RuvoValue::from_string("x"), IdFull{5, Lamport(i + 3), i});
  });
  add("ml", K::MovableList, [](ContainerState& s) {
    auto* m = s.as<MovableListState>();
    // The first item has no element. The second has an element whose ids differ from the item's
    // own, and the third one's agree, so the encoding meets these three forms.
    m->push_decoded_item(IdFull{5, 3, 3}, std::nullopt);
    m->push_decoded_item(IdFull{9, 4, 4}, MovableListState::DecodedElement{IdLp{5, 3}, RuvoValue::from_i64(1), IdLp{6, 9}});
    m->push_decoded_item(IdFull{9, 5, 5}, MovableListState::DecodedElement{IdLp{9, 5}, RuvoValue::null(), IdLp{9, 5}});
  });
  add("t", K::Text, [](ContainerState& s) {
    static AppendOnlyBytes buf;
    // One style object is shared by the start and end anchors below, which the loader has to match
    // up as a pair.
    auto style = std::make_shared<const StyleOp>(
        StyleOp{6, 9, 4, InternalString("bold"), RuvoValue::from_bool(true), TextStyleInfo{1}});
    RichtextStateLoader l;
    RichtextState::push_item_pairing_styles(l, RichtextRopeItem{TextChunk::from_slice(buf.push_str("ab"), IdFull{9, 0, 0})});
    RichtextState::push_item_pairing_styles(l, RichtextRopeItem{StyleAnchor{style, AnchorType::Start}});
    // The counter starts at 2 because "ab" used 0 and 1. This chunk is three bytes but two
    // characters, so byte and character counts differ.
    RichtextState::push_item_pairing_styles(l, RichtextRopeItem{TextChunk::from_slice(buf.push_str("\xC3\xA9z"), IdFull{9, 2, 2})});
    RichtextState::push_item_pairing_styles(l, RichtextRopeItem{StyleAnchor{style, AnchorType::End}});
    *s.as<RichtextContainerState>() = RichtextContainerState(std::move(l));
  });
  add("tr", K::Tree, [](ContainerState& s) {
    auto* t = s.as<TreeState>();
    EXPECT_TRUE(t->move_node(TreeID{1, 0}, TreeParentId::root(), IdFull{1, 1, 0}, FractionalIndex::from_vec({0x80}), true));
    EXPECT_TRUE(t->move_node(TreeID{1, 1}, TreeParentId::node({1, 0}), IdFull{1, 2, 1}, FractionalIndex::from_vec({0x40}), true));
    // A node under the deleted parent, so the entry holds a deleted node as well as live ones.
    EXPECT_TRUE(t->move_node(TreeID{2, 0}, TreeParentId::deleted(), IdFull{2, 3, 0}, FractionalIndex::from_vec({0x41, 2}), true));
  });
  add("c", K::Counter, [](ContainerState& s) { s.as<CounterState>()->value = -3.25; });
  return out;
}

Bytes mutate(std::mt19937_64& g, Bytes b) {
  // Makes one to three changes: flip a bit, overwrite a byte, cut the end off or insert a byte.
  // The first three skip an empty buffer, where the modulo would divide by zero. A cut drops at
  // least one byte, and an insert may also land at the end.
  for (int n = int(g() % 3) + 1; n > 0; --n) {
    switch (g() % 4) {
      case 0:
        if (!b.empty()) b[g() % b.size()] ^= std::uint8_t(1u << (g() % 8));
        break;
      case 1:
        if (!b.empty()) b[g() % b.size()] = std::uint8_t(g());
        break;
      case 2:
        if (!b.empty()) b.resize(g() % b.size());
        break;
      default: b.insert(b.begin() + std::ptrdiff_t(g() % (b.size() + 1)), std::uint8_t(g()));
    }
  }
  return b;
}

// Every decoder over `bytes`, taken as any kind's entry and as bare parts.
void feed(std::span<const std::uint8_t> bytes) {
  (void)read_wrapper_header(bytes);
  (void)decode_list_wrapper_value(bytes);
  (void)decode_text_wrapper_value(bytes);
  (void)decode_map_wrapper_value(bytes);
  (void)decode_counter_value(bytes);
  // Index 0 is made up without an arena. The decoders called here are given none, so nothing has
  // to be registered.
  const auto idx = [](K k) { return ContainerIdx::from_index_and_type(0, k); };
  (void)decode_map_state(idx(K::Map), {{"a", RuvoValue::null()}}, bytes);
  (void)decode_list_state(idx(K::List), {RuvoValue::null(), RuvoValue::from_i64(1)}, bytes);
  (void)decode_movable_list_state(idx(K::MovableList), RuvoValue::from_list({RuvoValue::null()}), bytes);
  (void)decode_richtext_state(RuvoValue::from_string("ab\xC3\xA9"), bytes);
  (void)decode_tree_state(idx(K::Tree), bytes);
  // The same bytes are tried under six kinds, so the kind in the header often disagrees with the
  // index. The wrapper is parsed afresh for each, so an earlier decode cannot influence the next
  // one.
  for (K k : {K::Map, K::List, K::MovableList, K::Text, K::Tree, K::Counter}) {
    auto w = ContainerWrapper::new_from_bytes(SharedBytes::copy_of(bytes));
    if (w) (void)w->decode_state(idx(k));
  }
}

// A store holding one entry under `id`, exported.
SharedBytes store_with(const ContainerID& id, const Bytes& entry) {
  // The entry goes in as it is, which lets damaged bytes reach the load check through a
  // well-formed store.
  auto kv = new_state_kv_store();
  kv->store->set(id.encode(), SharedBytes(entry));
  return export_locked(kv);
}

TEST(StateFuzz, DecodersRefuseOrDecodeAndCheckedEntriesDecodeLater) {
  const auto valid = seeds();
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937_64 g(20261215);
  std::size_t passed = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes b;
    const auto& [id, seed] = valid[g() % valid.size()];
    // One round in four, 750 of the 3000, uses 0 to 47 random bytes. The others damage a valid
    // entry, which gets deeper into the decoders before something is wrong.
    if (i % 4 == 0) {
      b.resize(g() % 48);
      for (auto& x : b) x = std::uint8_t(g());
    } else {
      b = mutate(g, seed);
    }
    feed(b);
    // Past the header too, where the decoders start.
    if (auto h = read_wrapper_header(b)) feed(std::span<const std::uint8_t>(b).subspan(h->len));

    SharedArena arena;
    ContainerStore store(arena);
    // A refusal is a fine outcome and ends the round. From here on the entry has passed the check,
    // so the calls below must not meet an undecodable one.
    if (!store.decode_state_store(store_with(id, b))) continue;
    ++passed;
    const auto idx = arena.register_container(id);
    (void)store.with_value(idx);
    // The value was read first, while the wrapper could still be lazy; this asks for the full
    // state.
    ContainerState& st = store.get_or_create_state_mut(idx);
    (void)st.get_value();
    // A text is built into its tree only here: the pairs it was decoded
    // with must hold up.
    if (auto* t = st.as<RichtextContainerState>()) {
      (void)t->state().len(PosType::Utf16);
      (void)t->collect_value_with_styles();
    }
    // Mutable access was taken above, so this also runs the encoder over states that came from
    // damaged bytes.
    store.flush_and_encode();
  }
  // Guards the test itself: if nearly all inputs were refused, the later steps would hardly run.
  EXPECT_GT(passed, 100u);  // the mutations leave plenty that still decode
}

TEST(StateFuzz, ImportOfDamagedStoreBytes) {
  const auto valid = seeds();
  auto kv = new_state_kv_store();
  // Here the damage hits the exported store as a whole, so its own block format is under test as
  // well as the six entries in it.
  for (const auto& [id, entry] : valid) kv->store->set(id.encode(), SharedBytes(entry));
  const auto exported = export_locked(kv);
  const Bytes good(exported.span().begin(), exported.span().end());
  std::mt19937_64 g(7);
  for (int i = 0; i < 500; ++i) {
    SharedArena arena;
    ContainerStore store(arena);
    if (!store.decode_state_store(SharedBytes(mutate(g, good)))) continue;
    store.load_all_from_kv();
    // Asks for the six original ids even if the damage lost or changed some of them. The answers
    // are ignored; what counts is that the reads return.
    for (const auto& [id, entry] : valid) (void)store.with_value(arena.register_container(id));
  }
}

}  // namespace
}  // namespace vael::crdt
