// The container store over its state store: lazy loading, flushing, the
// load check, and the locked key-value operations.

#include "crdt/state/container_store/container_store.hpp"

#include <gtest/gtest.h>

#include "crdt/kv_store/mem_kv_store.hpp"
#include "crdt/state/container_store/kv_locked.hpp"
#include "crdt/state/tests/entry_fixture.hpp"

namespace vael::crdt {
namespace {

using namespace test;
using K = ContainerType::Kind;

// Five roots of five kinds; movable list is the kind left out. The wrapper and diff counts of 5 in
// the tests below rest on this set.
const ContainerID kMeta = ContainerID::root("meta", K::Map);
const ContainerID kBody = ContainerID::root("body", K::Text);
const ContainerID kItems = ContainerID::root("items", K::List);
const ContainerID kTree = ContainerID::root("tree", K::Tree);
const ContainerID kCount = ContainerID::root("count", K::Counter);

using Entries = std::vector<std::pair<SharedBytes, SharedBytes>>;

// Where each entry's bytes live: an entry written again gets a new buffer.
std::map<std::string, const std::uint8_t*> buffers(const SharedKvStore& kv) {
  // Keys are copied into strings because the scanned pairs die with the loop. The addresses are
  // for comparison and are not read through.
  std::map<std::string, const std::uint8_t*> out;
  for (const auto& [k, v] : scan_locked(kv)) out[std::string(k.view())] = v.data();
  return out;
}

// Inserts at entity index 0, so a second call on the same container would put its text in front.
// The byte buffer is static so that it outlives the states built from its slices.
void put_text(ContainerStore& s, ContainerIdx idx, std::string_view text, IdFull id) {
  auto& rs = s.get_or_create_state_mut(idx).as<RichtextContainerState>()->state();
  static AppendOnlyBytes buf;
  rs.insert_at_entity_index(0, buf.push_str(text), id);
}

// A document state of five roots, flushed and exported.
SharedBytes sample_snapshot() {
  // The tests rely on these contents: "meta" has one visible key, "body" has 9 characters, "items"
  // and "tree" have one element each, and "count" is 2.5.
  SharedArena arena;
  ContainerStore s(arena);
  auto meta = s.get_or_create_wrapper(kMeta);
  auto* m = s.get_or_create_state_mut(meta).as<MapState>();
  m->insert("title", MapValue{RuvoValue::from_string("hello"), 1, 7});
  // A map entry without a value stands for a deleted key. It is stored, but it reads as nothing
  // and does not count in the map's value.
  m->insert("gone", MapValue{std::nullopt, 2, 7});
  put_text(s, s.get_or_create_wrapper(kBody), "body text", IdFull{7, 3, 0});
  auto* l = s.get_or_create_state_mut(s.get_or_create_wrapper(kItems)).as<ListState>();
  l->insert(0, RuvoValue::from_i64(5), IdFull{7, 20, 12});
  auto* t = s.get_or_create_state_mut(s.get_or_create_wrapper(kTree)).as<TreeState>();
  EXPECT_TRUE(t->move_node(TreeID{7, 30}, TreeParentId::root(), IdFull{7, 30, 30}, FractionalIndex(), true));
  s.get_or_create_state_mut(s.get_or_create_wrapper(kCount)).as<CounterState>()->value = 2.5;
  // The export below reads the key-value store and not the live states, so the flush has to come
  // first or the edits above would be missing.
  s.flush_and_encode();
  return export_locked(s.kv());
}

// A store filled from a snapshot, together with its arena. The arena is declared first because the
// store is built on it and must be destroyed before it. A failed load is recorded as a test
// failure, but the constructor still finishes.
struct Loaded {
  SharedArena arena;
  ContainerStore store{arena};
  explicit Loaded(const SharedBytes& snapshot) { EXPECT_TRUE(store.decode_state_store(snapshot)); }
  ContainerIdx idx(const ContainerID& id) { return arena.register_container(id); }
};

TEST(ContainerStoreLazy, UntouchedStateExportsTheBytesItCameWith) {
  const SharedBytes snap = sample_snapshot();
  Loaded a(snap);
  // Gives the five entries their wrappers, so the flush below has something to consider. Equal
  // buffer addresses afterwards show that it skipped them, which equal contents alone would not
  // show.
  a.store.load_all_from_kv();
  EXPECT_EQ(a.store.wrapper_count(), 5u);
  auto before = buffers(a.store.kv());
  a.store.flush_and_encode();
  EXPECT_EQ(buffers(a.store.kv()), before);  // nothing written back

  // Without an "fr" entry to take out, the whole export is the imported store.
  EXPECT_EQ(export_locked(a.store.kv()), snap);
  // The exported bytes must also load again and give the same entries as the first snapshot.
  Loaded b(export_locked(a.store.kv()));
  EXPECT_EQ(scan_locked(b.store.kv()), scan_locked(Loaded(snap).store.kv()));
}

TEST(ContainerStoreLazy, OneMapKeyReadBuildsNoStateAndAnEditRewritesOnlyItsEntry) {
  Loaded a(sample_snapshot());
  const auto meta = a.idx(kMeta);
  // A single key is answered from the value part of the entry. The checks below show the cost: the
  // value is decoded and kept in the lazy wrapper, while the full state is not built.
  EXPECT_EQ(a.store.with_map_state(meta, "title"), RuvoValue::from_string("hello"));
  EXPECT_EQ(a.store.with_map_state(meta, "gone"), std::nullopt);
  ContainerWrapper* w = a.store.peek_wrapper(meta);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->is_decoded());
  EXPECT_TRUE(w->lazy()->decoded_value.has_value());

