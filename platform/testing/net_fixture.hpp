#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/net/endpoint.hpp"

namespace vael::net::testing {

// A fixed seed, for tests that touch no network.
inline SecretSeed seed_of(std::uint8_t n) {
  SecretSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(n * 31 + i);
  return s;
}

// Loopback only: tests must not send anything off this machine.
inline EndpointOptions loopback_options() {
  EndpointOptions o;
  o.interfaces = {"lo"};
  return o;
}

// An io_context run by a few threads, like the run time's pool.
class NetTest : public ::testing::Test {
 protected:
  NetTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~NetTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(std::chrono::seconds(150)) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in 150 s";
      std::abort();
    }
    return f.get();
  }

  // The test's n-th key: fresh for every test, the same within one. Fixed keys
  // would let test processes running side by side find each other's
  // endpoints through the loopback announcements.
  const SecretSeed& key(std::uint8_t n) {
    auto [it, fresh] = keys_.try_emplace(n);
    if (fresh) {
      std::random_device rd;
      for (auto& b : it->second) b = static_cast<std::uint8_t>(rd());
    }
    return it->second;
  }

  Endpoint bind(std::uint8_t n, std::vector<std::string> alpns = {"vael/1"}) {
    auto ep = Endpoint::bind(io_.get_executor(), key(n), std::move(alpns), loopback_options());
    EXPECT_TRUE(ep.has_value()) << ep.error().text;
    return *ep;
  }

  static EndpointAddr loopback_addr(const Endpoint& ep) {
    EndpointAddr a;
    a.id = ep.id();
    a.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), ep.port()));
    return a;
  }

  std::map<std::uint8_t, SecretSeed> keys_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vael::net::testing

// ASSERT_* cannot return from a coroutine; this records the failure and co_returns.
#define CO_ASSERT(cond, msg)                                           \
  do {                                                                 \
    if (!(cond)) {                                                     \
      ADD_FAILURE() << "assertion failed: " #cond " " << msg;          \
      co_return;                                                       \
    }                                                                  \
  } while (0)
