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
      : forward_(vael::testing::loopback_address(target_port), one_way, &bound_socket) {
    front_ = bound_socket();
    port_ = vael::testing::bound_port(front_);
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
  // A window of datagrams held by the kernel while we sleep.
  static int bound_socket() { return vael::testing::loopback_udp_socket(8 << 20); }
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