  a.store.load_all_from_kv();
  auto before = buffers(a.store.kv());
  // Asking for mutable state decodes this wrapper and makes it due for writing; the other four
  // stay lazy.
  a.store.get_or_create_state_mut(meta).as<MapState>()->insert("title", MapValue{RuvoValue::from_string("hi"), 9, 7});
  a.store.flush_and_encode();
  auto after = buffers(a.store.kv());
  const std::string meta_key(SharedBytes(kMeta.encode()).view());
  // One assertion covers both directions. For "items" both sides are true, so its buffer must be
  // the old one; for "meta" both are false, so its buffer must have changed.
  for (const auto& [k, p] : before) EXPECT_EQ(after.at(k) == p, k != meta_key) << k;
  for (const ContainerID& id : {kBody, kItems, kTree, kCount})
    EXPECT_FALSE(a.store.peek_wrapper(a.idx(id))->is_decoded());

  // A second flush writes nothing.
  a.store.flush_and_encode();
  EXPECT_EQ(buffers(a.store.kv()), after);
}

TEST(ContainerStoreLazy, TreeValueReadDecodesTheTreeButKeepsItsBytes) {
  Loaded a(sample_snapshot());
  const auto tree = a.idx(kTree);
  // Unlike the map read above, a tree's value needs the decoded state. The wrapper must still
  // count as flushed afterwards, because reading changed nothing and the stored bytes remain good.
  auto v = a.store.with_value(tree);
  ASSERT_TRUE(v && v->as_list());
  EXPECT_EQ(v->as_list()->get().size(), 1u);
  ContainerWrapper* w = a.store.peek_wrapper(tree);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->is_decoded());
  EXPECT_TRUE(w->flushed());
  auto before = buffers(a.store.kv());
  a.store.flush_and_encode();
  EXPECT_EQ(buffers(a.store.kv()), before);
}

