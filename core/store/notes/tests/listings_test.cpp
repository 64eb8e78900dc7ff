// Note listings: what the store keeps beside a snapshot so that the note
// list and search read a note without opening it. Records count only while
// the head they name is the one stored.

#include <gtest/gtest.h>

#include <random>

#include "core/protocol/record.hpp"
#include "core/store/notes/listings.hpp"
#include "core/store/notes/tests/store_fixture.hpp"

namespace vael::core {
namespace {

using namespace testing;
using store_detail::kCategoriesTable;
using store_detail::kHeadsTable;
using store_detail::kListingsTable;
using store_detail::kNotesTable;
using store_detail::kTextsTable;
using ListingsTest = StoreFixture;

NoteDoc listed_note() {
  auto d = NoteDoc::create("Title \u00C9T\u00C9").value();
  d.set_device_peer(7);
  EXPECT_TRUE(d.set_body("  Body\n\ntext \u039F\u0394\u039F\u03A3 ").has_value());
  EXPECT_TRUE(d.add_attachment("a.bin", "application/octet-stream", 3, std::string(64, 'a')).has_value());
  EXPECT_TRUE(d.add_category("c1").has_value());
  d.set_device_peer(9);
  EXPECT_TRUE(d.edit_body(std::vector<BodyEdit>{{0, 0, "x"}}).has_value());
  return d;
}

// Every note the store walks, by id.
std::map<NoteId, ShownNote> walk(const NoteStore& store, bool with_text) {
  std::map<NoteId, ShownNote> out;
  auto r = store.for_each_shown(with_text, [&](ShownNote&& n) { out.emplace(n.id, std::move(n)); });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

// A note whose snapshot nothing can open, with the records of another.
struct Unopenable final : StoredNote {
  NoteId id;
  NoteShown records;
  NoteId note_id() const override { return id; }
  std::int64_t generation() const override { return 1; }
  void assign_generation(std::int64_t) override {}
  Result<Bytes> export_snapshot() override { return to_bytes("not a snapshot"); }
  std::optional<NoteHead> head() const override { return NoteHead{1, {}, {}}; }
  std::optional<NoteShown> shown() const override { return records; }
};

TEST(ListingCodecTest, RoundTripsAndRefusesEveryCutOrExtendedForm) {
  StoredDigest head{};
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = std::uint8_t(i * 5);
  const auto shown = *listed_note().shown();
  {
    const auto bytes = encode_listing(head, shown.listing);
    auto back = decode_listing(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, head);
    EXPECT_EQ(back->second, shown.listing);
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(decode_listing(ByteView(bytes.data(), n)).has_value()) << "cut at " << n;
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode_listing(longer).has_value());
  }
  {
    const auto bytes = encode_search_text(head, shown.text);
    auto back = decode_search_text(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, shown.text);
    for (std::size_t n = 0; n < bytes.size(); ++n)
      EXPECT_FALSE(decode_search_text(ByteView(bytes.data(), n)).has_value()) << "cut at " << n;
  }
  // Counts no bytes could hold are refused before anything is reserved for them.
  Bytes huge(head.begin(), head.end());
  huge.insert(huge.end(), {0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f});
  EXPECT_FALSE(decode_listing(huge).has_value());
}

TEST(ListingCodecTest, FlippedBytesNeverCrash) {
  const auto bytes = encode_listing(StoredDigest{}, listed_note().shown()->listing);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    for (std::uint8_t bit = 1; bit != 0; bit = std::uint8_t(bit << 1)) {
      auto mutated = bytes;
      mutated[i] ^= bit;
      (void)decode_listing(mutated);
    }
}

TEST(NoteShownTest, TheDocumentGivesWhatTheListShowsAndSearchReads) {
  const auto d = listed_note();
  const auto shown = d.shown().value();
  EXPECT_EQ(shown.listing.title, "Title \u00C9T\u00C9");
  EXPECT_EQ(shown.listing.preview, "x Body text \u039F\u0394\u039F\u03A3");
  EXPECT_EQ(shown.listing.authors, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_EQ(shown.listing.categories, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(shown.listing.attachments, d.attachments());
  EXPECT_EQ(shown.listing.updated_at, d.meta_i64("updated_at"));
  EXPECT_FALSE(shown.listing.is_category);
  EXPECT_EQ(shown.text.title, "title \u00E9t\u00E9");
  EXPECT_EQ(shown.text.preview, "x body text \u03BF\u03B4\u03BF\u03C2");  // final sigma
  EXPECT_EQ(shown.text.body, "x  body\n\ntext \u03BF\u03B4\u03BF\u03C2 ");
  EXPECT_TRUE(NoteDoc::new_category("c").value().shown()->listing.is_category);
}

TEST_F(ListingsTest, SavedRecordsAreReadWithoutOpeningTheNote) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    if (sealed) store.set_cipher(StoreCipher(test_key(9)));
    Unopenable note;
    note.id = id_of(1, sealed);
    note.records = *listed_note().shown();
    {
      auto g = store.lock_note(note.id);
      ASSERT_TRUE(store.save_note(note, g).has_value());
    }
    EXPECT_EQ(is_envelope(*get_raw(kListingsTable, note.id.bytes)), sealed);
    EXPECT_EQ(is_envelope(*get_raw(kTextsTable, note.id.bytes)), sealed);
    auto listed = walk(store, false);
    ASSERT_TRUE(listed[note.id].shown.has_value()) << "the snapshot was opened";
    EXPECT_EQ(listed[note.id].shown->listing, note.records.listing);
    EXPECT_EQ(listed[note.id].shown->text, NoteSearchText{}) << "no text unless asked";
    auto searched = walk(store, true);
    ASSERT_TRUE(searched[note.id].shown.has_value());
    EXPECT_EQ(searched[note.id].shown->text, note.records.text);

    // Gone with the note.
    {
      auto g = store.lock_note(note.id);
      const SnapshotGeneration one = [](const NoteId&, ByteView) -> Result<std::int64_t> { return 1; };
      ASSERT_TRUE(store.delete_note(note.id, g, one).has_value());
    }
    EXPECT_FALSE(get_raw(kListingsTable, note.id.bytes).has_value());
    EXPECT_FALSE(get_raw(kTextsTable, note.id.bytes).has_value());
    EXPECT_FALSE(walk(store, true).contains(note.id));
  }
}

TEST_F(ListingsTest, RecordsOfAnotherHeadAreMadeAgainFromTheSnapshot) {
  auto d = listed_note();
  {
    auto g = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, g).has_value());
  }
  // Saved again by a program that keeps heads but no listings.
  ASSERT_TRUE(d.set_title("behind").has_value());
  const auto stored = d.export_snapshot().value();
  put_raw(kNotesTable, d.id().bytes, stored);
  put_raw(kHeadsTable, d.id().bytes, encode_head(stored_digest(stored), *d.head()));
  EXPECT_EQ(walk(store, false)[d.id()].shown->listing.title, "behind");
  // Made once and kept with a head of their own: now read without the
  // snapshot (replaced behind the store's back, its head left as it is).
  put_raw(kNotesTable, d.id().bytes, to_bytes("not a snapshot"));
  auto listed = walk(store, true);
  ASSERT_TRUE(listed[d.id()].shown.has_value());
  EXPECT_EQ(listed[d.id()].shown->text.title, "behind");

