// The pairing commands: fingerprints, the QR code (read back with zbarimg),
// two real engines pairing through the commands, scripted listeners and a
// stalling initiator on the real transport.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "app/pairing.hpp"
#include "app/tests/command_fixture.hpp"
#include "core/pairing/exchange.hpp"
#include "core/pairing/message.hpp"
#include "core/pairing/ticket.hpp"
#include "platform/crypto/blake3.hpp"

namespace vael::app::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string run_program(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class PairingCommandTest : public CommandTest {
 protected:
  // Polls `f` until true or `limit` passes.
  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  shell::Answer accept(Device& d, const std::string& ticket) {
    return call_env(env_of(&d), "accept_pairing_ticket", {{"ticket", ticket}}, 90s);
  }
};

TEST_F(PairingCommandTest, Fingerprints) {
  const CommandEnv none = env_of(nullptr);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"abc", "64 37 \u00B7 B3 AC \u00B7 38 46"},
      {"  abc\n", "64 37 \u00B7 B3 AC \u00B7 38 46"},
      {"", "AF 13 \u00B7 49 B9 \u00B7 F5 F9"},
      {"   ", "AF 13 \u00B7 49 B9 \u00B7 F5 F9"},
      {"\u3000abc\u2029", "64 37 \u00B7 B3 AC \u00B7 38 46"},
  };
  for (const auto& [text, fp] : cases) {
    EXPECT_EQ(call_env(none, "pairing_fingerprint", {{"ticket", text}}).value(), fp) << text;
    EXPECT_EQ(ticket_fingerprint(text).size(), 21u + 2u);  // two middle dots of two bytes each
  }
}

TEST_F(PairingCommandTest, QrCodeSvg) {
  struct Case {
    std::size_t bytes;
    int px;
  };
  // byte-mode capacities at level M: version 1 holds 14, 7 holds 122, 40 holds 2331
  for (const Case& c : {Case{10, 232}, Case{110, 265}, Case{2300, 370}}) {
    auto svg = render_ticket_qr_svg(std::string(c.bytes, 'x'));
    ASSERT_TRUE(svg) << svg.error();
    const std::string s = std::to_string(c.px);
    EXPECT_THAT(*svg, StartsWith("<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                                 "version=\"1.1\" width=\"" + s + "\" height=\"" + s + "\" viewBox=\"0 0 " + s + " " + s +
                                 "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + s + "\" height=\"" +
                                 s + "\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"M"));
    EXPECT_TRUE(svg->ends_with("\"/></svg>"));
    EXPECT_EQ(svg->find('\n'), std::string::npos);
    // the declaration, svg, rect, path and the closing tag: no other element
    EXPECT_EQ(std::count(svg->begin(), svg->end(), '<'), 5);
  }
  auto v7 = render_ticket_qr_svg(std::string(110, 'x'));
  EXPECT_THAT(*v7, HasSubstr("d=\"M20 20h5v5H20V20M25 20h5v5H25V20"));  // the finder's top row
  EXPECT_EQ(render_ticket_qr_svg(std::string(3000, 'x')).error(), "encode QR code: data too long");
}

TEST_F(PairingCommandTest, GeneratedTicketReadsBackAndReplacesTheLastOne) {
  Device& a = device();
  Device& b = device();
  LogCapture log;
  const Json first = ok(a, "generate_pairing_ticket");
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("ticket", "fingerprint", "qrSvg"));
  EXPECT_EQ(first["fingerprint"], ticket_fingerprint(first["ticket"].get<std::string>()));
  EXPECT_EQ(ok(a, "pairing_status"), Json({{"pending", true}, {"justPaired", nullptr}}));
  EXPECT_TRUE(log.has({"WARN", "pairing ticket has no relay URL; only local dialing will work"}));
  EXPECT_TRUE(log.has({"generated pairing ticket", "endpoint_id=" + a.engine->endpoint_id().to_string()}));
  EXPECT_TRUE(log.has({"pairing ticket set as pending"}));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find(first["ticket"].get<std::string>()), std::string::npos) << l;

  // the QR code holds the ticket
  const auto dir = a.state->data_dir;
  std::ofstream(dir / "t.svg") << first["qrSvg"].get<std::string>();
  run_program("rsvg-convert -o '" + (dir / "t.png").string() + "' '" + (dir / "t.svg").string() + "'");
  std::string read = run_program("zbarimg --raw -q '" + (dir / "t.png").string() + "'");
  while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.pop_back();
  EXPECT_EQ(read, first["ticket"]);

  const Json second = ok(a, "generate_pairing_ticket");
  EXPECT_NE(second["ticket"], first["ticket"]);
  const Error replaced = accept(b, first["ticket"]).error();
  EXPECT_EQ(replaced.message(), "pairing failed: pairing rejected by peer: secret mismatch");
  EXPECT_EQ(replaced.kind(), ErrorKind::RefusedByPeer);
  EXPECT_EQ(ok(b, "list_peers"), Json::array());
  const Error no_colon = accept(b, "no colon here").error();
  EXPECT_THAT(no_colon.message(),
              StartsWith("invalid pairing ticket: ticket must be <base64url(addr)>:<base64url(secret)>"));
  EXPECT_EQ(no_colon.kind(), ErrorKind::InvalidInput);
  const std::string text = first["ticket"];
  const std::string short_secret = text.substr(0, text.find(':')) + ":AAAA";
  const Error e = accept(b, short_secret).error();
  EXPECT_THAT(e.message(), StartsWith("invalid pairing ticket: "));
  EXPECT_THAT(e.message(), HasSubstr("ticket secret must be exactly 32 bytes"));
  EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);

  // The code shown is cancelled on this device: the other one is turned away.
  ok(a, "cancel_pairing");
  const Error cancelled = accept(b, second["ticket"]).error();
  // Where the refusal meets it varies (the connection or the first read); its kind does not.
  EXPECT_THAT(cancelled.message(), StartsWith("pairing failed: "));
  EXPECT_THAT(cancelled.message(), EndsWith("connection closed by peer: code 1: no pending pairing ticket"));
  EXPECT_EQ(cancelled.kind(), ErrorKind::RefusedByPeer);
  EXPECT_EQ(ok(b, "list_peers"), Json::array());
}

