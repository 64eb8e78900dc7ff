// Note heads: what the store keeps beside a snapshot so that sync reads a
// note's generation, version and attachments without opening it. A head
// counts only for the exact stored bytes it was made from.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "core/store/notes/tests/store_fixture.hpp"

namespace vael::core {
namespace {

using namespace testing;
using store_detail::kHeadsTable;
using store_detail::kNotesTable;
using HeadsTest = StoreFixture;

NoteDoc attached_note(std::int64_t gen) {
  auto d = NoteDoc::create("t").value();
  d.set_device_peer(7);
  EXPECT_TRUE(d.set_body("body").has_value());
  EXPECT_TRUE(d.add_attachment("a.bin", "application/octet-stream", 3, std::string(64, 'a')).has_value());
  d.assign_generation(gen);
  return d;
}

NoteHead head_of_doc(const NoteDoc& d) { return NoteHead{d.generation(), d.oplog_vv(), d.attachments()}; }

TEST(HeadCodecTest, RoundTripsAndRefusesEveryCutOrExtendedForm) {
  StoredDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = std::uint8_t(i * 7);
  const auto d = attached_note(-3);
  const auto head = head_of_doc(d);
  const auto bytes = encode_head(digest, head);
  auto back = decode_head(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, digest);
  EXPECT_EQ(back->second, head);
  for (std::size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(decode_head(ByteView(bytes.data(), n)).has_value()) << "cut at " << n;
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(decode_head(longer).has_value());
  // A count no bytes could hold is refused before anything is reserved for it.
  Bytes huge(digest.begin(), digest.end());
  huge.insert(huge.end(), {0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f});
  EXPECT_FALSE(decode_head(huge).has_value());
}

TEST_F(HeadsTest, ASavedNoteHasAHeadForItsStoredBytesOnly) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) store.set_cipher(StoreCipher(test_key(9)));
    auto d = attached_note(4);
    {
      auto g = store.lock_note(d.id());
      ASSERT_TRUE(store.save_note(d, g).has_value());
    }
    EXPECT_EQ(is_envelope(*get_raw(kHeadsTable, d.id().bytes)), sealed);
    auto read = store.read_head(d.id()).value();
    ASSERT_TRUE(read && read->head);
    EXPECT_EQ(*read->head, head_of_doc(d));
    EXPECT_FALSE(read->snapshot.has_value()) << "nothing decrypted for a note with its head";
    auto listed = store.list_heads().value();
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == d.id(); });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->second, head_of_doc(d));

    // Written behind the store's back: the head no longer counts, the snapshot is read.
    ASSERT_TRUE(d.set_title("behind").has_value());
    put_raw(kNotesTable, d.id().bytes, store::encrypt_value(cell, d.export_snapshot().value()));
    read = store.read_head(d.id()).value();
    ASSERT_TRUE(read && !read->head && read->snapshot);
    EXPECT_EQ(NoteDoc::from_snapshot(d.id(), *read->snapshot).value().title(), "behind");
    listed = store.list_heads().value();
    EXPECT_FALSE(listed.front().second.has_value());

    // A head made for other bytes is not kept; one for these is.
    const KeptHead stale{d.id(), StoredDigest{}, head_of_doc(d)};
    EXPECT_EQ(store.put_heads({&stale, 1}).value(), 0u);
    const KeptHead current{d.id(), read->digest, head_of_doc(d)};
    EXPECT_EQ(store.put_heads({&current, 1}).value(), 1u);
    EXPECT_EQ(store.read_head(d.id()).value()->head, head_of_doc(d));

    // Gone with the note.
    {
      auto g = store.lock_note(d.id());
      ASSERT_TRUE(store.delete_note(d.id(), g).has_value());
    }
    EXPECT_FALSE(store.read_head(d.id()).value().has_value());
    EXPECT_FALSE(get_raw(kHeadsTable, d.id().bytes).has_value());
    EXPECT_TRUE(store.list_heads().value().empty());
  }
}

TEST_F(HeadsTest, ADocumentThatGivesNoHeadLeavesNone) {
  auto d = attached_note(2);
  {
    auto g = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, g).has_value());
  }
  TestNote plain(d.id(), 2, "no head");
  save(plain);
  EXPECT_FALSE(get_raw(kHeadsTable, d.id().bytes).has_value());
  auto read = store.read_head(d.id()).value();
  ASSERT_TRUE(read && !read->head);
  EXPECT_EQ(read->deleted_generation, std::nullopt);
  set_deleted_generation(d.id(), 1);
  EXPECT_EQ(store.read_head(d.id()).value()->deleted_generation, 1u);
}