  // Records that do not open are as good as none; a note that does not open is told.
  put_raw(kListingsTable, d.id().bytes, to_bytes("\xE1garbage"));
  listed = walk(store, false);
  EXPECT_FALSE(listed[d.id()].shown.has_value());
  ASSERT_TRUE(listed[d.id()].unreadable.has_value());
  EXPECT_NE(listed[d.id()].unreadable->message().find("import snapshot"), std::string::npos);
}

// Search texts are in one normal form, whichever way the letters were
// written; a text record from before the form was recorded (lower-cased
// only) is stale, and the note's records are made again from its snapshot.
TEST_F(ListingsTest, SearchTextsOfAnEarlierFormAreMadeAgain) {
  auto d = NoteDoc::create("Re\u0301sume\u0301").value();
  ASSERT_TRUE(d.set_body("nai\u0308ve \u00C9TE\u0301").has_value());
  const NoteSearchText want{"r\u00E9sum\u00E9", "na\u00EFve \u00E9t\u00E9", "na\u00EFve \u00E9t\u00E9"};
  EXPECT_EQ(d.shown()->text, want);
  {
    auto g = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, g).has_value());
  }
  // The earlier record: head and the three texts, lower-cased as written.
  RecordWriter w;
  w.fixed(stored_digest(*get_raw(kHeadsTable, d.id().bytes)));
  for (const char* t : {"re\u0301sume\u0301", "nai\u0308ve \u00E9te\u0301", "nai\u0308ve \u00E9te\u0301"}) w.text(t);
  const Bytes earlier = w.take();
  EXPECT_FALSE(decode_search_text(earlier).has_value());
  put_raw(kTextsTable, d.id().bytes, earlier);
  // The snapshot stays the one source: once made again, the records answer without it.
  auto listed = walk(store, true);
  ASSERT_TRUE(listed[d.id()].shown.has_value());
  EXPECT_EQ(listed[d.id()].shown->text, want);
  auto kept = decode_search_text(*get_raw(kTextsTable, d.id().bytes));
  ASSERT_TRUE(kept.has_value()) << "the record was not made again";
  EXPECT_EQ(kept->second, want);
}