TEST(ContainerStoreLazy, RemovableRootsGoOnlyWhenKnownEmpty) {
  SharedArena arena;
  ContainerStore s(arena);
  // Being listed is not enough for removal. The root holds "x" at the first flush and is kept;
  // after the drain its live state is known to be empty, and the next flush takes the entry out.
  s.removable_roots()->ids.insert(kBody);
  const auto body = s.get_or_create_wrapper(kBody);
  put_text(s, body, "x", IdFull{1, 0, 0});
  s.flush_and_encode();
  EXPECT_TRUE(contains_key_locked(s.kv(), kBody.encode()));
  s.get_or_create_state_mut(body).as<RichtextContainerState>()->state().drain_by_entity_index(0, 1);
  s.flush_and_encode();
  EXPECT_FALSE(contains_key_locked(s.kv(), kBody.encode()));

  // An empty listed root stored by a writer that did not list it: kept
  // while its value is unread, removed once it is known empty.
  SharedArena other;
  ContainerStore writer(other);
  // The wrapper is created but never filled. This writer has no removable roots listed, so its
  // flush stores an entry for the empty map.
  writer.get_or_create_wrapper(kMeta);
  writer.flush_and_encode();
  Loaded a(export_locked(writer.kv()));
  a.store.removable_roots()->ids.insert(kMeta);
  // Loading makes the wrapper without reading its value, so the flush cannot tell that the map is
  // empty and leaves the entry alone.
  a.store.load_all_from_kv();
  a.store.flush_and_encode();
  EXPECT_TRUE(contains_key_locked(a.store.kv(), kMeta.encode()));
  // This read is what makes the emptiness known. It still returns a value, that of an empty map,
  // and the next flush removes the entry.
  EXPECT_TRUE(a.store.with_value(a.idx(kMeta)));
  a.store.flush_and_encode();
  EXPECT_FALSE(contains_key_locked(a.store.kv(), kMeta.encode()));
}

