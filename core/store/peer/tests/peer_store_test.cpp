/*
 * Checks the peer record's byte layout and the store's behaviour on real database files in
 * temporary directories. Two helpers go round the store to write and read raw values in the same
 * file. As the file can be open only once, raw writes happen before the store opens, and raw reads
 * after an inner scope has destroyed it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/store/peer/peer_store.hpp"
#include "core/testing/support.hpp"

namespace vael::core {
namespace {

using testing::LogCapture;
using testing::TempDir;

// Repeats the store's table spec, which is private to its source file. Name and key type must
// match it, or the raw helpers would not reach the records the store uses.
const db::TableSpec kPeers{"peers", db::TableSpec::Key::Str};

// Pads with '1' to the 64 characters of a real id: "ff" gets 62 of them. The prefix must not
// exceed 64 characters, or the unsigned subtraction wraps.
std::string id_starting(std::string_view prefix) { return std::string(prefix) + std::string(64 - prefix.size(), '1'); }

// Always authorised; the default time of 300 is large enough to need two bytes when encoded.
Peer peer(std::string id, std::optional<std::string> nick = std::nullopt, std::uint64_t at = 300) {
  return Peer{std::move(id), std::move(nick), true, at};
}

// The same fill gives the same key, so a test can rebuild a cipher from its number alone.
StoreCipher test_cipher(std::uint8_t fill) {
  StorageKey key;
  key.bytes.fill(fill);
  return StoreCipher(key);
}

// Writes raw values into "peers.nesk" while no store holds it open.
void write_raw(const std::filesystem::path& dir, const std::vector<std::pair<std::string, Bytes>>& entries) {
  auto db = db::Database::create((dir / "peers.nesk").string());
  // A fatal assertion returns from this helper only, not from the calling test, and needs the
  // function to return void.
  ASSERT_TRUE(db.has_value());
  auto txn = (*db)->begin_write();
  ASSERT_TRUE(txn.has_value());
  {
    auto t = (*txn)->open_table(kPeers);
    ASSERT_TRUE(t.has_value());
    for (const auto& [k, v] : entries)
      ASSERT_TRUE(t->insert(db::Bytes(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), v).has_value());
  }
  ASSERT_TRUE((*txn)->commit().has_value());
}

Bytes read_raw(const std::filesystem::path& dir, const std::string& key) {
  auto db = db::Database::create((dir / "peers.nesk").string());
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal form.
  EXPECT_TRUE(db.has_value());
  auto txn = (*db)->begin_read();
  auto t = txn->open_table(kPeers);
  auto v = t->get(db::Bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  EXPECT_TRUE(v.has_value() && v->has_value());
  auto bytes = (*v)->value();
  // Copied into an owned vector before the transaction and database go out of scope.
  return Bytes(bytes.begin(), bytes.end());
}

// GCC 12 misjudges the bounds of a standard-library copy or compare it inlines here (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST(PeerRecord, EncodesCompactly) {
  const auto id = std::string(64, 'a');
  Bytes want = {0x40};
  want.insert(want.end(), id.begin(), id.end());
  want.insert(want.end(), {0x00, 0x01, 0xAC, 0x02});
  EXPECT_EQ(peer(id).encode(), want);

  auto named = peer(id, std::string(200, 'n'));
  auto bytes = named.encode();
  // Offset 65 follows one length byte and 64 id bytes, so it holds the option flag. The name's
  // length comes next: 200 is 72 (0x48) plus 128, giving C8 01.
  EXPECT_EQ(bytes[65], 0x01);
  EXPECT_EQ(bytes[66], 0xC8);
  EXPECT_EQ(bytes[67], 0x01);
  bytes.push_back(0x77);  // ignored
  EXPECT_EQ(Peer::decode(bytes).value(), named);

  Bytes bad_option = want;
  bad_option[65] = 0x02;
  EXPECT_EQ(Peer::decode(bad_option).error().kind(), RecordError::Kind::BadOption);
}
#pragma GCC diagnostic pop

TEST(PeerStore, FreshDirectoryAndBasicOperations) {
  TempDir tmp;
  // Neither "a" nor "data" exists yet, so open has to create the parent as well.
  const auto dir = tmp.path / "a" / "data";
  LogCapture log;
  auto store = PeerStore::open(dir, CipherCell{});
  ASSERT_TRUE(store.has_value()) << store.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Inserted as ff, 0a, 3c but expected back as 0a, 3c, ff, so a listing in insertion order would
  // fail.
  const auto ff = id_starting("ff"), a0 = id_starting("0a"), c3 = id_starting("3c");
  EXPECT_EQ(store->get(ff).value(), std::nullopt);
  EXPECT_TRUE(log.has({"peers table does not exist yet", ff}));
  EXPECT_TRUE(store->list().value().empty());
  EXPECT_EQ(store->remove(ff).value(), false);

  for (const auto& id : {ff, a0, c3}) ASSERT_TRUE(store->put(peer(id, "n-" + id.substr(0, 2))).has_value());
  // Same id again: the later checks expect three records, not four, with the new name and time.
  ASSERT_TRUE(store->put(peer(ff, "renamed", 400)).has_value());
  auto listed = store->list().value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].endpoint_id, a0);
  EXPECT_EQ(listed[1].endpoint_id, c3);
  EXPECT_EQ(listed[2], peer(ff, "renamed", 400));
  EXPECT_EQ(store->get(ff).value(), peer(ff, "renamed", 400));

  std::string upper = ff;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store->get(upper).value(), std::nullopt);
  // This message differs from the earlier one about a missing table, which shows that the lookup
  // now reaches the table and misses on the key.
  EXPECT_TRUE(log.has({"peer record not found"}));

  EXPECT_EQ(store->remove(c3).value(), true);
  EXPECT_EQ(store->list().value().size(), 2u);

  // A second process (or handle) cannot open the same file.
  auto again = PeerStore::open(dir, CipherCell{});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().chain().front(), "open peers database at " + (dir / "peers.nesk").string());
}

TEST(PeerStore, UnreadableRecordsFailGetAndAreSkippedByList) {
  TempDir tmp;
  const auto good = id_starting("01"), bad = id_starting("02"), sealed = id_starting("03");
  Bytes bad_option = peer(bad).encode();
  bad_option[65] = 0x02;
  // One plain record, one with a broken option flag and one sealed under a key the store is not
  // given.
  write_raw(tmp.path, {{good, peer(good).encode()},
                       {bad, bad_option},
                       {sealed, test_cipher(1).encrypt(peer(sealed).encode())}});

  LogCapture log;
  auto store = PeerStore::open(tmp.path, CipherCell{});
  ASSERT_TRUE(store.has_value());
  auto g = store->get(bad);
  ASSERT_FALSE(g.has_value());
  // The chain runs from the outermost context to the cause.
  EXPECT_EQ(g.error().chain(), (std::vector<std::string>{"deserialize peer record",
                                                         "Found an Option discriminant that wasn't 0 or 1"}));
  auto s = store->get(sealed);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), kNoStorageKeyText);

  auto listed = store->list();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().endpoint_id, good);
  EXPECT_TRUE(log.has({"WARN", "skipping unreadable peer record", bad, "deserialize peer record"}));
  EXPECT_TRUE(log.has({"WARN", "skipping unreadable peer record", sealed}));
}

TEST(PeerStore, MigrationSealsPlainRecords) {
  TempDir tmp;
  const auto id = id_starting("aa");
  {
    CipherCell cell;
    // The store gets a copy of the cell, and the test keeps its own to observe the shared slot.
    auto store = PeerStore::open(tmp.path, cell);
    ASSERT_TRUE(store.has_value());
    auto none = store->migrate_plaintext();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "cannot migrate plaintext values without a storage cipher");

    // No cipher is set yet, so this lands as plain bytes and gives the migration exactly one value
    // to seal.
    ASSERT_TRUE(store->put(peer(id, "plain")).has_value());
    store->set_cipher(test_cipher(7));
    EXPECT_TRUE(cell.has_cipher());  // the engine's handle sees the same slot
    EXPECT_EQ(store->migrate_plaintext().value(), 1u);
    // Values already sealed are recognised and not sealed twice, so a repeat run is harmless and
    // counts 0.
    EXPECT_EQ(store->migrate_plaintext().value(), 0u);
    EXPECT_EQ(store->get(id).value(), peer(id, "plain"));
  }
  const auto raw = read_raw(tmp.path, id);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0], kEnvelopeMarker);
  // Sealing adds a fixed number of bytes, so the size is predictable from the plain encoding.
  EXPECT_EQ(raw.size(), peer(id, "plain").encode().size() + kEnvelopeOverhead);
}

}  // namespace
}  // namespace vael::core