TEST_F(ListingsTest, NotesWithoutRecordsGetThemOnFirstRead) {
  // As stored by older programs: with a head, and without one.
  std::vector<NoteDoc> docs;
  for (int i = 0; i < 3; ++i) {
    docs.push_back(listed_note());
    const auto stored = docs.back().export_snapshot().value();
    put_raw(kNotesTable, docs.back().id().bytes, stored);
    if (i == 0) put_raw(kHeadsTable, docs.back().id().bytes, encode_head(stored_digest(stored), *docs.back().head()));
  }
  TestNote plain(id_of(0xff), 1, "no records");  // gives none: listed as unreadable, never kept
  save(plain);
  auto first = walk(store, true);
  ASSERT_EQ(first.size(), 4u);
  for (auto& d : docs) {
    ASSERT_TRUE(first[d.id()].shown.has_value());
    EXPECT_EQ(first[d.id()].shown->listing, d.shown()->listing);
    EXPECT_EQ(first[d.id()].shown->text, d.shown()->text);
    EXPECT_TRUE(get_raw(kListingsTable, d.id().bytes).has_value());
    EXPECT_EQ(store.read_head(d.id()).value()->head, d.head()) << "its head made too";
  }
  EXPECT_TRUE(first[plain.note_id()].unreadable.has_value());
  EXPECT_FALSE(get_raw(kListingsTable, plain.note_id().bytes).has_value());
}

TEST_F(ListingsTest, MigrationSealsRecordsAndTheyStillAnswer) {
  auto d = listed_note();
  {
    auto g = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, g).has_value());
  }
  store.set_cipher(StoreCipher(test_key(5)));
  ASSERT_TRUE(store.migrate_plaintext().has_value());
  const auto listing = get_raw(kListingsTable, d.id().bytes), text = get_raw(kTextsTable, d.id().bytes);
  EXPECT_TRUE(is_envelope(*listing));
  EXPECT_TRUE(is_envelope(*text));
  auto listed = walk(store, true);
  ASSERT_TRUE(listed[d.id()].shown.has_value());
  EXPECT_EQ(listed[d.id()].shown->listing, d.shown()->listing);
  EXPECT_EQ(listed[d.id()].shown->text, d.shown()->text);
  // They name the sealed head: read as they are, not made again.
  EXPECT_EQ(get_raw(kListingsTable, d.id().bytes), listing);
  EXPECT_EQ(get_raw(kTextsTable, d.id().bytes), text);
}

// What the category list shows: id, title and time of each category, in visit order.
using CategoryRows = std::vector<std::tuple<NoteId, std::string, std::int64_t>>;
CategoryRows categories_of(const std::vector<ShownNote>& visited) {
  CategoryRows out;
  for (const auto& n : visited)
    if (n.shown && n.shown->listing.is_category)
      out.emplace_back(n.id, n.shown->listing.title, n.shown->listing.updated_at);
  return out;
}

