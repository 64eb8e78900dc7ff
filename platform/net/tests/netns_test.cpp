// Two hosts in network namespaces joined by a veth pair find each other by id alone.
// Each endpoint's sockets are made on a thread that entered its namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <thread>

#include "platform/testing/net_fixture.hpp"

namespace vael::net {
namespace {

// Gives the wait status of std::system, which is 0 when the command succeeded. Output is
// discarded, so callers have only that status to go by.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class NetnsTest : public testing::NetTest {
 protected:
  void SetUp() override {
    // At most ten characters: process 1234567 gives "vaelt34567". With the x or y added for the
    // veth ends it stays within Linux's 15-character limit on interface names.
    tag_ = fmt::format("vaelt{}", getpid() % 100000);
    a_ = tag_ + "a";
    b_ = tag_ + "b";
    // The first command doubles as the permission check. Skipping here leaves made_ false, so
    // TearDown deletes nothing.
    if (sh("ip netns add " + a_) != 0) {
      GTEST_SKIP() << "network namespaces are not permitted here (ip netns add failed); skipping the two-host test";
    }
    // Set before the remaining steps because TearDown runs even after a skip, and must then remove
    // a half-built setup.
    made_ = true;
    // The chain stops at the first failure and its order matters: both namespaces exist before the
    // link ends move into them, and addresses are given after the move, since moving an interface
    // clears them. Loopback starts down in a new namespace, so it is brought up as well.
    const bool ok = sh("ip netns add " + b_) == 0 &&
                    sh(fmt::format("ip link add {}x type veth peer name {}y", tag_, tag_)) == 0 &&
                    sh(fmt::format("ip link set {}x netns {}", tag_, a_)) == 0 &&
                    sh(fmt::format("ip link set {}y netns {}", tag_, b_)) == 0 &&
                    sh(fmt::format("ip -n {} addr add 10.77.0.1/24 dev {}x", a_, tag_)) == 0 &&
                    sh(fmt::format("ip -n {} addr add 10.77.0.2/24 dev {}y", b_, tag_)) == 0 &&
                    sh(fmt::format("ip -n {} link set {}x up", a_, tag_)) == 0 &&
                    sh(fmt::format("ip -n {} link set {}y up", b_, tag_)) == 0 &&
                    sh(fmt::format("ip -n {} link set lo up", a_)) == 0 &&
                    sh(fmt::format("ip -n {} link set lo up", b_)) == 0;
    if (!ok) GTEST_SKIP() << "could not set up the veth pair between namespaces; skipping the two-host test";
  }
  void TearDown() override {
    if (!made_) return;
    // A veth end goes with the namespace it was moved into and takes its peer along, so the link
    // needs no command of its own.
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }

  // Binds in namespace `ns` from a thread that entered it; sockets keep their namespace.
  Endpoint bind_in(const std::string& ns, std::uint8_t seed) {
    // Starts as an error, so an early return from the thread is reported by the expectation below.
    std::expected<Endpoint, NetError> ep = std::unexpected(NetError::make(NetErrorKind::bind_failed, "not run"));
    // setns changes the namespace of the calling thread alone. A short-lived thread therefore
    // leaves the test's own thread and the io threads where they were, and the join makes its
    // result visible here.
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) close(fd);
        return;
      }
      // The thread stays in the namespace without the descriptor.
      close(fd);
      // Name the namespace's own interfaces, whatever the environment of the run says.
      EndpointOptions options;
      options.interfaces = {"lo", tag_ + (ns == a_ ? "x" : "y")};
      ep = Endpoint::bind(io_.get_executor(), testing::seed_of(seed), {"vael/1"}, options);
    });
    t.join();
    EXPECT_TRUE(ep.has_value()) << ep.error().text;
    return ep.value_or(Endpoint{});
  }

  std::string tag_, a_, b_;
  // True once the first namespace exists; TearDown acts on nothing else.
  bool made_ = false;
};

TEST_F(NetnsTest, TwoHostsFindEachOtherByIdAlone) {
  auto a = bind_in(a_, 1);
  auto b = bind_in(b_, 2);
  // Each sees only its own veth address and loopback.
  auto addr_b = b.addr();
  bool has_veth = false;
  for (const auto& s : addr_b.direct_addresses()) has_veth |= s.address().to_string() == "10.77.0.2";
  EXPECT_TRUE(has_veth) << to_debug_string(addr_b);

  run([&]() -> asio::awaitable<void> {
    // The endpoint is a parameter rather than a capture: the coroutine keeps its parameters, while
    // the lambda object is gone after this statement.
    auto server = asio::co_spawn(co_await asio::this_coro::executor,
                                 [](Endpoint e) -> asio::awaitable<std::optional<EndpointId>> {
                                   auto inc = co_await e.accept();
                                   if (!inc) co_return std::nullopt;
                                   auto c = co_await inc->accept();
                                   if (!c) co_return std::nullopt;
                                   auto s = co_await c->accept_bi();
                                   if (s) {
                                     auto x = co_await s->recv.read_exact(1);
                                     if (x) (void)co_await s->send.write_all(*x);
                                     (void)s->send.finish();
                                   }
                                   // The id is read first, then the connection is held until the
                                   // client closes it. Returning earlier would drop the last
                                   // handle and close the connection, perhaps before the echo was
                                   // read.
                                   auto id = c->remote_id();
                                   (void)co_await c->closed();
                                   co_return id;
                                 }(b),
                                 asio::use_future);
    EndpointAddr only_id;
    // No address is filled in, so the dial must find one by lookup.
    only_id.id = b.id();
    auto c = co_await a.connect(only_id, "vael/1");
    CO_ASSERT(c.has_value(), c.error().text);
    EXPECT_EQ(c->remote_id(), b.id());
    auto paths = c->paths();
    CO_ASSERT(paths.size() == 1, "");
    // The far veth address shows that the connection crossed the link between the namespaces.
    EXPECT_EQ(paths[0].remote.address().to_string(), "10.77.0.2");
    auto s = co_await c->open_bi();
    CO_ASSERT(s.has_value(), s.error().text);
    std::uint8_t x[1] = {7};
    CO_ASSERT((co_await s->send.write_all(x)).has_value(), "");
    auto back = co_await s->recv.read_exact(1);
    CO_ASSERT(back.has_value(), back.error().text);
    EXPECT_EQ((*back)[0], 7);
    // This must come before the wait below, because the server coroutine finishes only once the
    // connection has closed.
    c->close(0, "done");
    // Polls with a timer instead of blocking in get(), which would hold a thread that the server
    // coroutine may need to finish.
    while (server.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto seen = server.get();
    CO_ASSERT(seen.has_value(), "");
    EXPECT_EQ(*seen, a.id());
  }());
  // Both endpoints close before TearDown deletes the namespaces their sockets belong to.
  run([&]() -> asio::awaitable<void> {
    co_await a.close();
    co_await b.close();
  }());
}

}  // namespace
}  // namespace vael::net
