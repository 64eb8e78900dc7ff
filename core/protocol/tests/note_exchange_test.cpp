/*
 * Runs the note update exchange between a dialer and a listener over a real QUIC stream and checks
 * what each document holds afterwards. Each side sends its version vector, receives the other's
 * and answers with the updates the other lacks. The fixture prepares the stream as a session
 * would, then either runs both roles together or sets the dialer against a scripted listener that
 * can send bad payloads. Byte counts in the captured logs show that neither side sends back what
 * the other already has. The last test calls the import step directly, without a network.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <cstring>

#include "core/note/note_doc.hpp"
#include "core/protocol/frame.hpp"
#include "core/protocol/note_exchange.hpp"
#include "core/protocol/tests/quic_fixture.hpp"
#include "core/protocol/version_vector.hpp"
#include "core/testing/support.hpp"
#include "core/tests/update_log_doc.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::LogCapture;
using testing::UpdateLogDoc;
using testing::ConnPair;
using testing::StreamPair;
using namespace asio::experimental::awaitable_operators;

// Applies the edits in list order, one per pair, so a peer named twice makes two successive edits.
// Text length comes from strlen, so the terminator is not stored.
UpdateLogDoc doc_with(std::initializer_list<std::pair<crdt::PeerID, const char*>> ops) {
  UpdateLogDoc d;
  for (const auto& [peer, text] : ops) d.edit(peer, Bytes(text, text + std::strlen(text)));
  return d;
}

// One role on its own stream, dropped when it ends as a session drops its stream.
asio::awaitable<Result<bool>> run_role(UpdateExchangeDoc& doc, net::BiStream s, ExchangeRole role) {
  // The stream is a by-value parameter and lives in this coroutine's frame, so a role that fails
  // early also lets go of its stream, which is what wakes a peer still waiting to read. The
  // document is a reference and must outlive the await.
  co_return co_await exchange_note_updates(doc, s.send, s.recv, role);
}

class NoteExchangeTest : public testing::QuicTest {
 protected:
  // One pair of endpoints serves every exchange in a test; each exchange makes a new connection
  // between them.
  net::Endpoint a = bind_ep(), b = bind_ep();

  // A note-sync stream as the sessions set it up: tag 1 and the note id, read by the listener.
  static asio::awaitable<StreamPair> note_stream(ConnPair& p) {
    auto c = co_await p.client.open_bi();
    EXPECT_TRUE(c.has_value());
    // The kind and id have to be written before accept_bi is awaited, because a QUIC peer learns
    // of a stream only when something arrives on it.
    EXPECT_TRUE((co_await write_stream_kind(c->send, StreamKind::NoteSync)).has_value());
    EXPECT_TRUE((co_await write_frame(c->send, Bytes(16, 0xAB))).has_value());
    auto s = co_await p.server.accept_bi();
    EXPECT_TRUE(s.has_value());
    // Reading both the tag and the id frame leaves the listener's stream at the first byte of the
    // exchange itself, where exchange_note_updates expects to start.
    EXPECT_EQ((co_await read_stream_kind(s->recv)).value_or(0), 1);
    EXPECT_EQ((co_await read_frame(s->recv)).value_or(Bytes{}).size(), 16u);
    co_return StreamPair{std::move(*c), std::move(*s)};
  }

  struct Outcome {
    Result<bool> dialer, listener;
  };
  Outcome exchange(UpdateExchangeDoc& dialer, UpdateExchangeDoc& listener) {
    // The closure is a temporary that lasts until the end of this full expression, so its
    // reference captures stay valid while run drives the coroutine to its result.
    return run([&]() -> asio::awaitable<Outcome> {
      auto p = co_await connect(a, b, "vael/1");
      auto s = co_await note_stream(p);
      // The && operator runs both roles at once and waits for both. Only an exception would cancel
      // the other role; a failure returned in a Result does not, so each side's own outcome is
      // seen.
      auto [d, l] = co_await (run_role(dialer, std::move(s.client), ExchangeRole::Dialer) &&
                              run_role(listener, std::move(s.server), ExchangeRole::Listener));
      co_return Outcome{std::move(d), std::move(l)};
    }());
  }

  // The dialer against a hand-driven listener that sends `vv` and `updates`.
  Result<bool> against_listener(UpdateLogDoc& dialer, Bytes vv, Bytes updates) {
    return run([&]() -> asio::awaitable<Result<bool>> {
      auto p = co_await connect(a, b, "vael/1");
      auto s = co_await note_stream(p);
      // The scripted listener waits for the dialer's vector but does not look at it, then sends
      // its two frames, finishes and drains what the dialer still writes, up to 1 MiB. Results are
      // ignored because the dialer may give up at any of these steps. The closure owns the server
      // stream and is a named local, so the stream stays alive until the dialer is done as well.
      auto peer = [&, srv = std::move(s.server)]() mutable -> asio::awaitable<void> {
        (void)co_await read_frame(srv.recv);
        (void)co_await write_frame(srv.send, vv);
        (void)co_await write_frame(srv.send, updates);
        (void)srv.send.finish();
        (void)co_await srv.recv.read_to_end(1 << 20);
      };
      // peer returns void, so the combined await yields the dialer's result alone.
      auto d = co_await (run_role(dialer, std::move(s.client), ExchangeRole::Dialer) && peer());
      co_return d;
    }());
  }
};

TEST_F(NoteExchangeTest, BothSidesEndWithTheUnionAndNothingIsEchoed) {
  struct Case {
    const char* what;
    UpdateLogDoc dialer, listener;
    // Size of the listener's encoded vector: 1 byte for an empty one (the count), and 1 + 2 x 2 =
    // 5 for two peers whose id and counter take one byte each.
    std::size_t listener_vv_bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"only the dialer has the note", doc_with({{1, "title"}, {1, "body"}}), UpdateLogDoc{}, 1});
  cases.push_back({"shared", doc_with({{1, "a"}, {2, "b"}}), doc_with({{1, "a"}, {2, "b"}}), 5});
  cases.push_back({"edited apart", doc_with({{1, "a"}, {1, "from dialer"}}),
                   doc_with({{1, "a"}, {2, "from listener"}, {2, "again"}}), 5});
  for (auto& c : cases) {
    LogCapture log;
    // Worked out on a copy of the dialer, and before the exchange changes both documents.
    // Exporting since an empty vector gives the listener's whole history.
    const auto union_log = [&] {
      UpdateLogDoc u = c.dialer;
      EXPECT_TRUE(u.import(c.listener.export_updates({}).value()).has_value());
      return u.log();
    }();
    // What each side lacks, computed before the exchange: anything more would be an echo.
    const auto to_listener = c.dialer.export_updates(c.listener.oplog_vv()).value().size();
    const auto to_dialer = c.listener.export_updates(c.dialer.oplog_vv()).value().size();

    auto out = exchange(c.dialer, c.listener);
    ASSERT_TRUE(out.dialer.has_value()) << c.what << ": " << out.dialer.error().message();
    ASSERT_TRUE(out.listener.has_value()) << c.what << ": " << out.listener.error().message();
    EXPECT_TRUE(*out.dialer) << c.what;  // a header-only blob is not an empty payload
    EXPECT_TRUE(*out.listener) << c.what;
    EXPECT_EQ(c.dialer.log(), union_log) << c.what;
    EXPECT_EQ(c.listener.log(), union_log) << c.what;
    EXPECT_TRUE(log.has({"dialer: sending updates bytes=" + std::to_string(to_listener)})) << c.what;
    EXPECT_TRUE(log.has({"listener: sending updates bytes=" + std::to_string(to_dialer)})) << c.what;
    EXPECT_TRUE(log.has({"listener: sending version vector bytes=" + std::to_string(c.listener_vv_bytes)}))
        << c.what;
    EXPECT_TRUE(log.has({"DEBUG", "imported peer updates from=dialer"})) << c.what;
  }
  // A note both sides share costs two header-only blobs.
  EXPECT_EQ(cases[1].dialer.export_updates(cases[1].listener.oplog_vv()).value().size(), 22u);
}

// The same over note documents: a note only the dialer has, and one edited
// apart on both sides after a common start.
TEST_F(NoteExchangeTest, NoteDocumentsEndEqualAndNothingIsEchoed) {
  auto base = NoteDoc::create("shared").value();
  base.set_device_peer(1);
  ASSERT_TRUE(base.set_body("line one\n").has_value());
  const auto snapshot = base.export_snapshot().value();
  for (bool listener_has_it : {false, true}) {
    auto dialer = NoteDoc::from_snapshot(base.id(), snapshot).value();
    // An empty snapshot stands for a listener that does not have the note yet; it still needs the
    // same note id.
    auto listener = NoteDoc::from_snapshot(base.id(), listener_has_it ? snapshot : Bytes{}).value();
    // Each replica needs its own peer number. A version vector keeps one counter per peer, so
    // separate edits under one number could not be told apart and would be taken as already known.
    dialer.set_device_peer(2);
    listener.set_device_peer(3);
    ASSERT_TRUE(dialer.set_body("line one\nfrom the dialer\n").has_value());
    if (listener_has_it) {
      ASSERT_TRUE(listener.set_title("renamed").has_value());
      ASSERT_TRUE(listener.add_category("c").has_value());
    }
    const auto to_listener = dialer.export_updates(listener.oplog_vv()).value().size();
    const auto to_dialer = listener.export_updates(dialer.oplog_vv()).value().size();
    LogCapture log;
    auto out = exchange(dialer, listener);
    ASSERT_TRUE(out.dialer.has_value()) << out.dialer.error().message();
    ASSERT_TRUE(out.listener.has_value()) << out.listener.error().message();
    EXPECT_EQ(dialer.oplog_vv(), listener.oplog_vv());
    EXPECT_EQ(listener.body(), "line one\nfrom the dialer\n");
    EXPECT_EQ(listener.title(), dialer.title());
    // The rename was made on the listener only, so seeing it here shows updates reached the
    // dialer; in the other round the listener had nothing to add.
    EXPECT_EQ(dialer.title(), listener_has_it ? "renamed" : "shared");
    EXPECT_EQ(dialer.category_ids(), listener.category_ids());
    EXPECT_TRUE(log.has({"dialer: sending updates bytes=" + std::to_string(to_listener)}));
    EXPECT_TRUE(log.has({"listener: sending updates bytes=" + std::to_string(to_dialer)}));
  }
}

TEST_F(NoteExchangeTest, WhatTheListenerSendsDecidesTheDialersOutcome) {
  const auto other = doc_with({{9, "someone else's note"}});
  auto corrupt = other.export_updates({}).value();
  // Flipping one bit in the last byte leaves the header's mode as it was, so the blob gets past
  // the mode check and fails on its checksum.
  corrupt.back() ^= 1;
  struct Case {
    const char* what;
    Bytes vv, updates;
    // True means updates were imported, false that the exchange succeeded with nothing to import.
    std::optional<bool> imported;     // none: the exchange fails with `chain`
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"zero-byte updates", {0x00}, {}, false, {}},
      {"zero-byte vector", {}, other.export_updates({}).value(), true, {}},
      {"snapshot as updates", {0x00}, other.export_snapshot(), std::nullopt,
       {"import updates from listener", "peer sent a mode-3 blob; only updates are accepted"}},
      {"checksum broken", {0x00}, corrupt, std::nullopt,
       {"import updates from listener", crdt::CrdtError::of(crdt::CrdtError::Kind::DecodeChecksumMismatchError).message()}},
      {"vector cut short", {0x01, 0x05}, {}, std::nullopt, {"decode peer version vector"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto dialer = doc_with({{1, "mine"}});
    const auto before = dialer.log();
    auto r = against_listener(dialer, c.vv, c.updates);
    if (c.imported) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      EXPECT_EQ(*r, *c.imported) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      // The chain runs from the outermost context to the cause. Only as many entries as the case
      // lists are compared, so deeper causes may change freely.
      EXPECT_EQ(std::vector(r.error().chain().begin(), r.error().chain().begin() + std::ptrdiff_t(c.chain.size())),
                c.chain)
          << c.what;
      EXPECT_EQ(dialer.log(), before) << c.what;  // nothing of a refused payload got in
    }
    // Comparing the optional itself with false matches only a held false; an empty optional, the
    // failing case, does not match.
    if (c.imported == false) {
      EXPECT_TRUE(log.has({"DEBUG", "peer sent zero-byte updates, nothing to import", "from=listener"})) << c.what;
    }
  }
}

// The side that fails returns and drops its stream, so the other side's pending read ends with an
// error instead of waiting. The last case also shows that a dialer's success does not prove the
// listener imported anything.
TEST_F(NoteExchangeTest, AFailureOnOneSideNeverHangsTheOther) {
  struct Case {
    const char* what;
    bool dialer_export, listener_export, listener_import;  // which step fails
    std::string dialer_first, listener_first;               // first context of each error; empty: success
  };
  const std::vector<Case> cases = {
      {"dialer's export", true, false, false, "export updates since listener vv", "read frame length"},
      {"listener's export", false, true, false, "read frame length", "export updates since dialer vv"},
      // The dialer's last step is its finish: it has succeeded by then.
      {"listener's import", false, false, true, "", "import updates from dialer"},
  };
  for (const auto& c : cases) {
    auto dialer = doc_with({{1, "d"}});
    auto listener = doc_with({{2, "l"}});
    dialer.fail_export = c.dialer_export;
    listener.fail_export = c.listener_export;
    listener.fail_import = c.listener_import;
    auto out = exchange(dialer, listener);
    // An empty text means that side must succeed. The pairs hold pointers so that the results are
    // not copied.
    for (const auto& [result, first] : {std::pair{&out.dialer, c.dialer_first}, std::pair{&out.listener, c.listener_first}}) {
      if (first.empty()) {
        EXPECT_TRUE(result->has_value()) << c.what << ": " << result->error().message();
      } else {
        ASSERT_FALSE(result->has_value()) << c.what;
        EXPECT_EQ(result->error().chain().front(), first) << c.what;
      }
    }
  }
}

TEST(ImportPeerUpdates, OnlyUpdateBlobsReachTheDocument) {
  const auto source = doc_with({{3, "x"}, {3, "y"}});
  auto with_mode = [&](std::uint8_t mode) {
    auto b = source.export_updates({}).value();
    // A blob without any updates is 22 bytes long, so index 21 is the last header byte. No
    // checksum is recomputed, and the expected cause still names the mode.
    b[21] = mode;
    return b;
  };
  struct Case {
    const char* what;
    Bytes payload;
    std::string cause;  // empty: imported
  };
  const std::vector<Case> cases = {
      {"updates", source.export_updates({}).value(), ""},
      {"snapshot", source.export_snapshot(), "peer sent a mode-3 blob; only updates are accepted"},
      {"mode 255", with_mode(255), "peer sent a mode-255 blob; only updates are accepted"},
      {"mode 0", with_mode(0), "peer sent a mode-0 blob; only updates are accepted"},
      {"too short for a header", Bytes(10, 'r'), "Invalid import data"},
  };
  for (const auto& c : cases) {
    UpdateLogDoc empty;
    auto r = import_peer_updates(empty, c.payload, "dialer");
    if (c.cause.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
      EXPECT_EQ(empty.log(), source.log()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().chain().front(), "import updates from dialer") << c.what;
      // The cause sits below the context in the error, so it is searched for in the full message.
      EXPECT_NE(r.error().message().find(c.cause), std::string::npos) << c.what << ": " << r.error().message();
      EXPECT_TRUE(empty.log().empty()) << c.what;  // an empty document does not take a peer's state
    }
  }
}

}  // namespace
}  // namespace vael::core
