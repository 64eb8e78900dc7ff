#pragma once

// A UDP relay on loopback that holds every datagram for half the round trip
// before passing it on, so that two engines in one process talk as across a
// real link. Clients send to its port; each client gets a socket of its own
// towards the target, whose answers go back to that client. It waits to the
// microsecond and counts its own CPU time, which a bench takes off the
// engines' share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/testing/delay_forwarder.hpp"

namespace vael::bench {

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Towards 127.0.0.1:`target_port`, each way `one_way`.
  DelayRelay(std::uint16_t target_port, Clock::duration one_way)
      : forward_(loopback(target_port), one_way, &bound_socket) {
    front_ = bound_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { forward_.run(front_, stop_, [this] { count_cpu(); }); });
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
  }

  std::uint16_t port() const { return port_; }
  // Drops every datagram from now on, both ways, until turned off.
  void cut(bool on) { forward_.set_dropping(on); }
  // CPU seconds the relay's thread has used so far.
  double cpu_seconds() const { return double(cpu_ns_.load()) * 1e-9; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int bound_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const auto at = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) std::abort();
    const int size = 8 << 20;  // a window of datagrams held by the kernel while we sleep
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return fd;
  }
  void count_cpu() {
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    cpu_ns_ = std::uint64_t(cpu.tv_sec) * 1'000'000'000 + std::uint64_t(cpu.tv_nsec);
  }

  vael::testing::DelayForwarder forward_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> cpu_ns_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vael::bench
