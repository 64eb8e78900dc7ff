/*
 * Checks frame and stream-kind reading and writing across streams between two endpoints made by
 * the fixture. Each test sends bytes on the client's half, partly through write_all to form frames
 * by hand, and reads them on the server's half. What is left in the stream afterwards shows how
 * many bytes a read consumed. The bodies are coroutines, where gtest's ASSERT macros cannot be
 * used because they contain a plain return, so CO_ASSERT guards the results that later steps
 * dereference.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/protocol/frame.hpp"
#include "core/protocol/tests/quic_fixture.hpp"

namespace vael::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace asio::experimental::awaitable_operators;

class FrameTest : public testing::QuicTest {};

TEST_F(FrameTest, EmptyFramesAndExactPayloadsLeaveTheRestForTheNextRead) {
  auto a = bind_ep(), b = bind_ep();
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect(a, b, "vael/1");
    const Bytes tag7(1, 7);
    auto s = co_await open_stream(p, tag7);
    const Bytes nothing;
    EXPECT_TRUE((co_await write_frame(s.client.send, nothing)).has_value());
    // Little-endian length 5, five payload bytes and a stray X, all in one write, so the reader
    // has only the length to tell it where the frame ends.
    const Bytes raw{0x05, 0, 0, 0, 'h', 'e', 'l', 'l', 'o', 'X'};
    EXPECT_TRUE((co_await s.client.send.write_all(raw)).has_value());
    EXPECT_TRUE(s.client.send.finish().has_value());

    auto kind = co_await read_stream_kind(s.server.recv);
    CO_ASSERT(kind.has_value(), "");
    EXPECT_EQ(*kind, 7);  // judged by the caller, not here
    // The empty frame is exactly its four zero bytes.
    Bytes zero(4);
    CO_ASSERT((co_await s.server.recv.read_exact(zero)).has_value(), "");
    EXPECT_EQ(zero, Bytes(4, 0));
    auto five = co_await read_frame(s.server.recv);
    CO_ASSERT(five.has_value(), five.error().message());
    EXPECT_EQ(*five, (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // The X must still be there: read_frame may not take bytes beyond the announced length, as
    // they belong to the next read.
    auto rest = co_await s.server.recv.read_to_end(16);
    CO_ASSERT(rest.has_value(), "");
    EXPECT_EQ(*rest, Bytes{'X'});
  }());
}

TEST_F(FrameTest, LengthLimitOnBothSides) {
  auto a = bind_ep(), b = bind_ep();
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect(a, b, "vael/1");
    const Bytes tag0(1, 0);
    auto s = co_await open_stream(p, tag0);
    // One byte over: refused before anything reaches the stream.
    Bytes over(MAX_FRAME + std::size_t(1), 0xAB);
    auto refused = co_await write_frame(s.client.send, over);
    CO_ASSERT(!refused.has_value(), "");
    EXPECT_EQ(refused.error().message(), "outgoing payload 67108865 exceeds MAX_FRAME 67108864");
    // Dropping one byte brings the same buffer to exactly 67108864, the largest payload allowed.
    over.pop_back();
    // Exactly the limit: written and read back whole, the reader running beside the writer.
    auto writer = [&s, &over]() -> asio::awaitable<bool> {
      auto w = co_await write_frame(s.client.send, over);
      // A length announcing one byte over the limit, then bytes that must stay unread.
      const Bytes hostile{0x01, 0x00, 0x00, 0x04, 'a', 'b', 'c'};
      // The first four bytes are little-endian 0x04000001 = 67108865, one over the limit. They go
      // out through write_all because write_frame would put a length of its own in front.
      auto h = co_await s.client.send.write_all(hostile);
      // The finish runs only if both writes succeeded; without it read_to_end at the bottom would
      // have no end to reach.
      co_return w.has_value() && h.has_value() && s.client.send.finish().has_value();
    };
    auto reader = [&s]() -> asio::awaitable<Result<Bytes>> {
      Bytes tag(1);
      // The tag sent by open_stream comes before the first frame and has to be taken off, or its
      // byte would be read as part of the length.
      if (!(co_await s.server.recv.read_exact(tag)).has_value()) co_return std::unexpected(Error("no tag"));
      co_return co_await read_frame(s.server.recv);
    };
    // Both must run together: a frame this large need not fit the stream's flow-control window,
    // and a writer awaited alone could then wait forever for a reader. The lambdas are named
    // locals because a coroutine lambda's captures live in the lambda object, which has to outlast
    // the await.
    auto [wrote, big] = co_await (writer() && reader());
    EXPECT_TRUE(wrote);
    CO_ASSERT(big.has_value(), big.error().message());
    EXPECT_EQ(big->size(), std::size_t(MAX_FRAME));
    EXPECT_TRUE(*big == over);
    auto hostile = co_await read_frame(s.server.recv);
    CO_ASSERT(!hostile.has_value(), "");
    EXPECT_EQ(hostile.error().message(), "frame length 67108865 exceeds MAX_FRAME 67108864");
    // Finding a, b and c untouched shows that the refusal came after the four length bytes,
    // without reading the payload.
    auto rest = co_await s.server.recv.read_to_end(16);
    CO_ASSERT(rest.has_value(), "");
    EXPECT_EQ(*rest, (Bytes{'a', 'b', 'c'}));
  }());
}

TEST_F(FrameTest, AStreamThatEndsInsideAFrameIsAnError) {
  auto a = bind_ep(), b = bind_ep();
  struct Case {
    Bytes sent;
    std::string context;
  };
  // The input ends after two of four length bytes, after three of five payload bytes, and before
  // any length byte. The context tells which read was cut short.
  const std::vector<Case> cases = {
      {{0x05, 0x00}, "read frame length"},
      {{0x05, 0, 0, 0, 1, 2, 3}, "read frame payload"},
      {{}, "read frame length"},
  };
  run([&]() -> asio::awaitable<void> {
    auto p = co_await connect(a, b, "vael/1");
    for (const auto& c : cases) {
      const Bytes tag1(1, 1);
      // A new stream for each case, since finishing the send half ends it; the connection is
      // shared.
      auto s = co_await open_stream(p, tag1);
      EXPECT_TRUE((co_await s.client.send.write_all(c.sent)).has_value());
      EXPECT_TRUE(s.client.send.finish().has_value());
      auto kind = co_await read_stream_kind(s.server.recv);
      EXPECT_TRUE(kind.has_value());
      auto r = co_await read_frame(s.server.recv);
      CO_ASSERT(!r.has_value(), c.context);
      // The front of the chain is the outermost context, the one added by the frame reader.
      EXPECT_EQ(r.error().chain().front(), c.context);
      EXPECT_GE(r.error().chain().size(), 2u);  // over the transport's own error
    }
    // No tag at all.
    auto c = co_await p.client.open_bi();
    CO_ASSERT(c.has_value(), "");
    // Something has to be sent first, since a QUIC stream is not visible to the peer until data
    // arrives and accept_bi would keep waiting.
    EXPECT_TRUE((co_await write_stream_kind(c->send, StreamKind::BlobFetch)).has_value());
    auto s = co_await p.server.accept_bi();
    CO_ASSERT(s.has_value(), "");
    // StreamKind::BlobFetch travels as the byte 3; value_or(0) turns a failed read into a
    // mismatch.
    EXPECT_EQ((co_await read_stream_kind(s->recv)).value_or(0), 3);
    EXPECT_TRUE(c->send.finish().has_value());
    // The only byte has been consumed and the stream finished, so this second read meets the end
    // where a tag should be.
    auto none = co_await read_stream_kind(s->recv);
    CO_ASSERT(!none.has_value(), "");
    EXPECT_EQ(none.error().chain().front(), "read stream-kind tag");
  }());
}

}  // namespace
}  // namespace vael::core