TEST_F(PairingCommandTest, TwoEnginesPairThroughTheCommands) {
  Device& a = device();
  Device& b = device();
  ok(a, "set_device_name", {{"name", "Alice desk"}});
  ok(b, "set_device_name", {{"name", "Bob laptop"}});
  const Json ticket = ok(a, "generate_pairing_ticket");
  const std::string a_id = a.engine->endpoint_id().to_string(), b_id = b.engine->endpoint_id().to_string();
  LogCapture log;
  auto answer = accept(b, "  " + ticket["ticket"].get<std::string>() + "\n");
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, a_id);
  EXPECT_TRUE(log.has({"paired with device; storage key adopted", "peer=" + a_id}));

  EXPECT_EQ(ok(b, "list_peers")[0]["endpointId"], a_id);
  EXPECT_EQ(ok(b, "list_peers")[0]["nickname"], "Alice desk");
  EXPECT_EQ(ok(b, "list_peers")[0]["authorized"], true);
  ASSERT_TRUE(eventually([&] { return ok(a, "list_peers").size() == 1 && a.engine->storage_encrypted(); }));
  EXPECT_EQ(ok(a, "list_peers")[0]["endpointId"], b_id);
  EXPECT_EQ(ok(a, "list_peers")[0]["nickname"], "Bob laptop");
  EXPECT_TRUE(b.engine->storage_encrypted());
  EXPECT_EQ(ok(a, "get_status")["storageEncrypted"], true);
  EXPECT_EQ(ok(a, "get_status")["keystoreStatus"], "not android");
  // the listener's exchange ends once it has seen the close
  const Json done = Json({{"pending", false}, {"justPaired", b_id}});
  EXPECT_TRUE(eventually([&] { return ok(a, "pairing_status") == done; }));
  EXPECT_EQ(ok(a, "pairing_status"), done);  // reading does not clear it

  ok(a, "generate_pairing_ticket");
  EXPECT_EQ(ok(a, "pairing_status"), Json({{"pending", true}, {"justPaired", nullptr}}));
  ok(a, "cancel_pairing");
  EXPECT_EQ(ok(a, "pairing_status")["pending"], false);
}

