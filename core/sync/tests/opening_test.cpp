/*
 * Starts engines on data directories in chosen states and checks whether the open succeeds, fails
 * or makes a new identity. Most tests follow one path: prepare a directory, run and stop an
 * engine, alter a file in it, open again, then compare error text, captured log lines and file
 * bytes. An engine can hold its stores for a while after stop, so a test that touches the files
 * next first waits until the directory opens again. One test leaves storage aside and checks which
 * protocol names an endpoint accepts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/testing/support.hpp"
#include "core/testing/sync_fixture.hpp"
#include "platform/crypto/random.hpp"

namespace vael::core::testing {
namespace {

class OpeningTest : public SyncTest {};

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so
// comparing contents does not tell a missing file from an empty one; size and existence need their
// own checks.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(OpeningTest, FirstOpenMakesTheIdentityAndAReopenKeepsIt) {
  const auto dir = new_dir();
  LogCapture logs;
  auto engine = start_at(dir);
  EXPECT_TRUE(logs.has({"no storage key persisted yet; store values stay plaintext until first pairing"}));
  EXPECT_TRUE(logs.has({"generated and stored new secret key"}));
  EXPECT_FALSE(engine->storage_encrypted());
  const auto id = engine->endpoint_id();
  std::uint64_t le = 0;
  // The peer id is the first eight bytes of the endpoint id, lowest byte first: bytes 01 02
  // followed by six zeros give 0x0201, or 513. Each byte is widened to 64 bits before the shift,
  // because shifting an int by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) le |= std::uint64_t(id.bytes()[std::size_t(i)]) << (8 * i);
  EXPECT_EQ(engine->peer_id(), le);
  stop(engine);

  // The first start logged that it generated a key; left in the capture, that line would fail the
  // check below that the reopen generated none.
  logs.clear();
  auto again = reopen(dir);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(logs.has({"loaded existing secret key from store"}));
  EXPECT_FALSE(logs.has({"generated and stored new secret key"}));
  // The id is derived again from the loaded seed, so this compares the key itself and not just the
  // log line.
  EXPECT_EQ(net::endpoint_id_from_seed(again->secret_key).value(), id);
}

TEST_F(OpeningTest, SecretKeyOfAnotherLengthFailsTheOpenAndStays) {
  // One byte short and one byte over: a check for only a minimum or only a maximum length would
  // let one of them through.
  for (std::size_t len : {31u, 33u}) {
    const auto dir = new_dir();
    const Bytes bad(len, 7);
    {
      // The inner scope destroys this store before the engine opens the same directory.
      auto store = NoteStore::open(dir, CipherCell{});
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(store->set_meta("secret_key", bad).has_value());
    }
    auto opened = SyncEngine::open(dir);
    ASSERT_FALSE(opened.has_value()) << len;
    EXPECT_EQ(opened.error().message(), "stored secret_key is not 32 bytes");
    // Reading the value straight from the store shows that the failed open neither replaced nor
    // trimmed it.
    auto store = NoteStore::open(dir, CipherCell{});
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->get_meta("secret_key").value(), bad);
  }
}

TEST_F(OpeningTest, PersistedKeyIsInstalledBeforeTheSecretKeyIsWritten) {
  const auto dir = new_dir();
  // Stores made but no identity yet: a key file alone in a new directory
  // would mean its notes file was lost.
  ASSERT_TRUE(NoteStore::open(dir, CipherCell{}).has_value());
  // Both stores are temporaries, gone at the end of their statements, so the files exist but are
  // not held when the engine starts.
  ASSERT_TRUE(PeerStore::open(dir, CipherCell{}).has_value());
  StorageKey key;
  key.bytes.fill(0x5A);
  ASSERT_TRUE(write_storage_key_file(dir, key).has_value());
  LogCapture logs;
  auto engine = start_at(dir);
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->storage_encrypted());
  EXPECT_TRUE(logs.has({"storage key available; activating encryption at rest"}));
  EXPECT_TRUE(logs.has({"startup plaintext migration done", "note_store_values=", "peer_store_values="}));
  stop(engine);
  // Opening can fail while the stopped engine still holds the store, so this tries up to 100
  // times, 50 ms apart, about five seconds in all. The first open that succeeds decides the test;
  // the failure after the loop is reached only if none did.
  for (int i = 0; i < 100; ++i) {
    auto plain = NoteStore::open(dir, CipherCell{});
    if (!plain) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Without the key the new secret key cannot be read: it was sealed.
    EXPECT_FALSE(plain->get_meta("secret_key").has_value());
    return;
  }
  FAIL() << "store stayed locked";
}

TEST_F(OpeningTest, EndpointAcceptsExactlyTheTwoProtocols) {
  auto seed = crypto::random_array<32>();
  auto server = bind_endpoint(rt_.executor(), *seed, loopback());
  ASSERT_TRUE(server.has_value());
  auto client = net::Endpoint::bind(rt_.executor(), *crypto::random_array<32>(), {}, loopback());
  ASSERT_TRUE(client.has_value());
  net::EndpointAddr addr{server->id(), {}};
  addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), server->port()));
  // Each accepted name is paired with the same name at version 2, so a match on the part before
  // the slash would be caught.
  for (auto [alpn, ok] : {std::pair{"vael/1", true}, {"notes-pair/1", true}, {"vael/2", false}, {"notes-pair/2", false}}) {
    const std::string name = alpn;
    auto seen = rt_.block_on([&]() -> asio::awaitable<std::string> {
      // Returns the connection itself: dropping it would close it under the client.
      auto accepted = rt::spawn([ep = *server]() mutable -> asio::awaitable<net::Connection> {
        auto inc = co_await ep.accept();
        // An empty connection stands for a failed accept; the caller tests for it before asking
        // for the protocol name.
        if (!inc) co_return net::Connection{};
        auto c = co_await inc->accept();
        co_return c ? *c : net::Connection{};
      });
      auto c = co_await client->connect(addr, name);
      if (!c) {
        // An accept still waiting here would otherwise run on into the next round and could take
        // its connection.
        accepted.abort();
        // Only a failed handshake counts as refused. Another error returns its own text, so an
        // unreachable server cannot pass for a rejected protocol.
        co_return c.error().kind == net::NetErrorKind::handshake_failed ? "refused" : c.error().text;
      }
      auto got = co_await accepted.join();
      c->close(0, "probe");
      co_return got && *got ? got->alpn() : std::string();
    });
    EXPECT_EQ(seen.value_or(""), ok ? name : std::string("refused")) << name;
  }
}

TEST_F(OpeningTest, EncryptedStoreWhoseKeyIsGoneDoesNotOpenAndIsLeftAlone) {
  const auto dir = new_dir();
  {
    auto engine = start_at(dir);
    StorageKey key;
    key.bytes.fill(0x33);
    ASSERT_TRUE(engine->adopt_storage_key(key).has_value());
    put_note(*engine, {"sealed"});
    stop(engine);
  }
  ASSERT_TRUE(reopen(dir).has_value());  // waits until the engine let go
  std::filesystem::remove(dir / "storage.key");
  // Taken after the reopen above, which may itself write, so the comparison covers only the open
  // that fails.
  const auto notes = file_bytes(dir / "notes.nesk"), peers = file_bytes(dir / "peers.nesk");

  auto opened = SyncEngine::open(dir);
  ASSERT_FALSE(opened.has_value());
  // Finding the prefix at position 0 means "starts with"; the reason that follows it is left
  // unchecked.
  EXPECT_EQ(opened.error().message().rfind("notes.nesk is encrypted at rest but no storage key could be loaded "
                                           "(the secret store was unavailable: ",
                                           0),
            0u)
      << opened.error().message();
  EXPECT_NE(opened.error().message().find("; not opening"), std::string::npos);
  EXPECT_EQ(file_bytes(dir / "notes.nesk"), notes);
  EXPECT_EQ(file_bytes(dir / "peers.nesk"), peers);
}

// A host writes two notes and quits, and its notes file is emptied: the
// next start does not make a new device of it, and touches nothing.
TEST_F(OpeningTest, AnEmptiedNotesFileDoesNotMakeANewDevice) {
  // The two rounds differ in what is left behind: peers.nesk alone, or storage.key as well once a
  // key is adopted. The error has to name exactly those files.
  for (const bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "never paired");
    const auto dir = new_dir();
    auto engine = start_at(dir);
    ASSERT_TRUE(engine);
    const auto id = engine->endpoint_id();
    if (paired) {
      ASSERT_TRUE(engine->peer_store().put(Peer{std::string(64, 'a'), std::nullopt, true, 1}).has_value());
      StorageKey key;
      key.bytes.fill(0x42);
      ASSERT_TRUE(engine->adopt_storage_key(key).has_value());
    }
    put_note(*engine, {"first"});
    put_note(*engine, {"second"});
    stop(engine);
    ASSERT_TRUE(reopen(dir).has_value());  // waits until the engine let go
    const auto notes_file = dir / "notes.nesk";
    const auto kept = file_bytes(notes_file);
    std::filesystem::resize_file(notes_file, 0);  // : > notes.nesk
    const auto peers = file_bytes(dir / "peers.nesk");

    LogCapture logs;
    auto opened = SyncEngine::open(dir);
    // The streamed text is evaluated only when the assertion fails, which is when `opened` holds a
    // value to dereference.
    ASSERT_FALSE(opened.has_value()) << "started as " << net::endpoint_id_from_seed(opened->secret_key)->to_string();
    EXPECT_EQ(opened.error().message().rfind(notes_file.string() + " is empty, but this data directory was in use "
                                             "before (it holds peers.nesk" + (paired ? " and storage.key)" : ")"),
                                             0),
              0u)
        << opened.error().message();
    EXPECT_NE(opened.error().message().find("this device's notes and its identity are missing"), std::string::npos);
    EXPECT_FALSE(logs.has({"generated and stored new secret key"}));
    // Still zero bytes: the refused open must not have begun a new store in the file.
    EXPECT_EQ(std::filesystem::file_size(notes_file), 0u);
    EXPECT_EQ(file_bytes(dir / "peers.nesk"), peers);

    // Gone altogether: the same.
    std::filesystem::remove(notes_file);
    opened = SyncEngine::open(dir);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message().rfind(notes_file.string() + " is missing, but", 0), 0u)
        << opened.error().message();
    EXPECT_FALSE(std::filesystem::exists(notes_file));

    // Put back, it is the same device with its notes.
    std::ofstream(notes_file, std::ios::binary) << kept;
    auto back = start_at(dir);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->endpoint_id(), id);
    EXPECT_EQ(back->note_store().list_note_ids().value().size(), 2u);
    stop(back);
  }
}

// A paired device's peers file is emptied: the next start does not go on
// without its pairings, says so, and touches nothing; put back, the pairing
// is there again.
TEST_F(OpeningTest, AnEmptiedPeersFileDoesNotDropThePairings) {
  const auto dir = new_dir();
  const std::string partner(64, 'a');
  auto engine = start_at(dir);
  ASSERT_TRUE(engine);
  const auto id = engine->endpoint_id();
  ASSERT_TRUE(engine->peer_store().put(Peer{partner, std::nullopt, true, 1}).has_value());
  stop(engine);
  ASSERT_TRUE(reopen(dir).has_value());  // waits until the engine let go
  const auto peers_file = dir / "peers.nesk";
  const auto kept = file_bytes(peers_file);
  const auto notes = file_bytes(dir / "notes.nesk");
  std::filesystem::resize_file(peers_file, 0);

  LogCapture logs;
  auto opened = SyncEngine::open(dir);
  ASSERT_FALSE(opened.has_value());
  // Compared whole, not by prefix, so the advice on how to recover is fixed by this test too.
  EXPECT_EQ(opened.error().message(),
            peers_file.string() +
                " is empty, but this data directory was in use before (it holds notes.nesk): this device's pairings "
                "are missing, so it does not start without them; restore peers.nesk from a backup, or delete it to "
                "pair this device again");
  EXPECT_TRUE(logs.has({"ERROR", "peers file lost; not opening"}));
  EXPECT_EQ(std::filesystem::file_size(peers_file), 0u);
  EXPECT_EQ(file_bytes(dir / "notes.nesk"), notes);

  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the engine opens the file.
  std::ofstream(peers_file, std::ios::binary) << kept;
  auto back = start_at(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint_id(), id);
  auto peer = back->peer_store().get(partner);
  // Two layers: the outer one is empty when the read fails, the inner one when no such peer is
  // stored.
  ASSERT_TRUE(peer.has_value() && peer->has_value());
  EXPECT_TRUE((*peer)->authorized);
  stop(back);
}

// Nothing in the directory says a device lived there: it starts as a new one.
TEST_F(OpeningTest, ANewDataDirectoryStillStartsFresh) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"missing directory", [](const std::filesystem::path& d) { std::filesystem::remove_all(d); }},
      {"empty directory", [](const std::filesystem::path&) {}},
      {"only the background flag", [](const std::filesystem::path& d) { std::ofstream(d / "background.enabled") << "0"; }},
      {"empty stores of a first start cut short",
       [](const std::filesystem::path& d) {
         // Both files are created with zero length. Two empty stores count as a fresh start, while
         // one empty store beside a used one is refused in the tests above.
         std::ofstream(d / "notes.nesk").flush();
         std::ofstream(d / "peers.nesk").flush();
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const auto dir = new_dir();
    make(dir);
    LogCapture logs;
    auto engine = start_at(dir);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(logs.has({"generated and stored new secret key"}));
    EXPECT_TRUE(engine->note_store().list_note_ids().value().empty());
    stop(engine);
  }
}

}  // namespace
}  // namespace vael::core::testing
