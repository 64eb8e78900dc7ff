/*
 * Runs the pairing exchange between real endpoints on the loopback interface and checks what both
 * ends return, store, log and close with. A ticket made by the showing device is set pending in
 * its state, a serving coroutine is spawned for the next connection, and then either
 * pair_with_ticket or a hand-driven dialer connects with that ticket. The serving side has to be
 * spawned before the test awaits the dialer, because the two wait on each other's messages.
 * Joining the serving coroutine afterwards gives the handler's result, and from then on the
 * listener's peers, adopted keys and pairing state can be checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/pairing/exchange.hpp"
#include "core/pairing/message.hpp"
#include "core/testing/support.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time_limit.hpp"
#include "platform/testing/net_fixture.hpp"

namespace vael::core {
namespace {

using testing::LogCapture;
using testing::TempDir;

std::uint64_t now_secs() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// One device: an endpoint that speaks "notes-pair/1", its peer store and pairing slots.
struct Device {
  // Declared first so that it is destroyed last: the store opened inside this directory is gone
  // before the directory is.
  TempDir dir;
  net::Endpoint ep;
  // Optional because a store comes from PeerStore::open, which can run no earlier than the
  // constructor body.
  std::optional<PeerStore> peers;
  PairingState state;
  std::mutex adopted_lock;
  std::vector<StorageKey> adopted;  // guarded by adopted_lock
  std::string name;

  Device(rt::Runtime& rt, std::string device_name) : name(std::move(device_name)) {
    auto options = net::testing::loopback_options();
    options.local_lookup = false;
    auto bound = net::Endpoint::bind(rt.executor(), crypto::random_array<32>().value(), {kPairingAlpn}, options);
    EXPECT_TRUE(bound.has_value());
    ep = *bound;
    auto store = PeerStore::open(dir.path, CipherCell{});
    EXPECT_TRUE(store.has_value());
    peers = *store;
  }

  std::string id() const { return ep.id().to_string(); }

  PairingListener listener() {
    // The callback captures this, so the device must stay in place for as long as a handler uses
    // the listener. It takes the lock because handlers run on the runtime while the test body
    // looks at the same vector.
    return PairingListener{state, ep.id(), name, *peers, [this](const StorageKey& key) -> Result<void> {
                             std::lock_guard g(adopted_lock);
                             adopted.push_back(key);
                             return {};
                           }};
  }

  // A fresh pending ticket for this device's loopback address.
  ParsedTicket new_ticket() {
    ParsedTicket t;
    t.secret = crypto::random_array<32>().value();
    t.addr.id = ep.id();
    // The address uses the port the endpoint was really bound to, so a dialer can reach the device
    // from the ticket alone, with local lookup switched off.
    t.addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), ep.port()));
    state.set_pending_ticket(t);
    return t;
  }
};

// Keeps a handle to the connection beside the handler's result. The test can then read the close
// reason after the handler has returned, and the handler's return does not drop the last handle.
// serve_and_drop is the variant for tests that need that drop.
struct Served {
  Result<void> result;
  net::Connection conn;
};

// The next incoming connection, its handshake done.
asio::awaitable<std::expected<net::Connection, Error>> accept_one(Device& d) {
  auto inc = co_await d.ep.accept();
  if (!inc) co_return std::unexpected(Error("endpoint closed"));
  auto conn = co_await inc->accept();
  if (!conn) co_return std::unexpected(Error(conn.error().text));
  co_return std::move(*conn);
}

// The accept loop's part for a connection already taken.
asio::awaitable<Served> serve(Device& d, net::Connection conn) {
  auto listener = d.listener();
  auto r = co_await handle_pairing_connection(listener, conn);
  co_return Served{std::move(r), conn};
}

// The accept loop's part: one incoming connection handed to the listener.
asio::awaitable<Served> serve_one(Device& d) {
  auto conn = co_await accept_one(d);
  // With no connection there was no handler run, so the accept error stands in for its result and
  // the connection stays empty.
  if (!conn) co_return Served{std::unexpected(conn.error()), {}};
  co_return co_await serve(d, std::move(*conn));
}

// As the accept loop serves: the connection goes when the handler returns.
asio::awaitable<Result<void>> serve_and_drop(Device& d) {
  auto conn = co_await accept_one(d);
  if (!conn) co_return std::unexpected(conn.error());
  auto listener = d.listener();
  // The handle is moved in and no copy stays behind. If the handler returned before the dialer had
  // read its answer, nothing here would keep the connection open.
  co_return co_await handle_pairing_connection(listener, std::move(*conn));
}

// A hand-driven dialer for peers that misbehave.
struct RawDialer {
  net::Connection conn;
  net::BiStream stream;
};

// Both parameters are references held across awaits, so the device and the ticket must outlive the
// coroutine, also when it is spawned. The stream is opened but nothing is written; what the
// listener gets to read is up to the test.
asio::awaitable<RawDialer> raw_connect(Device& from, const ParsedTicket& t) {
  auto conn = co_await from.ep.connect(t.addr, kPairingAlpn);
  EXPECT_TRUE(conn.has_value());
  auto s = co_await conn->open_bi();
  EXPECT_TRUE(s.has_value());
  co_return RawDialer{*conn, std::move(*s)};
}

ParsedTicket with_wrong_secret(ParsedTicket t) {
  // Flipping one bit always changes the byte, for example 0x40 becomes 0x41, so the hash sent to
  // the listener differs. The address is untouched: the dial still succeeds and the attempt fails
  // at the secret, not at the connection.
  t.secret[0] ^= 1;
  return t;
}

PairingMessage request_of(const Device& d, const ParsedTicket& t) {
  // A well-formed request: the device's own id and the hash of the ticket's secret, never the
  // secret itself. Given a ticket from with_wrong_secret it is wrong in the hash alone.
  return PairingRequest{d.id(), crypto::blake3(t.secret)};
}

class PairingExchangeTest : public ::testing::Test {
 protected:
  // Comes before the devices because their endpoints are bound to its executor; it is also
  // destroyed after them.
  rt::Runtime rt{4};
  // Both names carry stray white space on purpose. The tests expect the stored forms "Office
  // laptop" (13 characters) and "Home desktop" (12).
  Device listener{rt, "Office  laptop"};
  Device dialer{rt, "\tHome desktop\n"};

  template <class F>
  void run(F body) {
    auto r = rt.block_on(std::move(body));
    // ASSERT_TRUE returns from this helper only, so the checks a test makes after run() still
    // execute. Inside the bodies CO_ASSERT is used instead, because gtest's ASSERT macros contain
    // a plain return, which a coroutine may not have.
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  void expect_no_peers(Device& d) { EXPECT_TRUE(d.peers->list().value().empty()); }
};

TEST_F(PairingExchangeTest, BothSidesStoreEachOtherAndDeriveOneKey) {
  LogCapture log;
  const auto ticket = listener.new_ticket();
  // Setting and then clearing a result shows that a cleared one stays cleared. Were "stale" still
  // there, the poller would take it for a finished pairing and could not notice a gap.
  listener.state.set_just_paired("stale");
  listener.state.clear_just_paired();

  // Polls the showing side's status the way the page does, pending first.
  std::atomic<bool> stop{false}, saw_neither{false}, saw_pending{false};
  std::thread poller([&] {
    while (!stop) {
      // The order of the two reads matters. If pending is already false, the result must have been
      // published before, so the later read has to find it. Read the other way round, a pairing
      // that completes between the two reads would give "not paired" and then "not pending", a
      // false alarm.
      const bool pending = listener.state.pairing_pending();
      const bool paired = listener.state.just_paired().has_value();
      if (pending) saw_pending = true;
      if (!pending && !paired) saw_neither = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  run([&]() -> asio::awaitable<void> {
    auto served = rt.spawn(serve_one(listener));
    auto key = co_await pair_with_ticket(dialer.ep, ticket, dialer.name, *dialer.peers);
    auto s = co_await served.join();
    CO_ASSERT(key.has_value(), key.error().message());
    CO_ASSERT(s.has_value() && s->result.has_value(), "");
    // The lock is held to the end of the body, which is possible because no await follows; a
    // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
    // locked it.
    std::lock_guard g(listener.adopted_lock);
    CO_ASSERT(listener.adopted.size() == 1, "");
    EXPECT_TRUE(listener.adopted[0] == *key);
    // Agreement between the two sides is not enough: the key must also be the one derived from the
    // ticket's secret, with no other input from the exchange.
    EXPECT_TRUE(*key == derive_storage_key(ticket.secret));
    // Read on the listener's handle, this is the close the dialer sent: code 0 and "paired" are
    // how a dialer ends a successful exchange.
    auto why = s->conn.close_reason();
    CO_ASSERT(why.has_value(), "");
    EXPECT_EQ(why->kind, net::NetErrorKind::application_closed);
    EXPECT_EQ(why->code, 0u);
    EXPECT_EQ(why->reason, "paired");
  });
  // The thread uses locals by reference and must be joined before they go out of scope. Joining
  // first also makes the two flags final before they are checked.
  stop = true;
  poller.join();
  EXPECT_TRUE(saw_pending);
  EXPECT_FALSE(saw_neither);
  EXPECT_FALSE(listener.state.pairing_pending());
  EXPECT_EQ(listener.state.just_paired(), dialer.id());

  const auto on_listener = listener.peers->list().value();
  const auto on_dialer = dialer.peers->list().value();
  ASSERT_EQ(on_listener.size(), 1u);
  ASSERT_EQ(on_dialer.size(), 1u);
  EXPECT_EQ(on_listener[0].endpoint_id, dialer.id());
  EXPECT_EQ(on_listener[0].nickname, "Home desktop");
  EXPECT_EQ(on_dialer[0].endpoint_id, listener.id());
  EXPECT_EQ(on_dialer[0].nickname, "Office laptop");
  for (const auto& p : {on_listener[0], on_dialer[0]}) {
    EXPECT_TRUE(p.authorized);
    // The subtraction is unsigned, so a time stamp later than now wraps to a huge number and fails
    // as well. One second of slack covers a second boundary passing between storing and checking.
    EXPECT_LE(now_secs() - p.paired_at, 1u);
  }
  // Neither the secret nor its hash reaches the log, and of the names only their lengths.
  const auto hash_hex = crypto::to_hex(crypto::blake3(ticket.secret));
  EXPECT_TRUE(log.has({"INFO", "pairing: peer name", "nickname_len=12"}));
  EXPECT_TRUE(log.has({"INFO", "pairing: peer name", "nickname_len=13"}));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(hash_hex), std::string::npos) << line;
    // The raw name with two spaces is searched for separately, since a line holding it would not
    // match the normalised "Office laptop". The dialer's raw name contains its normalised form, so
    // one search covers both.
    for (const char* name : {"Home desktop", "Office laptop", "Office  laptop"})
      EXPECT_EQ(line.find(name), std::string::npos) << line;
  }
}

// A hostile dialer keeps trying the wrong secret while another holds a
// connection open without a word; the showing side stays pending, and the
// genuine device then pairs with the real ticket.
TEST_F(PairingExchangeTest, AWrongSecretCostsTheUserNothing) {
  LogCapture log;
  Device intruder{rt, "intruder"};
  Device staller{rt, "staller"};
  const auto ticket = listener.new_ticket();
  const auto wrong = with_wrong_secret(ticket);
  run([&]() -> asio::awaitable<void> {
    // The silent connection is taken before anyone else dials, so no attempt below is served it.
    auto dialing = rt.spawn(raw_connect(staller, ticket));  // a stream opened, nothing sent on it
    // Accepting has to happen while the dial is in progress, since the handshake needs both ends;
    // that is why the dial is spawned and joined only afterwards.
    auto taken = co_await accept_one(listener);
    CO_ASSERT(taken.has_value(), "");
    auto quiet = co_await dialing.join();
    CO_ASSERT(quiet.has_value(), "");
    auto stalled = rt.spawn(serve(listener, std::move(*taken)));
    for (int attempt = 1; attempt <= 20; ++attempt) {
      auto served = rt.spawn(serve_one(listener));
      auto key = co_await pair_with_ticket(intruder.ep, wrong, intruder.name, *intruder.peers);
      CO_ASSERT(!key.has_value(), "");
      // Joining before the next round means the failure has been counted by then, so the switch
      // from reading to refusing falls at an exact attempt number.
      auto s = co_await served.join();
      CO_ASSERT(s.has_value(), "");
      // Up to kFailuresPerSource the request is read and judged, and the handler reports the
      // mismatch. From the next attempt on, the dialer gets a close with code 1 and the handler
      // returns success, since turning a source away is normal work.
      if (attempt <= int(PairingAttempts::kFailuresPerSource)) {
        EXPECT_EQ(key.error().message(), "pairing rejected by peer: secret mismatch") << attempt;
        CO_ASSERT(!s->result.has_value(), "");
        EXPECT_EQ(s->result.error().message(), "pairing: secret hash mismatch");
      } else {
        // Refused at once: it costs the showing side a handshake, not a read.
        EXPECT_NE(key.error().message().find("code 1: too many pairing attempts"), std::string::npos)
            << attempt << ": " << key.error().message();
        EXPECT_TRUE(s->result.has_value()) << attempt;
      }
      EXPECT_TRUE(listener.state.pairing_pending()) << attempt;
    }
    EXPECT_TRUE(log.has({"WARN", "pairing: too many failed attempts from this source; refusing", intruder.id()}));

    // Failures are counted by source, so the intruder's used-up allowance does not touch the
    // dialer. The stalled handler is still waiting at this point too, and must not block this one.
    auto genuine = rt.spawn(serve_one(listener));
    auto key = co_await pair_with_ticket(dialer.ep, ticket, dialer.name, *dialer.peers);
    CO_ASSERT(key.has_value(), key.error().message());
    EXPECT_TRUE(*key == derive_storage_key(ticket.secret));
    auto g = co_await genuine.join();
    CO_ASSERT(g.has_value() && g->result.has_value(), (g && !g->result ? g->result.error().message() : ""));

    // Single use: with the ticket spent, the silent one has nothing left to wait for.
    quiet->conn.close(0, "gone");
    auto st = co_await stalled.join();
    CO_ASSERT(st.has_value() && !st->result.has_value(), "");
    auto late = rt.spawn(serve_one(listener));
    auto again = co_await pair_with_ticket(dialer.ep, ticket, dialer.name, *dialer.peers);
    CO_ASSERT(!again.has_value(), "");
    EXPECT_NE(again.error().message().find("code 1: no pending pairing ticket"), std::string::npos)
        << again.error().message();
    auto s2 = co_await late.join();
    CO_ASSERT(s2.has_value(), "");
    EXPECT_TRUE(s2->result.has_value());  // refusing is not an error of the handler
  });
  EXPECT_FALSE(listener.state.pairing_pending());
  EXPECT_EQ(listener.state.just_paired(), dialer.id());
  const auto peers = listener.peers->list().value();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].endpoint_id, dialer.id());
  expect_no_peers(intruder);
  std::lock_guard g(listener.adopted_lock);
  EXPECT_EQ(listener.adopted.size(), 1u);
}

// An attempt that never sends its request holds nothing past the proof limit.
TEST_F(PairingExchangeTest, ARequestThatNeverComesEndsAtTheProofLimit) {
  // Time in this test is moved by hand, so the limit can pass without a real wait.
  rt::ManualClock clock;
  const auto ticket = listener.new_ticket();
  run([&]() -> asio::awaitable<void> {
    auto served = rt.spawn(serve_one(listener));
    auto d = co_await raw_connect(dialer, ticket);
    // A length without its payload: the listener is left reading the rest.
    const std::vector<std::uint8_t> part{0, 0, 0, 5};
    EXPECT_TRUE((co_await d.stream.send.write_all(part)).has_value());
    // The clock moves once the listener is parked in its wait. Moving it sooner could let the time
    // pass before the timer was set, and the limit would then not be reached.
    EXPECT_TRUE(clock.advance_when_parked(PairingAttempts::kProofLimit));
    auto why = co_await d.conn.closed();
    EXPECT_EQ(why.code, 1u);
    EXPECT_EQ(why.reason, "pairing request timed out");
    auto s = co_await served.join();
    CO_ASSERT(s.has_value() && !s->result.has_value(), "");
    EXPECT_EQ(s->result.error().message(), "pairing: no request within 10s");
  });
  EXPECT_TRUE(listener.state.pairing_pending());
  // The timed-out attempt has given its place back, and the ticket is still pending, so a later
  // dialer can pair.
  EXPECT_EQ(listener.state.attempts().in_flight(), 0u);
}

TEST_F(PairingExchangeTest, ARefusalWaitsForTheDialerToReadIt) {
  const auto wrong = with_wrong_secret(listener.new_ticket());
  run([&]() -> asio::awaitable<void> {
    // Uses the dropping variant so that the handler alone keeps the connection alive. A handler
    // that returned right after writing its refusal would take the connection down, and the read
    // below could find no answer.
    auto served = rt.spawn(serve_and_drop(listener));
    auto d = co_await raw_connect(dialer, wrong);
    const PairingMessage req = request_of(dialer, wrong);
    EXPECT_TRUE((co_await write_pairing_message(d.stream.send, req)).has_value());
    // A dialer slow to finish its half: the listener has refused by now.
    co_await rt::sleep(std::chrono::milliseconds(300));
    auto finished = d.stream.send.finish();
    EXPECT_TRUE(finished.has_value()) << finished.error().text;
    auto answer = co_await read_pairing_message(d.stream.recv);
    CO_ASSERT(answer.has_value(), answer.error().message());
    EXPECT_EQ(*answer, PairingMessage(PairingRejected{"secret mismatch"}));
    // The answer has been read and the connection is still open: the listener is waiting for the
    // dialer to close. The close on the next line is what lets the handler return, so the join
    // must come after it.
    EXPECT_FALSE(d.conn.close_reason().has_value());
    d.conn.close(0, "rejected");
    auto s = co_await served.join();
    CO_ASSERT(s.has_value() && !s->has_value(), "");
    EXPECT_EQ(s->error().message(), "pairing: secret hash mismatch");
  });
  expect_no_peers(listener);
}

TEST_F(PairingExchangeTest, ListenerRefusesBadRequests) {
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    // The dialer's own id in upper case: the comparison is of exact text.
    {
      auto ticket = listener.new_ticket();
      auto served = rt.spawn(serve_one(listener));
      auto d = co_await raw_connect(dialer, ticket);
      // The hash in this request is right, so the id's spelling is the one thing wrong: an id
      // containing "ab" is sent with "AB". The cast to unsigned char is needed because toupper is
      // undefined for negative char values.
      std::string upper = dialer.id();
      for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
      const PairingMessage req = PairingRequest{upper, crypto::blake3(ticket.secret)};
      EXPECT_TRUE((co_await write_pairing_message(d.stream.send, req)).has_value());
      EXPECT_TRUE(d.stream.send.finish().has_value());
      auto answer = co_await read_pairing_message(d.stream.recv);
      CO_ASSERT(answer.has_value(), answer.error().message());
      const PairingMessage want =
          PairingRejected{"claimed endpoint_id does not match the connection's authenticated id"};
      EXPECT_EQ(*answer, want);
      d.conn.close(0, "rejected");
      auto s = co_await served.join();
      CO_ASSERT(s.has_value() && !s->result.has_value(), "");
      EXPECT_EQ(s->result.error().message(),
                "pairing: claimed endpoint_id does not match the connection's authenticated id");
      EXPECT_TRUE(log.has({"WARN", "pairing: claimed endpoint_id does not match", upper}));
    }
    // A Hello first: closed with 1 "protocol error", nothing sent back.
    {
      auto ticket = listener.new_ticket();
      auto served = rt.spawn(serve_one(listener));
      auto d = co_await raw_connect(dialer, ticket);
      const PairingMessage hello = PairingHello{"early"};
      EXPECT_TRUE((co_await write_pairing_message(d.stream.send, hello)).has_value());
      auto why = co_await d.conn.closed();
      EXPECT_EQ(why.code, 1u);
      EXPECT_EQ(why.reason, "protocol error");
      // After the close the read may fail or end with no bytes, and both are accepted. Bytes here
      // would mean that the listener had answered before it closed.
      auto nothing = co_await d.stream.recv.read_to_end(100);
      EXPECT_TRUE(!nothing.has_value() || nothing->empty());
      auto s = co_await served.join();
      CO_ASSERT(s.has_value() && !s->result.has_value(), "");
      EXPECT_EQ(s->result.error().message(), "protocol error: first pairing message was not a Request");
    }
  });
  expect_no_peers(listener);
}

TEST_F(PairingExchangeTest, NamesThatDoNotComeAreNoFailure) {
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    // A dialer whose name normalises to nothing sends no Hello.
    {
      auto ticket = listener.new_ticket();
      auto served = rt.spawn(serve_one(listener));
      // The name is two spaces around a control character, so nothing is left after normalising.
      // Pairing still succeeds, and the record is stored without a nickname.
      auto key = co_await pair_with_ticket(dialer.ep, ticket, " \u0007 ", *dialer.peers);
      EXPECT_TRUE(key.has_value());
      auto s = co_await served.join();
      CO_ASSERT(s.has_value() && s->result.has_value(), (s && !s->result ? s->result.error().message() : ""));
      EXPECT_TRUE(log.has({"DEBUG", "pairing: no device name from peer"}));
      EXPECT_EQ(listener.peers->get(dialer.id()).value()->nickname, std::nullopt);
    }
    // A dialer that sends Accepted where its Hello belongs.
    {
      // Cleared so that the log check at the end of this block cannot be met by a line from the
      // pairing above.
      log.clear();
      auto ticket = listener.new_ticket();
      auto served = rt.spawn(serve_one(listener));
      auto d = co_await raw_connect(dialer, ticket);
      const PairingMessage req = request_of(dialer, ticket);
      const PairingMessage odd = PairingAccepted{"x"};
      EXPECT_TRUE((co_await write_pairing_message(d.stream.send, req)).has_value());
      EXPECT_TRUE((co_await write_pairing_message(d.stream.send, odd)).has_value());
      EXPECT_TRUE(d.stream.send.finish().has_value());
      auto answer = co_await read_pairing_message(d.stream.recv);
      CO_ASSERT(answer.has_value(), "");
      EXPECT_EQ(*answer, PairingMessage(PairingAccepted{listener.id()}));
      // Like a real dialer: the listener's Hello and finish come before the close.
      EXPECT_TRUE((co_await read_pairing_message(d.stream.recv)).has_value());
      // A limit of zero makes this succeed only if the listener finishes its stream with nothing
      // after the Hello.
      EXPECT_TRUE((co_await d.stream.recv.read_to_end(0)).has_value());
      d.conn.close(0, "paired");
      auto s = co_await served.join();
      CO_ASSERT(s.has_value() && s->result.has_value(), (s && !s->result ? s->result.error().message() : ""));
      EXPECT_TRUE(log.has({"DEBUG", "pairing: expected Hello, ignoring", "Accepted { endpoint_id: \"x\" }"}));
      // Pairing again replaced the first record.
      const auto peers = listener.peers->list().value();
      CO_ASSERT(peers.size() == 1u, "");
      // The misplaced Accepted is logged and skipped, and its text "x" is not taken for a name.
      EXPECT_EQ(peers[0].nickname, std::nullopt);
    }
  });
}

TEST_F(PairingExchangeTest, RePairingReplacesTheRecordAndTheListenerWaitsAtMostFiveSeconds) {
  LogCapture log;
  run([&]() -> asio::awaitable<void> {
    {
      auto ticket = listener.new_ticket();
      auto served = rt.spawn(serve_one(listener));
      // Leaves a record with a nickname behind, so that the final check can tell a replaced record
      // from a kept or a second one.
      auto key = co_await pair_with_ticket(dialer.ep, ticket, "first name", *dialer.peers);
      EXPECT_TRUE(key.has_value());
      EXPECT_TRUE((co_await served.join()).has_value());
    }
    // A dialer that stays connected: the listener gives up waiting after 5 s and completes.
    auto ticket = listener.new_ticket();
    auto served = rt.spawn(serve_one(listener));
    auto d = co_await raw_connect(dialer, ticket);
    const PairingMessage req = request_of(dialer, ticket);
    const PairingMessage hello = PairingHello{"second  name"};
    EXPECT_TRUE((co_await write_pairing_message(d.stream.send, req)).has_value());
    EXPECT_TRUE((co_await write_pairing_message(d.stream.send, hello)).has_value());
    EXPECT_TRUE(d.stream.send.finish().has_value());
    auto answer = co_await read_pairing_message(d.stream.recv);
    CO_ASSERT(answer.has_value(), "");
    EXPECT_TRUE(std::holds_alternative<PairingAccepted>(*answer));
    auto listener_hello = co_await read_pairing_message(d.stream.recv);
    CO_ASSERT(listener_hello.has_value(), "");
    EXPECT_EQ(*listener_hello, PairingMessage(PairingHello{"Office laptop"}));
    // The ticket stays pending while the handler waits for the close, although both answers have
    // already been sent; it is spent when the handler completes.
    EXPECT_TRUE(listener.state.pairing_pending());  // still running
    // No manual clock is in use here, so this join really lasts until the listener's five seconds
    // are over.
    auto s = co_await served.join();
    CO_ASSERT(s.has_value() && s->result.has_value(), "");
    EXPECT_TRUE(log.has({"DEBUG", "pairing: peer did not close within 5s", dialer.id()}));
    EXPECT_EQ(listener.state.just_paired(), dialer.id());
    EXPECT_EQ(listener.adopted.size(), 2u);
    // The listener may have closed the connection by now, but the dialer must not have. Otherwise
    // the handler would have ended through a close and not through its time limit.
    EXPECT_FALSE(d.conn.close_reason().has_value() && d.conn.close_reason()->kind == net::NetErrorKind::locally_closed);
  });
  const auto peers = listener.peers->list().value();
  ASSERT_EQ(peers.size(), 1u);
  // "second  name" was sent with two spaces and is stored with one, in the single record that held
  // "first name" before.
  EXPECT_EQ(peers[0].nickname, "second name");
}

TEST_F(PairingExchangeTest, DialerRefusesAHelloInPlaceOfTheAnswer) {
  const auto ticket = listener.new_ticket();
  run([&]() -> asio::awaitable<void> {
    // A listener that speaks out of turn.
    auto rogue = rt.spawn([&]() -> asio::awaitable<net::NetError> {
      auto inc = co_await listener.ep.accept();
      auto conn = co_await inc->accept();
      auto s = co_await conn->accept_bi();
      (void)co_await read_pairing_message(s->recv);
      const PairingMessage hello = PairingHello{"too soon"};
      (void)co_await write_pairing_message(s->send, hello);
      // Waiting for the close keeps the connection alive until the dialer has read the Hello, and
      // returns the code and reason the dialer closed with.
      co_return co_await conn->closed();
    });
    auto key = co_await pair_with_ticket(dialer.ep, ticket, dialer.name, *dialer.peers);
    CO_ASSERT(!key.has_value(), "");
    EXPECT_EQ(key.error().message(), "protocol error: expected Accepted or Rejected on the initiator side");
    auto why = co_await rogue.join();
    CO_ASSERT(why.has_value(), "");
    EXPECT_EQ(why->code, 1u);
    EXPECT_EQ(why->reason, "protocol error");
  });
  // The dialer must not record a peer that never accepted it.
  expect_no_peers(dialer);
}

}  // namespace
}  // namespace vael::core
