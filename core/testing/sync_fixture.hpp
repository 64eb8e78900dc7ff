#pragma once

// Real engines over loopback QUIC, several per process, assembled as start-up
// does but without the live supervisor (its queue keeps the messages).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <memory>
#include <vector>

#include "core/note/note_doc.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/run.hpp"
#include "core/testing/note_lines.hpp"
#include "core/testing/support.hpp"
#include "platform/crypto/random.hpp"
#include "platform/rt/clock.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core::testing {

// Keeps the desktop secret store out of reach: every engine keeps its key
// in its own data directory.
inline void no_secret_store() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vael-test-bus", 1); }

inline net::EndpointOptions loopback() {
  net::EndpointOptions o;
  o.interfaces = {"lo"};
  return o;
}

// Notes as the sync tests write them: each edit is one line of the body.
inline NoteDoc empty_note(const NoteId& id) { return NoteDoc::from_snapshot(id, {}).value(); }
inline void add_edit(NoteDoc& doc, const std::string& line) {
  auto r = append_line(doc, line);
  EXPECT_TRUE(r.has_value()) << r.error().message();
}
inline std::string attach(NoteDoc& doc, const std::string& hash_text) {
  auto r = doc.add_attachment("file.bin", "application/octet-stream", 0, hash_text);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}
inline std::vector<std::string> edits_of(const NoteDoc& doc) { return body_lines(doc); }

// Real note documents whose first opening of each note moves the manual
// clock on by `step` (or `slow_step` for `slow`): work that takes its time.
class SlowDocs final : public SyncNoteDocs {
 public:
  SlowDocs(rt::ManualClock& clock, std::chrono::seconds step, std::optional<NoteId> slow = std::nullopt,
           std::chrono::seconds slow_step = {})
      : clock_(clock), step_(step), slow_(slow), slow_step_(slow_step) {}
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const override {
    {
      std::lock_guard g(lock_);
      if (opened_.insert(id).second) clock_.advance(slow_ && *slow_ == id ? slow_step_ : step_);
    }
    return docs_->from_snapshot(id, snapshot);
  }

 private:
  rt::ManualClock& clock_;
  std::chrono::seconds step_;
  std::optional<NoteId> slow_;
  std::chrono::seconds slow_step_;
  std::shared_ptr<const SyncNoteDocs> docs_ = note_docs();
  mutable std::mutex lock_;
  mutable std::set<NoteId> opened_;
};

// Real note documents, counting how many were opened.
class CountingDocs final : public SyncNoteDocs {
 public:
  Result<std::unique_ptr<NoteDoc>> from_snapshot(const NoteId& id, ByteView snapshot) const override {
    opened.fetch_add(1);
    return docs_->from_snapshot(id, snapshot);
  }
  mutable std::atomic<std::size_t> opened{0};

 private:
  std::shared_ptr<const SyncNoteDocs> docs_ = note_docs();
};

