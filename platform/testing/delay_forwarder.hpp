#pragma once

// The loop of a UDP relay that holds every datagram for `one_way` before
// passing it on, as across a real link: clients send to the front socket;
// each client gets a socket of its own towards the target, whose answers go
// back to that client. It waits to the microsecond, so a round trip of a
// millisecond is one. The relays around it choose where the sockets are bound
// and on which thread it runs.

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
#include <cstdlib>
#include <functional>
#include <map>
#include <queue>
#include <utility>
#include <vector>

namespace vael::testing {

// 127.0.0.1:`port`.
inline sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking UDP socket on a free loopback port, with kernel buffers of
// `buffer` bytes each way where given. A relay without one cannot run at all.
inline int loopback_udp_socket(int buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const auto at = loopback_address(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) std::abort();
  if (buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  }
  return fd;
}

// The port a bound socket listens on.
inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class DelayForwarder {
 public:
  using Clock = std::chrono::steady_clock;

  // `back_socket` makes a client's socket towards `target`; the forwarder
  // closes those (the front socket stays its caller's).
  DelayForwarder(sockaddr_in target, Clock::duration one_way, std::function<int()> back_socket)
      : target_(target), one_way_(one_way.count()), back_socket_(std::move(back_socket)) {}
  DelayForwarder(const DelayForwarder&) = delete;
  DelayForwarder& operator=(const DelayForwarder&) = delete;
  ~DelayForwarder() {
    for (auto& [fd, client] : client_of_) ::close(fd);
  }

  // From the next datagram on.
  void set_one_way(Clock::duration one_way) { one_way_ = one_way.count(); }
  // While on, every datagram that arrives is dropped, as on a cut link;
  // those already held still go out when due.
  void set_dropping(bool on) { dropping_ = on; }
  // Datagrams dropped so far.
  std::uint64_t dropped() const { return dropped_.load(); }

  // Forwards through `front` until `stop`; `after_pass` runs after each pass
  // of the loop, on its thread.
  void run(int front, const std::atomic<bool>& stop, const std::function<void()>& after_pass = {}) {
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    std::map<std::uint64_t, int> back_of;  // client -> its socket towards the target
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      std::vector<pollfd> fds{{front, POLLIN, 0}};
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
          if (dropping_) {
            ++dropped_;
            continue;
          }
          std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + n);
          const auto at = Clock::now() + Clock::duration(one_way_);
          if (p.fd == front) {
            auto& back = back_of[key_of(from)];
            if (back == 0) {
              back = back_socket_();
              client_of_[back] = from;
            }
            due.push({at, back, target_, std::move(bytes)});
          } else {
            due.push({at, front, client_of_[p.fd], std::move(bytes)});
          }
        }
      }
      while (!due.empty() && due.top().at <= Clock::now()) {
        const auto& d = due.top();
        ::sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        due.pop();
      }
      if (after_pass) after_pass();
    }
  }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  static std::uint64_t key_of(const sockaddr_in& a) { return (std::uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

  sockaddr_in target_;
  std::atomic<Clock::rep> one_way_;
  std::atomic<bool> dropping_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::function<int()> back_socket_;
  std::map<int, sockaddr_in> client_of_;  // back socket -> its client (loop thread only, then the destructor)
};

}  // namespace vael::testing
