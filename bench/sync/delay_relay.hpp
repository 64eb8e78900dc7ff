#pragma once

// A UDP relay on loopback that holds every datagram for half the round trip
// before passing it on, so that two engines in one process talk as across a
// real link. Clients send to its port; each client gets a socket of its own
// towards the target, whose answers go back to that client. It waits to the
// microsecond and counts its own CPU time, which a bench takes off the
// engines' share.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <queue>
#include <thread>
#include <vector>

namespace vael::bench {

class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  // Towards 127.0.0.1:`target_port`, each way `one_way`.
  DelayRelay(std::uint16_t target_port, Clock::duration one_way) : one_way_(one_way) {
    target_ = loopback(target_port);
    front_ = bound_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    for (auto& [fd, client] : client_of_) ::close(fd);
  }

  std::uint16_t port() const { return port_; }
  // CPU seconds the relay's thread has used so far.
  double cpu_seconds() const { return double(cpu_ns_.load()) * 1e-9; }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Due& o) const { return at > o.at; }
  };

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
  static std::uint64_t key_of(const sockaddr_in& a) { return (std::uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

  void loop() {
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    std::map<std::uint64_t, int> back_of;  // client -> its socket towards the target
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& [fd, client] : client_of_) fds.push_back({fd, POLLIN, 0});
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(5));
      if (!due.empty()) wait = std::clamp<std::chrono::nanoseconds>(due.top().at - Clock::now(), {}, wait);
      const timespec ts{time_t(wait.count() / 1'000'000'000), long(wait.count() % 1'000'000'000)};
      ::ppoll(fds.data(), fds.size(), &ts, nullptr);
      for (const auto& p : fds) {
        if (!(p.revents & POLLIN)) continue;
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const auto n = ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + n);
          if (p.fd == front_) {
            auto& back = back_of[key_of(from)];
            if (back == 0) {
              back = bound_socket();
              client_of_[back] = from;
            }
            due.push({Clock::now() + one_way_, back, target_, std::move(bytes)});
          } else {
            due.push({Clock::now() + one_way_, front_, client_of_[p.fd], std::move(bytes)});
          }
        }
      }
      while (!due.empty() && due.top().at <= Clock::now()) {
        const auto& d = due.top();
        ::sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        due.pop();
      }
      timespec cpu{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      cpu_ns_ = std::uint64_t(cpu.tv_sec) * 1'000'000'000 + std::uint64_t(cpu.tv_nsec);
    }
  }

  sockaddr_in target_{};
  Clock::duration one_way_;
  int front_ = -1;
  std::uint16_t port_ = 0;
  std::map<int, sockaddr_in> client_of_;  // back socket -> its client (relay thread only, then the destructor)
  std::atomic<std::uint64_t> cpu_ns_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vael::bench