TEST(ContainerStoreLazy, FrontiersEntryIsReturnedAndTakenOut) {
  SharedArena arena;
  ContainerStore s(arena);
  s.get_or_create_wrapper(kCount);
  s.get_or_create_state_mut(arena.register_container(kCount)).as<CounterState>()->value = 1;
  s.flush_and_encode();
  // Taken before the frontiers are set, so the two exports differ by the "fr" entry alone.
  auto plain = export_locked(s.kv());
  set_frontiers_locked(s.kv(), Frontiers(ID{4, 9}).encode());
  auto with_fr = export_locked(s.kv());

  Loaded a(plain);
  SharedArena arena_b;
  ContainerStore b(arena_b);
  // The result has two layers: the outer one tells whether the load succeeded, the inner one
  // whether the bytes carried frontiers. Loading the plain export below succeeds with an empty
  // inner layer.
  auto fr = b.decode_state_store(with_fr);
  ASSERT_TRUE(fr);
  EXPECT_EQ(*fr, Frontiers(ID{4, 9}));
  // The entry must be gone after the load, since the remaining keys are read as container ids.
  EXPECT_FALSE(contains_key_locked(b.kv(), frontiers_key()));
  SharedArena arena_c;
  ContainerStore c(arena_c);
  auto none = c.decode_state_store(plain);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST(ContainerStore, KvOnlyContainersAnswerFromTheirCachedValue) {
  Loaded a(sample_snapshot());
  EXPECT_TRUE(a.store.contains(kMeta));
  EXPECT_FALSE(a.store.contains(ContainerID::root("absent", K::Map)));
  const auto meta = a.idx(kMeta);
  auto first = a.store.with_value(meta);
  ASSERT_TRUE(first && first->as_map());
  // The snapshot stored two keys, but "gone" is deleted, so one is left.
  EXPECT_EQ(first->as_map()->get().size(), 1u);
  EXPECT_FALSE(a.store.peek_wrapper(meta)->is_decoded());
  auto second = a.store.with_value(meta);
  EXPECT_EQ(second->as_map()->p, first->as_map()->p);  // the same built value

  const auto body = a.idx(kBody);
  // The outer optional is empty when there is no such container, as for "none" below. The inner
  // one holds the length, here 9 for "body text", found without decoding the state.
  EXPECT_EQ(a.store.with_text_state(body), std::optional<std::optional<std::uint64_t>>(9));
  EXPECT_FALSE(a.store.peek_wrapper(body)->is_decoded());
  EXPECT_EQ(a.store.with_text_state(a.idx(ContainerID::root("none", K::Text))), std::nullopt);

  // A fresh store answers without a state store to ask.
  SharedArena arena;
  ContainerStore fresh(arena);
  EXPECT_FALSE(fresh.contains(kMeta));
  EXPECT_EQ(fresh.with_value(arena.register_container(kMeta)), std::nullopt);
}

TEST(ContainerStore, SlotOfAnotherKindCountsAsAbsent) {
  SharedArena arena;
  ContainerStore s(arena);
  const auto meta = arena.register_container(kMeta);
  const auto items = arena.register_container(kItems);
  // Puts a list state into the slot of a map's index. The lookup must compare kinds: it reports
  // the map as absent, and the mutable access below yields a map state instead of handing out the
  // list.
  s.insert_wrapper(meta, ContainerWrapper::new_live(ContainerState::new_empty(items), arena));
  EXPECT_FALSE(s.contains(kMeta));
  EXPECT_TRUE(s.get_or_create_state_mut(meta).as<MapState>());
}

TEST(ContainerStore, EditsInMemorySurviveLoadAll) {
  Loaded a(sample_snapshot());
  const auto count = a.idx(kCount);
  // Edited before the rest is loaded. The stored entry still says 2.5, so loading must not replace
  // a wrapper that is already in memory; "items", not touched yet, comes from the store as usual.
  a.store.get_or_create_state_mut(count).as<CounterState>()->value = 9;
  a.store.load_all_from_kv();
  EXPECT_EQ(a.store.with_value(count), RuvoValue::from_double(9));
  EXPECT_EQ(a.store.with_value(a.idx(kItems))->as_list()->get().size(), 1u);
}

TEST(ContainerStore, MissingContainerGetsAnEmptyStateOfItsKind) {
  Loaded a(sample_snapshot());
  // This id has no entry in the snapshot, so the state is made empty, with its kind taken from the
  // id.
  const auto fresh = a.idx(ContainerID::normal(3, 3, K::MovableList));
  a.arena.set_parent(fresh, a.idx(kMeta));
  EXPECT_TRUE(a.store.get_or_create_state_mut(fresh).as<MovableListState>());
  // Parents of stored containers come from their entries.
  const auto child = a.idx(ContainerID::normal(3, 4, K::Map));
  // Registering an id does not give it a parent, and no stored entry names this one.
  EXPECT_EQ(a.arena.get_parent(child), std::nullopt);
}

TEST(ContainerStore, TransferRemovesOnlyIdenticalEntries) {
  auto put = [](const SharedKvStore& kv, const char* k, const char* v) {
    std::lock_guard lock(kv->mutex);
    kv->store->set(SharedBytes::from_text(k).span(), SharedBytes::from_text(v));
  };
  auto s = new_state_kv_store();
  put(s, "a", "1");
  put(s, "b", "2");
  // Passing the same store twice takes the single-lock branch, where an entry always matches
  // itself and the store ends up empty.
  transfer_entries_locked(s, s);
  EXPECT_TRUE(is_empty_locked(s));

  auto a = new_state_kv_store(), b = new_state_kv_store();
  put(a, "same", "x");
  put(a, "differs", "1");
  put(a, "only-a", "y");
  put(b, "same", "x");
  put(b, "differs", "2");
  put(b, "only-b", "z");
  transfer_entries_locked(a, b);
  std::vector<std::string> left;
  for (const auto& [k, v] : scan_locked(a)) left.emplace_back(k.view());
  // "same" is gone because key and value both match. "differs" has another value in b and "only-a"
  // has no partner there. The list is in key order because the scan is.
  EXPECT_EQ(left, (std::vector<std::string>{"differs", "only-a"}));
  // The transfer reads b but leaves its three entries in place.
  EXPECT_EQ(scan_locked(b).size(), 3u);
}

// A state store holding the given (key, entry) pairs.
SharedBytes store_of(const std::vector<std::pair<Bytes, Bytes>>& entries) {
  // Used without its mutex, because no other thread can reach the store before it is returned.
  // Keys and entries go in unchecked, which lets the tests store bytes that a load must refuse.
  auto kv = new_state_kv_store();
  for (const auto& [k, v] : entries) kv->store->set(k, SharedBytes(v));
  return export_locked(kv);
}

TEST(ContainerStoreLoadCheck, DamagedEntryFailsAtLoadAndTheStoreTakesAnother) {
  SharedArena arena;
  const auto items = arena.register_container(kItems);
  ListState one(items);
  one.insert(0, RuvoValue::from_i64(1), IdFull{1, 0, 0});
  Bytes good = entry_of(arena, ContainerState::from(items, std::move(one)));
  Bytes damaged = good;
  damaged.pop_back();  // the last id column now runs past the end
  const Bytes empty_map{0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

  struct Case {
    const char* name;
    SharedBytes bytes;
  };
  const Case cases[] = {
      {"damaged state part", store_of({{kItems.encode(), damaged}})},
      {"a map entry under a list id", store_of({{kItems.encode(), empty_map}})},
      {"a key that is no container id", store_of({{Bytes{0x01}, good}})},
      {"a header that does not read", store_of({{kItems.encode(), Bytes{0x01, 0x80}}})},
  };
  for (const auto& c : cases) {
    SharedArena a;
    ContainerStore s(a);
    auto r = s.decode_state_store(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), CrdtError::Kind::DecodeError) << c.name;
    // A refused load must leave nothing behind. That is what allows the same store to take the
    // good entry on the next line.
    EXPECT_TRUE(is_empty_locked(s.kv())) << c.name;
    ASSERT_TRUE(s.decode_state_store(store_of({{kItems.encode(), good}}))) << c.name;
    EXPECT_EQ(s.with_value(a.register_container(kItems))->as_list()->get().size(), 1u) << c.name;
  }
  // Without the check the damage passes the load.
  SharedArena a;
  ContainerStore s(a);
  // The same damaged entry as in the first case, so the check alone makes the difference between
  // refusal and success.
  EXPECT_TRUE(s.decode_state_store(store_of({{kItems.encode(), damaged}}), LoadCheck::Off));
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

TEST(ContainerStoreLoadStores, LaterPartsWinAndParentsAreRegistered) {
  SharedArena w_arena;
  const auto list = w_arena.register_container(kItems);
  const ContainerID child_id = ContainerID::normal(7, 3, K::Map);
  const auto child = w_arena.register_container(child_id);
  // Set before the entries are encoded, so that the child's entry carries its parent. The loading
  // arena learns the link from there, as the child's id does not name the parent.
  w_arena.set_parent(child, list);
  auto entry = [&](ContainerIdx idx, double v) { return entry_of(w_arena, ContainerState::new_counter(idx, v)); };
  const auto count = w_arena.register_container(kCount);
  const SharedBytes shallow = store_of({{kCount.encode(), entry(count, 1)}, {kItems.encode(), entry_of(w_arena, ContainerState::new_empty(list))}});
  const SharedBytes latest = store_of({{kCount.encode(), entry(count, 2)},
                                       {child_id.encode(), entry_of(w_arena, ContainerState::new_empty(child))}});

  SharedArena arena;
  ContainerStore s(arena);
  // Order matters, because a later part overrides an earlier one. The part without bytes in the
  // middle must not make the load fail.
  const SharedBytes parts[] = {shallow, SharedBytes(), latest};
  ASSERT_TRUE(s.load_state_stores(parts));
  EXPECT_TRUE(s.all_loaded());
  // Four entries in two parts but three containers, since "count" is in both. The later value, 2,
  // must win.
  EXPECT_EQ(s.wrapper_count(), 3u);
  EXPECT_EQ(s.with_value(arena.register_container(kCount)), RuvoValue::from_double(2));
  auto parent = arena.get_parent(*arena.id_to_idx(child_id));
  ASSERT_TRUE(parent);
  EXPECT_EQ(arena.get_container_id(*parent), kItems);
  // The child sits directly under the root "items", which gives it depth 2.
  EXPECT_EQ(arena.get_depth(*arena.id_to_idx(child_id)), 2);

  // A damaged entry in either part fails the load before anything is registered.
  Bytes broken = entry(count, 3);
  // One surplus byte after a complete counter entry is enough to make it invalid.
  broken.push_back(0);
  SharedArena arena2;
  ContainerStore s2(arena2);
  // The good part comes first on purpose. An empty registry afterwards shows that both parts were
  // checked before the first id was registered.
  const SharedBytes bad[] = {shallow, store_of({{kCount.encode(), broken}})};
  EXPECT_FALSE(s2.load_state_stores(bad));
  EXPECT_EQ(arena2.registry_len(), 0u);
  EXPECT_TRUE(is_empty_locked(s2.kv()));
  EXPECT_TRUE(s2.load_state_stores(parts));
}

}  // namespace
}  // namespace vael::crdt