TEST_F(PairingCommandTest, AStallingInitiatorKeepsThePairingPending) {
  Device& a = device();
  const Json ticket_json = ok(a, "generate_pairing_ticket");
  auto ticket = core::parse_pairing_ticket(ticket_json["ticket"].get<std::string>());
  ASSERT_TRUE(ticket);
  auto ep = net::Endpoint::bind(rt_.executor(), *crypto::random_array<32>(), {core::kPairingAlpn}, core::testing::loopback());
  ASSERT_TRUE(ep);
  net::Connection conn;
  std::optional<net::BiStream> stream;
  auto opened = rt_.block_on([&]() -> asio::awaitable<bool> {
    auto c = co_await ep->connect(ticket->addr, core::kPairingAlpn);
    if (!c) co_return false;
    conn = *c;
    auto s = co_await conn.open_bi();
    if (!s) co_return false;
    stream.emplace(std::move(*s));
    core::PairingMessage req = core::PairingRequest{ep->id().to_string(), crypto::blake3(ticket->secret)};
    co_return (co_await core::write_pairing_message(stream->send, req)).has_value();
  });
  ASSERT_TRUE(opened.has_value() && *opened);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ok(a, "pairing_status")["pending"], true);
  ok(a, "cancel_pairing");  // the running exchange keeps its claim
  EXPECT_EQ(ok(a, "pairing_status")["pending"], true);
  conn.close(9, "gone");
  stream.reset();
  EXPECT_TRUE(eventually([&] { return ok(a, "pairing_status")["pending"] == false; }));
}

// A listener of our own on the real transport, answering as each case says.
class ScriptedListenerTest : public PairingCommandTest {
 protected:
  enum class Script { reject, hello_first, accept_then_end, accept_other_id, silent };
  struct Seen {
    std::vector<std::uint8_t> request;  // length prefix and payload
    std::optional<net::NetError> close;
  };

  void SetUp() override {
    auto ep = net::Endpoint::bind(rt_.executor(), *crypto::random_array<32>(), {core::kPairingAlpn}, core::testing::loopback());
    ASSERT_TRUE(ep);
    ep_ = *ep;
    secret_ = *crypto::random_array<32>();
    net::EndpointAddr addr{ep_.id(), {}};
    addr.addrs.insert(net::SocketAddr(asio::ip::make_address("127.0.0.1"), ep_.port()));
    ticket_ = *core::encode_pairing_ticket(core::ParsedTicket{secret_, addr});
  }

  asio::awaitable<Seen> serve(Script script) {
    Seen seen;
    auto inc = co_await ep_.accept();
    if (!inc) co_return seen;
    auto conn = co_await inc->accept();
    if (!conn) co_return seen;
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return seen;
    auto head = co_await stream->recv.read_exact(4);
    if (!head) co_return seen;
    const std::size_t len = std::size_t((*head)[0]) << 24 | std::size_t((*head)[1]) << 16 |
                            std::size_t((*head)[2]) << 8 | (*head)[3];
    auto body = co_await stream->recv.read_exact(len);
    if (!body) co_return seen;
    seen.request = *head;
    seen.request.insert(seen.request.end(), body->begin(), body->end());
    // Named messages: each must outlive its write.
    std::vector<core::PairingMessage> answers;
    bool finish = false;
    if (script == Script::reject) answers.push_back(core::PairingRejected{"secret mismatch"});
    if (script == Script::hello_first) answers.push_back(core::PairingHello{"too early"});
    if (script == Script::accept_then_end) {
      answers.push_back(core::PairingAccepted{ep_.id().to_string()});
      finish = true;
    }
    if (script == Script::accept_other_id) {
      answers.push_back(core::PairingAccepted{std::string(64, 'b')});
      answers.push_back(core::PairingHello{"  Listener\tName "});
      finish = true;
    }
    for (const auto& m : answers) (void)co_await core::write_pairing_message(stream->send, m);
    if (finish) (void)stream->send.finish();
    seen.close = co_await conn->closed();
    co_return seen;
  }

