#pragma once

// What the namespace tests build by hand beside the devices: threads that
// work inside a given network namespace, and a UDP relay that delays every
// datagram (this kernel has no netem to do it).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pairing/ticket.hpp"
#include "platform/testing/delay_forwarder.hpp"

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


// A UDP relay that holds every datagram for `one_way` before passing it on,
// inside namespace `ns`: clients send to its front address on `front_ip`;
// each client gets a socket of its own on `back_ip` towards `target`, whose
// answers go back to that client.
class DelayRelay {
 public:
  using Clock = vael::testing::DelayForwarder::Clock;

  DelayRelay(const std::string& ns, const std::string& front_ip, const std::string& back_ip, sockaddr_in target,
             Clock::duration one_way)
      : forward_(target, one_way, [back_ip] { return udp_socket(v4(back_ip, 0)); }) {
    std::atomic<bool> ready{false};
    thread_ = in_netns(ns, [&, front_ip] {
      front_ = udp_socket(v4(front_ip, 0));
      if (front_ >= 0) front_port_ = vael::testing::bound_port(front_);
      ready = true;
      if (front_ >= 0) forward_.run(front_, stop_);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay() {
    stop_ = true;
    thread_.join();
    if (front_ >= 0) ::close(front_);
  }
  std::uint16_t port() const { return front_port_; }
  // From the next datagram on.
  void set_one_way(Clock::duration one_way) { forward_.set_one_way(one_way); }

 private:
  vael::testing::DelayForwarder forward_;
  int front_ = -1;
  std::uint16_t front_port_ = 0;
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