// Sealing rewrites every note's bytes: its head is sealed naming the new
// bytes, and stays current; a head that was stale already stays stale.
TEST_F(HeadsTest, MigrationSealsHeadsNamingTheSealedNotes) {
  auto d = attached_note(3);
  {
    auto g = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, g).has_value());
  }
  auto stale = attached_note(4);
  {
    auto g = store.lock_note(stale.id());
    ASSERT_TRUE(store.save_note(stale, g).has_value());
  }
  TestNote plain(stale.id(), 4, "saved by a program that keeps no heads");
  save(plain);
  store.set_cipher(StoreCipher(test_key(5)));
  ASSERT_TRUE(store.migrate_plaintext().has_value());
  EXPECT_TRUE(is_envelope(*get_raw(kHeadsTable, d.id().bytes)));
  auto read = store.read_head(d.id()).value();
  ASSERT_TRUE(read && read->head) << "the head names the sealed bytes";
  EXPECT_EQ(read->head, head_of_doc(d));
  auto listed = store.list_heads().value();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& [id, head] : listed) EXPECT_EQ(head.has_value(), id == d.id());
  auto old = store.read_head(stale.id()).value();
  ASSERT_TRUE(old && !old->head) << "a stale head stays stale";
}

// A store of notes with heads, without (saved by a program that keeps none),
// with stale ones and not stored at all, some with deletions recorded: read
// in bulk, in any order and with repeats, each comes back as read alone, and
// with its snapshot as loaded alone when snapshots are asked for; their
// deletions read in bulk, stored or not, are those recorded.
TEST_F(HeadsTest, ReadInBulkEqualsReadOneByOneOnASeededStore) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) store.set_cipher(StoreCipher(test_key(3)));
    std::mt19937 rng(sealed ? 59 : 58);
    enum Kind { Absent, WithHead, WithoutHead, StaleHead };
    std::map<NoteId, std::pair<Kind, std::optional<std::uint64_t>>> model;
    std::vector<NoteId> ids;
    for (int i = 0; i < 80; ++i) {
      const auto kind = Kind(rng() % 4);
      NoteId id = id_of(std::uint8_t(i), sealed ? 1 : 0);
      std::optional<std::uint64_t> deleted;
      if (rng() % 3 == 0) deleted = rng() % 9 + 1;
      if (kind == WithHead || kind == StaleHead) {
        auto d = attached_note(std::int64_t(rng() % 5 + 1));
        id = d.id();
        {
          auto g = store.lock_note(id);
          ASSERT_TRUE(store.save_note(d, g).has_value());
        }
        if (kind == StaleHead) {  // other bytes under the same head, as an older program leaves them
          TestNote plain(id, 1, "written over");
          put_raw(kNotesTable, id.bytes, store::encrypt_value(cell, plain.export_snapshot().value()));
        }
      } else if (kind == WithoutHead) {
        TestNote plain(id, std::int64_t(rng() % 4), "no head " + std::to_string(i));
        save(plain);
      }
      if (deleted) set_deleted_generation(id, *deleted);
      model[id] = {kind, deleted};
      ids.push_back(id);
    }
    std::vector<NoteId> asked = ids;
    std::shuffle(asked.begin(), asked.end(), rng);
    for (int i = 0; i < 10; ++i) asked.push_back(ids[rng() % ids.size()]);

    const auto bulk = store.read_heads(asked).value();
    const auto with_snapshots = store.read_heads(asked, NoteStore::Snapshots::Always).value();
    const auto deletions = store.deleted_generations(asked).value();
    ASSERT_EQ(deletions.size(), asked.size());
    ASSERT_EQ(bulk.size(), asked.size());
    ASSERT_EQ(with_snapshots.size(), asked.size());
    for (std::size_t k = 0; k < asked.size(); ++k) {
      const auto& id = asked[k];
      const auto& [kind, deleted] = model[id];
      SCOPED_TRACE(::testing::Message() << "note " << k << " of kind " << int(kind));
      const auto one = store.read_head(id).value();
      EXPECT_EQ(deletions[k], deleted);
      ASSERT_EQ(bulk[k].has_value(), one.has_value());
      ASSERT_EQ(one.has_value(), kind != Absent);
      if (!one) {
        EXPECT_FALSE(with_snapshots[k].has_value());
        continue;
      }
      EXPECT_EQ(bulk[k]->digest, one->digest);
      EXPECT_EQ(bulk[k]->head, one->head);
      EXPECT_EQ(bulk[k]->snapshot, one->snapshot);
      EXPECT_EQ(bulk[k]->deleted_generation, one->deleted_generation);
      EXPECT_EQ(one->head.has_value(), kind == WithHead);
      EXPECT_EQ(one->snapshot.has_value(), kind != WithHead);
      EXPECT_EQ(one->deleted_generation, deleted);
      EXPECT_EQ(one->deleted_generation, store.deleted_generation(id).value());
      ASSERT_TRUE(with_snapshots[k].has_value());
      EXPECT_EQ(with_snapshots[k]->head, one->head);
      EXPECT_EQ(with_snapshots[k]->deleted_generation, one->deleted_generation);
      EXPECT_EQ(with_snapshots[k]->snapshot, store.load_snapshot(id).value());
    }
    EXPECT_TRUE(store.read_heads({}).value().empty());
    EXPECT_TRUE(store.deleted_generations({}).value().empty());
  }
}

}  // namespace
}  // namespace vael::core