class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { no_secret_store(); }

  std::filesystem::path new_dir() { return dirs_.emplace_back(std::make_unique<TempDir>())->path; }

  // Opens `dir` and binds its endpoint on loopback.
  std::optional<std::pair<OpenedEngine, net::Endpoint>> open_and_bind(const std::filesystem::path& dir) {
    auto opened = SyncEngine::open(dir);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (!opened) return std::nullopt;
    auto ep = bind_endpoint(rt_.executor(), opened->secret_key, loopback());
    EXPECT_TRUE(ep.has_value()) << ep.error().message();
    if (!ep) return std::nullopt;
    return std::pair{std::move(*opened), std::move(*ep)};
  }

  std::shared_ptr<SyncEngine> start_at(const std::filesystem::path& dir,
                                       std::chrono::seconds handshake_limit = kHandshakeLimit,
                                       std::shared_ptr<const SyncNoteDocs> docs = nullptr) {
    auto bound = open_and_bind(dir);
    if (!bound) return nullptr;
    if (!docs) docs = docs_;
    auto engine = rt_.block_on([&]() -> asio::awaitable<std::shared_ptr<SyncEngine>> {
      co_return SyncEngine::start(bound->second, std::move(bound->first), dir, docs, handshake_limit);
    });
    EXPECT_TRUE(engine.has_value());
    engines_.push_back(*engine);
    return *engine;
  }
  std::shared_ptr<SyncEngine> start() { return start_at(new_dir()); }
  // An engine whose documents open through `docs`.
  std::shared_ptr<SyncEngine> start_with(std::shared_ptr<const SyncNoteDocs> docs) {
    return start_at(new_dir(), kHandshakeLimit, std::move(docs));
  }

  // Closes the engine's endpoint, which ends its accept loop and lets go of
  // its stores, so that the directory can be opened again.
  void stop(std::shared_ptr<SyncEngine>& engine) {
    auto ep = engine->endpoint();
    ASSERT_TRUE(rt_.block_on(ep.close()).has_value());
    std::erase(engines_, engine);
    engine.reset();
  }
  // Opens `dir` again once the stopped engine's tasks have let go of it.
  Result<OpenedEngine> reopen(const std::filesystem::path& dir) {
    for (int i = 0;; ++i) {
      auto opened = SyncEngine::open(dir);
      if (opened || i == 100) return opened;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until `done` holds, looking again at every mark of the engine's
  // pair sessions (a session begun or ended, a record queued or marked).
  bool until_marked(const SyncEngine& e, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto& changed = e.sync_context().pairs->changed();
    auto r = rt_.block_on(rt::timeout(limit, [&]() -> asio::awaitable<void> {
      for (;;) {
        const auto epoch = changed.epoch();
        if (done()) co_return;
        co_await changed.wait_since(epoch);
      }
    }()));
    return r && *r;
  }

  static void authorize(const SyncEngine& at, const SyncEngine& peer, bool authorized = true) {
    ASSERT_TRUE(at.peer_store().put(Peer{peer.endpoint_id().to_string(), std::nullopt, authorized, 1}).has_value());
  }
  static void pair(const SyncEngine& a, const SyncEngine& b) {
    authorize(a, b);
    authorize(b, a);
  }

  std::vector<PeerSyncResult> sync(std::shared_ptr<SyncEngine> e, std::chrono::nanoseconds limit = kPerPeerLimit) {
    auto r = rt_.block_on(sync_all_peers(std::move(e), limit));
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<PeerSyncResult>{});
  }
  static void expect_synced(const std::vector<PeerSyncResult>& results) {
    for (const auto& r : results) EXPECT_TRUE(r.result.has_value()) << r.peer << ": " << r.result.error();
  }

  // A stored note made on `e` with these edits and, unless 0, this generation.
  static NoteId put_note(const SyncEngine& e, std::vector<std::string> edits, std::int64_t gen = 1) {
    auto id = NoteId::generate();
    EXPECT_TRUE(id.has_value());
    store_note(e, *id, edits, gen);
    return *id;
  }
  static void store_note(const SyncEngine& e, const NoteId& id, std::vector<std::string> edits, std::int64_t gen) {
    auto doc = empty_note(id);
    doc.set_device_peer(e.peer_id());
    for (auto& t : edits) add_edit(doc, t);
    if (gen != 0) doc.assign_generation(gen);
    auto saved = raw_save(e.note_store(), doc);
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
  }
  // A stored note that references an attachment held here.
  static NoteId put_with_attachment(const SyncEngine& e, const Bytes& blob) {
    auto hash = e.note_store().put_blob(blob);
    EXPECT_TRUE(hash.has_value());
    const auto id = *NoteId::generate();
    auto doc = empty_note(id);
    doc.set_device_peer(e.peer_id());
    add_edit(doc, "see attached");
    attach(doc, hash->to_hex());
    doc.assign_generation(1);
    EXPECT_TRUE(raw_save(e.note_store(), doc).has_value());
    return id;
  }
  // Stores the snapshot as it is, without the store's generation rule.
  static Result<void> raw_save(const NoteStore& store, NoteDoc& doc) {
    struct AsIs final : StoredNote {
      NoteDoc& d;
      explicit AsIs(NoteDoc& doc) : d(doc) {}
      NoteId note_id() const override { return d.note_id(); }
      std::int64_t generation() const override { return 1; }
      void assign_generation(std::int64_t) override {}
      Result<Bytes> export_snapshot() override { return d.export_snapshot(); }
    } as_is(doc);
    auto g = store.lock_note(doc.note_id());
    return store.save_note(as_is, g);
  }
  // Appends an edit to a stored note as a command would.
  static void edit_note(const SyncEngine& e, const NoteId& id, const std::string& text) {
    auto g = e.note_store().lock_note(id);
    auto doc = load(e, id);
    ASSERT_TRUE(doc);
    doc->set_device_peer(e.peer_id());
    add_edit(*doc, text);
    ASSERT_TRUE(e.note_store().save_note(*doc, g).has_value());
  }
  static std::optional<NoteDoc> load(const SyncEngine& e, const NoteId& id) {
    auto doc = e.note_store().load_note(id);
    EXPECT_TRUE(doc.has_value()) << doc.error().message();
    return doc ? std::move(*doc) : std::nullopt;
  }
  static std::vector<std::string> sorted_edits(const SyncEngine& e, const NoteId& id) {
    auto doc = load(e, id);
    if (!doc) return {};
    auto v = edits_of(*doc);
    std::sort(v.begin(), v.end());
    return v;
  }
  static bool stored(const SyncEngine& e, const NoteId& id) {
    auto s = e.note_store().load_snapshot(id);
    return s && s->has_value();
  }
  // Messages the supervisor would have been given.
  static std::vector<SupervisorMessage> drain(rt::UnboundedReceiver<SupervisorMessage>& rx) {
    std::vector<SupervisorMessage> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The next message within `limit`, or none.
  std::optional<SupervisorMessage> next_message(rt::UnboundedReceiver<SupervisorMessage>& rx,
                                                std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto r = rt_.block_on([&]() -> asio::awaitable<std::optional<SupervisorMessage>> {
      auto m = co_await rt::timeout(limit, rx.recv());
      if (!m) co_return std::nullopt;
      co_return std::move(*m);
    });
    return r ? std::move(*r) : std::nullopt;
  }

  // A connection between two bare "vael/1" endpoints, for scripted peers.
  struct Link {
    net::Endpoint a_ep, b_ep;
    net::Connection a, b;  // a dialled b
  };
  Link link() {
    Link l;
    for (auto* ep : {&l.a_ep, &l.b_ep}) {
      auto bound = net::Endpoint::bind(rt_.executor(), *crypto::random_array<32>(), {kSyncAlpn}, loopback());
      EXPECT_TRUE(bound.has_value());
      *ep = *bound;
    }
    net::EndpointAddr addr{l.b_ep.id(), {}};
    addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), l.b_ep.port()));
    auto r = rt_.block_on([&]() -> asio::awaitable<void> {
      auto server = rt::spawn([ep = l.b_ep]() mutable -> asio::awaitable<net::Connection> {
        auto inc = co_await ep.accept();
        if (!inc) co_return net::Connection{};
        auto c = co_await inc->accept();
        co_return c ? *c : net::Connection{};
      });
      auto c = co_await l.a_ep.connect(addr, kSyncAlpn);
      EXPECT_TRUE(c.has_value());
      if (c) l.a = *c;
      auto s = co_await server.join();
      if (s) l.b = *s;
    });
    EXPECT_TRUE(r.has_value() && l.a && l.b);
    return l;
  }
  // Why the peer closed `conn`; for a caller that knows the peer has closed it.
  // A close travels in one datagram, sent again only in answer to more from
  // this side, and loopback drops datagrams under load: while the close has
  // not arrived, an empty stream now and then asks for it again.
  std::optional<net::NetError> close_from_peer(net::Connection conn) {
    for (int i = 0; i < 80; ++i) {
      if (auto why = conn.close_reason()) return why;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (conn.close_reason()) continue;
      (void)rt_.block_on([conn]() mutable -> asio::awaitable<void> {
        if (auto st = co_await conn.open_bi()) (void)st->send.finish();
      });
    }
    return std::nullopt;
  }
  // Runs both sides at once; each result as its side gave it.
  template <class A, class B>
  std::pair<A, B> both(asio::awaitable<A> a, asio::awaitable<B> b) {
    auto r = rt_.block_on([&]() -> asio::awaitable<std::pair<A, B>> {
      auto other = rt::spawn(std::move(b));
      auto first = co_await std::move(a);
      auto second = co_await other.join();
      co_return std::pair<A, B>{std::move(first), std::move(*second)};
    });
    return std::move(*r);
  }

  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::shared_ptr<const SyncNoteDocs> docs_ = note_docs();
  rt::Runtime rt_{4};
  std::vector<std::shared_ptr<SyncEngine>> engines_;
};

}  // namespace vael::core::testing