// A seeded run of every kind of write, by this store and by a program that
// keeps listings but no category index: after each, the categories read
// through the index are those the walk of every note finds, in the same
// order; and once nothing has changed behind the store's back the index
// answers alone, visiting the categories only.
TEST_F(ListingsTest, TheCategoryIndexAnswersAsTheWalkOfEveryNoteDoes) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
  std::vector<NoteId> ids;
  std::int64_t clock = 1000;
  const auto new_doc = [&](bool category) {
    const std::int64_t t = ++clock;
    auto d = category ? NoteDoc::new_category("c" + std::to_string(pick(50)), [t] { return t; })
                      : NoteDoc::create("n", [t] { return t; });
    return std::move(d.value());
  };
  const auto stored_doc = [&](const NoteId& id) -> std::optional<NoteDoc> {
    auto d = store.load_note(id).value();
    return d;
  };
  const auto save_doc = [&](NoteDoc& d) {
    auto g = store.lock_note(d.id());
    ASSERT_TRUE(store.save_note(d, g).has_value());
  };
  // As a program with listings but no index saves: snapshot, head, listing, search text.
  const auto save_as_older = [&](NoteDoc& d) {
    auto txn = store.database()->begin_write().value();
    const auto stored = store::encrypt_value(cell, d.export_snapshot().value());
    {
      auto notes = txn->open_table(kNotesTable).value();
      ASSERT_TRUE(notes.insert(d.id().bytes, stored).has_value());
    }
    const auto head = store::encrypt_value(cell, encode_head(stored_digest(stored), *d.head()));
    {
      auto heads = txn->open_table(kHeadsTable).value();
      ASSERT_TRUE(heads.insert(d.id().bytes, head).has_value());
    }
    const auto shown = *d.shown();
    {
      auto listings = txn->open_table(kListingsTable).value();
      ASSERT_TRUE(
          listings.insert(d.id().bytes, store::encrypt_value(cell, encode_listing(stored_digest(head), shown.listing)))
              .has_value());
    }
    {
      auto texts = txn->open_table(kTextsTable).value();
      ASSERT_TRUE(
          texts.insert(d.id().bytes, store::encrypt_value(cell, encode_search_text(stored_digest(head), shown.text)))
              .has_value());
    }
    ASSERT_TRUE(txn->commit().has_value());
  };
  const auto check = [&](int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<ShownNote> walked, indexed;
    ASSERT_TRUE(store.for_each_shown(false, [&](ShownNote&& n) { walked.push_back(std::move(n)); }).has_value());
    ASSERT_TRUE(store.for_each_category([&](ShownNote&& n) { indexed.push_back(std::move(n)); }).has_value());
    EXPECT_EQ(categories_of(indexed), categories_of(walked));
    // Asked again with nothing changed: from the index alone.
    indexed.clear();
    ASSERT_TRUE(store.for_each_category([&](ShownNote&& n) { indexed.push_back(std::move(n)); }).has_value());
    EXPECT_EQ(categories_of(indexed), categories_of(walked));
    EXPECT_EQ(indexed.size(), categories_of(walked).size()) << "the index was not used";
  };
  check(-1);  // an empty store
  bool migrated = false;
  for (int step = 0; step < 60; ++step) {
    switch (pick(9)) {
      case 0:
      case 1: {  // a new note or category
        auto d = new_doc(pick(2) == 0);
        save_doc(d);
        ids.push_back(d.id());
        break;
      }
      case 2: {  // renamed or edited
        if (ids.empty()) break;
        auto d = stored_doc(ids[pick(ids.size())]);
        ASSERT_TRUE(d.has_value());
        ASSERT_TRUE(d->set_title("r" + std::to_string(pick(50))).has_value());
        save_doc(*d);
        break;
      }
      case 3: {  // deleted here
        if (ids.empty()) break;
        const std::size_t at = pick(ids.size());
        auto g = store.lock_note(ids[at]);
        ASSERT_TRUE(store.delete_note(ids[at], g).has_value());
        ids.erase(ids.begin() + std::ptrdiff_t(at));
        break;
      }
      case 4: {  // deleted by a peer's tombstone
        if (ids.empty()) break;
        const std::size_t at = pick(ids.size());
        auto g = store.lock_note(ids[at]);
        ASSERT_TRUE(store.apply_tombstone(ids[at], unix_now() + 100, 1u << 20, g).has_value());
        ids.erase(ids.begin() + std::ptrdiff_t(at));
        break;
      }
      case 5: {  // a new one by the older program
        auto d = new_doc(pick(2) == 0);
        save_as_older(d);
        ids.push_back(d.id());
        break;
      }
      case 6: {  // renamed by the older program
        if (ids.empty()) break;
        auto d = stored_doc(ids[pick(ids.size())]);
        ASSERT_TRUE(d.has_value());
        ASSERT_TRUE(d->set_title("o" + std::to_string(pick(50))).has_value());
        save_as_older(*d);
        break;
      }
      case 7: {  // a new category by the older program, then a deletion here
        if (ids.empty()) break;
        const std::size_t at = pick(ids.size());
        auto d = new_doc(true);
        save_as_older(d);
        ids.push_back(d.id());
        auto g = store.lock_note(ids[at]);
        ASSERT_TRUE(store.delete_note(ids[at], g).has_value());
        ids.erase(ids.begin() + std::ptrdiff_t(at));
        break;
      }
      default:
        if (!migrated && pick(3) == 0) {  // sealed: every record no longer names its head
          store.set_cipher(StoreCipher(test_key(3)));
          ASSERT_TRUE(store.migrate_plaintext().has_value());
          migrated = true;
        }
    }
    if (pick(3) == 0) check(step);
  }
  check(60);
}

// A note whose kind the store cannot tell (it gives no records) leaves the
// index dropped until every note can be read again.
TEST_F(ListingsTest, ANoteOfUnknownKindDropsTheCategoryIndex) {
  auto c = NoteDoc::new_category("tags").value();
  {
    auto g = store.lock_note(c.id());
    ASSERT_TRUE(store.save_note(c, g).has_value());
  }
  const auto count = [&] {
    std::size_t n = 0;
    EXPECT_TRUE(store.for_each_category([&](ShownNote&&) { ++n; }).has_value());
    return n;
  };
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(count(), 1u);
  static constexpr std::uint8_t kCountKey[] = {'#'};
  EXPECT_TRUE(get_raw(kCategoriesTable, kCountKey).has_value());
  TestNote plain(id_of(0x42), 1, "no records");
  save(plain);
  EXPECT_FALSE(get_raw(kCategoriesTable, kCountKey).has_value());
  EXPECT_EQ(count(), 2u) << "every note walked";
  EXPECT_EQ(count(), 2u) << "not made while a note gives no records";
}

}  // namespace
}  // namespace vael::core
