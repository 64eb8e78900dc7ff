#include <gtest/gtest.h>

#include "core/protocol/frame.hpp"
#include "core/sync/blobs.hpp"
#include "core/sync/session.hpp"
#include "core/testing/sync_fixture.hpp"
#include "platform/crypto/blake3.hpp"

namespace vael::core::testing {
namespace {

class LiveSessionTest : public SyncTest {};

// What the hosting side of a live link did: the tags of the streams it
// accepted, in order, and the listener sessions it ran.
struct Hosted {
  std::vector<std::uint8_t> tags;
  std::vector<Result<SessionOutcome>> sessions;
  std::vector<Result<std::uint64_t>> serves;
};

// Hosts the peer's streams on a live connection as the live side does: tag 0
// runs a listener session in live mode, tag 3 is served. With `cut_on_fetch`
// the connection is closed instead of serving. Ends after a quiet second.
asio::awaitable<Hosted> host_live(net::Connection conn, const SyncContext& ctx, bool cut_on_fetch = false) {
  Hosted h;
  for (;;) {
    auto s = co_await rt::timeout(std::chrono::seconds(1), conn.accept_bi());
    if (!s || !s->has_value()) co_return h;
    auto& stream = **s;
    auto tag = co_await read_stream_kind(stream.recv);
    if (!tag) co_return h;
    h.tags.push_back(*tag);
    if (*tag == std::uint8_t(StreamKind::Manifest)) {
      h.sessions.push_back(
          co_await run_listener_session(std::move(stream.send), std::move(stream.recv), conn, ctx, true));
    } else if (*tag == std::uint8_t(StreamKind::BlobFetch)) {
      if (cut_on_fetch) {
        conn.close(9, "cut");
        co_return h;
      }
      h.serves.push_back(co_await serve_blobs(std::move(stream.send), std::move(stream.recv), ctx.store));
    }
  }
}

TEST_F(LiveSessionTest, SessionsBothWaysOnOneLinkSyncAndLeaveItOpen) {
  auto a = start(), b = start();
  const auto na = put_note(*a, {"a-1"});
  const auto nb = put_note(*b, {"b-1"});
  auto l = link();

  // a pulls over the link; b hosts.
  auto [first, hosted_b] = both(run_dialer_session(l.a, a->sync_context(), true), host_live(l.b, b->sync_context()));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->synced.size(), 2u);
  EXPECT_EQ(first->changed, std::vector<NoteId>{nb});
  EXPECT_EQ(hosted_b.tags, std::vector<std::uint8_t>{0}) << "no blob missing: no fetch stream";
  ASSERT_EQ(hosted_b.sessions.size(), 1u);
  ASSERT_TRUE(hosted_b.sessions[0].has_value()) << hosted_b.sessions[0].error().message();
  EXPECT_EQ(hosted_b.sessions[0]->changed, std::vector<NoteId>{na});
  EXPECT_EQ(sorted_edits(*a, nb), std::vector<std::string>{"b-1"});
  EXPECT_EQ(sorted_edits(*b, na), std::vector<std::string>{"a-1"});
  EXPECT_FALSE(l.a.close_reason().has_value());
  EXPECT_FALSE(l.b.close_reason().has_value());

  // An edit on b travels the other way over the same connection.
  edit_note(*b, na, "b-2");
  auto [second, hosted_a] = both(run_dialer_session(l.b, b->sync_context(), true), host_live(l.a, a->sync_context()));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->changed.empty());
  ASSERT_EQ(hosted_a.sessions.size(), 1u);
  ASSERT_TRUE(hosted_a.sessions[0].has_value()) << hosted_a.sessions[0].error().message();
  EXPECT_EQ(hosted_a.sessions[0]->changed, std::vector<NoteId>{na});
  EXPECT_EQ(sorted_edits(*a, na), (std::vector<std::string>{"a-1", "b-2"}));
  EXPECT_FALSE(l.a.close_reason().has_value());
  EXPECT_FALSE(l.b.close_reason().has_value());
}

TEST_F(LiveSessionTest, MissingAttachmentIsFetchedOverTheLinkAndAFailedFetchFailsTheSession) {
  struct Case {
    const char* name;
    bool cut_on_fetch;
  };
  for (const auto& c : {Case{"served", false}, Case{"connection cut on fetch", true}}) {
    SCOPED_TRACE(c.name);
    auto a = start(), b = start();
    const Bytes blob(70'000, std::uint8_t(0x5a));
    const auto id = put_with_attachment(*b, blob);
    auto l = link();
    auto [outcome, hosted] =
        both(run_dialer_session(l.a, a->sync_context(), true), host_live(l.b, b->sync_context(), c.cut_on_fetch));
    EXPECT_EQ(hosted.tags, (std::vector<std::uint8_t>{0, 3}));
    // The note arrived before the blob phase and stays either way.
    EXPECT_EQ(sorted_edits(*a, id), std::vector<std::string>{"see attached"});
    const auto has = a->note_store().has_blob(BlobHash{crypto::blake3(blob)});
    ASSERT_TRUE(has.has_value());
    if (c.cut_on_fetch) {
      EXPECT_FALSE(outcome.has_value()) << "a fetch that could not finish is not a success";
      EXPECT_FALSE(*has);
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      EXPECT_EQ(outcome->changed, std::vector<NoteId>{id});
      EXPECT_TRUE(*has);
      ASSERT_EQ(hosted.serves.size(), 1u);
      ASSERT_TRUE(hosted.serves[0].has_value()) << hosted.serves[0].error().message();
      EXPECT_EQ(*hosted.serves[0], 1u);
      EXPECT_FALSE(l.a.close_reason().has_value());
    }
  }
}

}  // namespace
}  // namespace vael::core::testing