namespace vael::crdt {
namespace {

TEST(ContainerStoreReads, TextLengthsAgreeLazyAndDecoded) {
  SharedArena w_arena;
  ContainerStore writer(w_arena);
  // The three characters take 1, 3 and 4 bytes in UTF-8, 8 together. In UTF-16 they take 1, 1 and
  // 2 units, which makes 4. The three lengths differ, so a mix-up of units would show.
  put_text(writer, writer.get_or_create_wrapper(kBody), "a\xE2\x82\xAC\xF0\x9F\x98\x80", IdFull{1, 0, 0});
  writer.flush_and_encode();
  const SharedBytes snap = export_locked(writer.kv());
  for (bool decode : {false, true}) {
    SCOPED_TRACE(decode);
    Loaded a(snap);
    const auto body = a.idx(kBody);
    // The second pass forces the state to be built, so the same checks run against the decoded
    // form. The last check in the loop shows that the reads themselves did not decode the lazy
    // wrapper.
    if (decode) a.store.get_or_create_state_mut(body);
    ContainerWrapper* w = a.store.get_wrapper_mut(body);
    EXPECT_EQ(w->text_len_unicode(body), 3u);
    EXPECT_EQ(w->text_len_utf8(body), 8u);
    EXPECT_EQ(w->text_len_utf16(body), 4u);
    EXPECT_EQ(w->get_value(body), RuvoValue::from_string("a\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_EQ(w->is_decoded(), decode);
  }
  // A lazy wrapper whose value is not a text answers none.
  Loaded a(sample_snapshot());
  EXPECT_EQ(a.store.get_wrapper_mut(a.idx(kItems))->text_len_unicode(a.idx(kItems)), std::nullopt);
}

TEST(ContainerStoreReads, FullStateDiffsDecodeEveryWrapper) {
  Loaded a(sample_snapshot());
  a.store.load_all_from_kv();
  auto diffs = a.store.full_state_diffs(StateDoc{a.arena, nullptr});
  ASSERT_EQ(diffs.size(), 5u);
  for (const auto& [idx, diff] : diffs) {
    ContainerWrapper* w = a.store.peek_wrapper(idx);
    EXPECT_TRUE(w->is_decoded());
    // In contrast to the tree value read above, collecting the diffs leaves the wrappers marked as
    // not flushed.
    EXPECT_FALSE(w->flushed());
  }
  const ContainerIdx idxs[] = {a.idx(kMeta), a.idx(ContainerID::root("never", K::Map)), a.idx(kTree)};
  // An index whose container has no entry is passed over without an error. The result names the
  // ones found, in the order asked for.
  EXPECT_EQ(a.store.load_containers_by_idx(idxs), (std::vector<ContainerID>{kMeta, kTree}));
}

}  // namespace
}  // namespace vael::crdt
