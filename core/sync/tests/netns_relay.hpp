#pragma once

// What the namespace tests build by hand beside the devices: threads that
// work inside a given network namespace, and a UDP relay that delays every
// datagram (this kernel has no netem to do it).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "core/pairing/ticket.hpp"

namespace vael::core::testing {

// Runs `body` on a new thread that entered network namespace `ns`; sockets
// made there stay in it.
inline std::thread in_netns(const std::string& ns, std::function<void()> body) {
  return std::thread([ns, body = std::move(body)] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "cannot enter " << ns;
      return;
    }
    ::close(fd);
    body();
  });
}

inline sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline int udp_socket(const sockaddr_in& at) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A UDP relay that holds every datagram for `one_way` before passing it on:
// clients send to its front address; each client gets a socket of its own
// towards `target`, whose answers go back to that client. Waits to the
// microsecond, so a round trip of a millisecond is one.
class DelayRelay {
 public:
  using Clock = std::chrono::steady_clock;

  DelayRelay(const std::string& ns, const std::string& front_ip, const std::string& back_ip, sockaddr_in target,
             Clock::duration one_way)
      : target_(target), one_way_(one_way.count()) {
    std::atomic<bool> ready{false};
    thread_ = in_netns(ns, [&, back_ip, front_ip] {
      back_ip_ = back_ip;
      front_ = udp_socket(v4(front_ip, 0));
      if (front_ >= 0) front_port_ = port_of(front_);
      ready = true;
      if (front_ >= 0) loop();
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    if (front_ >= 0) ::close(front_);
    for (auto& [key, fd] : backs_) ::close(fd);
  }
  std::uint16_t port() const { return front_port_; }
  // From the next datagram on.
  void set_one_way(Clock::duration one_way) { one_way_ = one_way.count(); }

 private:
  struct Due {
    Clock::time_point at;
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> bytes;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  static std::uint64_t key_of(const sockaddr_in& a) { return (std::uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; }

  void loop() {
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    std::map<int, sockaddr_in> client_of;  // back socket -> its client
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{front_, POLLIN, 0}};
      for (auto& [fd, client] : client_of) fds.push_back({fd, POLLIN, 0});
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
            auto& back = backs_[key_of(from)];
            if (back == 0) {
              back = udp_socket(v4(back_ip_, 0));
              client_of[back] = from;
            }
            due.push({Clock::now() + Clock::duration(one_way_), back, target_, std::move(bytes)});
          } else {
            due.push({Clock::now() + Clock::duration(one_way_), front_, client_of[p.fd], std::move(bytes)});
          }
        }
      }
      while (!due.empty() && due.top().at <= Clock::now()) {
        const auto& d = due.top();
        ::sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d.to), sizeof d.to);
        due.pop();
      }
    }
  }

  sockaddr_in target_;
  std::atomic<Clock::rep> one_way_;
  std::string back_ip_;
  int front_ = -1;
  std::uint16_t front_port_ = 0;
  std::map<std::uint64_t, int> backs_;  // client -> its socket towards the target
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The ticket's address on the bridge, `ip`, if it has one.
inline std::optional<net::SocketAddr> ticket_address(const ParsedTicket& ticket, const std::string& ip) {
  for (const auto& a : ticket.addr.direct_addresses())
    if (a.address().to_string() == ip) return a;
  return std::nullopt;
}

// The ticket's text with the relay's front address in place of the showing device's.
inline std::optional<std::string> ticket_through(ParsedTicket ticket, const std::string& front_ip, std::uint16_t port) {
  ticket.addr.addrs.clear();
  ticket.addr.addrs.insert(net::SocketAddr(asio::ip::make_address(front_ip), port));
  auto text = encode_pairing_ticket(ticket);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace vael::core::testing