  net::Endpoint ep_;
  std::array<std::uint8_t, 32> secret_{};
  std::string ticket_;
};

TEST_F(ScriptedListenerTest, InitiatorOutcomes) {
  Device& b = device();
  struct Case {
    Script script;
    std::string answer;  // "" for the ticket's id
    std::uint64_t code;
    std::string reason;
    bool stored;
  };
  const std::vector<Case> cases{
      {Script::reject, "pairing failed: pairing rejected by peer: secret mismatch", 0, "rejected", false},
      {Script::hello_first, "pairing failed: protocol error: expected Accepted or Rejected on the initiator side", 1,
       "protocol error", false},
      {Script::accept_then_end, "", 0, "paired", true},
      {Script::accept_other_id, "", 0, "paired", true},
  };
  const std::string listener = ep_.id().to_string();
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.script));
    ASSERT_TRUE(b.engine->peer_store().remove(listener).has_value());
    LogCapture log;
    auto served = rt_.spawn(serve(c.script));
    auto answer = accept(b, ticket_);
    auto seen = rt_.block_on(served.join());
    ASSERT_TRUE(seen.has_value() && seen->has_value());
    const Seen& s = **seen;
    if (c.answer.empty()) {
      EXPECT_EQ(answer.value_or("?"), listener);
    } else {
      EXPECT_EQ(answer.has_value() ? "" : answer.error().message(), c.answer);
    }
    ASSERT_TRUE(s.close);
    EXPECT_EQ(s.close->code, c.code);
    EXPECT_EQ(s.close->reason, c.reason);

    // the request on the wire: length 98, Request, 64 hex characters of our id, the secret's hash
    ASSERT_EQ(s.request.size(), 4u + 98u);
    EXPECT_EQ(std::vector<std::uint8_t>(s.request.begin(), s.request.begin() + 6),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x62, 0x00, 0x40}));
    EXPECT_EQ(std::string(s.request.begin() + 6, s.request.begin() + 70), b.engine->endpoint_id().to_string());
    const auto hash = crypto::blake3(secret_);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), s.request.begin() + 70));

    auto peers = ok(b, "list_peers");
    ASSERT_EQ(peers.size(), c.stored ? 1u : 0u);
    if (!c.stored) continue;
    EXPECT_EQ(peers[0]["endpointId"], listener);  // the authenticated id, whatever Accepted said
    if (c.script == Script::accept_then_end) {
      EXPECT_EQ(peers[0]["nickname"], nullptr);
      EXPECT_TRUE(log.has({"DEBUG", "pairing: no device name from peer"}));
    } else {
      EXPECT_EQ(peers[0]["nickname"], "Listener Name");
      EXPECT_TRUE(log.has({"WARN", "pairing: Accepted endpoint_id does not match"}));
    }
    EXPECT_TRUE(b.engine->storage_encrypted());
  }
}

TEST_F(ScriptedListenerTest, ASilentListenerTimesOutAfterThirtySeconds) {
  Device& b = device();
  auto served = rt_.spawn(serve(Script::silent));
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = accept(b, ticket_);
  EXPECT_EQ(answer.has_value() ? "" : answer.error().message(), "pairing timed out after 30s");
  EXPECT_EQ(answer.has_value() ? ErrorKind::Other : answer.error().kind(), ErrorKind::TimedOut);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
  EXPECT_EQ(ok(b, "list_peers"), Json::array());
  EXPECT_FALSE(b.engine->storage_encrypted());
  (void)rt_.block_on(ep_.close());
  (void)rt_.block_on(served.join());
}

}  // namespace
}  // namespace vael::app::testing
