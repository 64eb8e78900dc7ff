// QUIC transport over loopback beside its peers in the same run: one stream
// beside a plain blast of UDP datagrams of the same size (one send call per
// datagram, as iperf3 sends them), and one stream, eight parallel streams
// and connection set-up beside TCP on the same loopback. The ratios and the
// send calls per MiB (every sendmsg-family call the process makes while a
// run is timed) are printed at the end.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "bench/io_pool.hpp"
#include "platform/net/endpoint.hpp"

// ---- send calls, counted by interposing on libc's sendmsg family

namespace {
// Times a QUIC endpoint pair, a kernel TCP server and raw UDP sockets, all inside this one
// process, and compares them. The wrappers below bump this counter from whichever thread sends,
// and a benchmark reads it before and after its loop, so QUIC figures include what the server
// endpoint sends back. Stream tests share one shape: the client sends, marks the end, and waits
// for a one-byte answer, so the time covers delivery and not just buffering. A custom reporter
// stores each result by function name, and main pairs those names into ratios once all runs are
// over.
std::atomic<std::uint64_t> send_calls{0};

template <class F>
F next_symbol(const char* name) {
  // RTLD_NEXT finds the definition after this program's own in the search order. Calling the
  // function by its plain name inside a wrapper would call the wrapper again without end.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {
ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  // The static is resolved on the first call and its initialisation is thread-safe, so senders on
  // several threads can arrive here first together.
  static auto real = next_symbol<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
  send_calls.fetch_add(1, std::memory_order_relaxed);
  return real(fd, msg, flags);
}
int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int n, int flags) {
  static auto real = next_symbol<int (*)(int, struct mmsghdr*, unsigned int, int)>("sendmmsg");
  // A batch counts as one call whatever n is: 32 messages handed over together add 1, not 32. That
  // is how batching shows up as fewer send calls per MiB.
  send_calls.fetch_add(1, std::memory_order_relaxed);
  return real(fd, msgs, n, flags);
}
ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
  static auto real = next_symbol<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
  send_calls.fetch_add(1, std::memory_order_relaxed);
  return real(fd, buf, len, flags, to, tolen);
}
ssize_t send(int fd, const void* buf, size_t len, int flags) {
  // TCP payload here goes out through write(), which these wrappers do not count, so the TCP
  // benchmarks report no send-call figure.
  static auto real = next_symbol<ssize_t (*)(int, const void*, size_t, int)>("send");
  send_calls.fetch_add(1, std::memory_order_relaxed);
  return real(fd, buf, len, flags);
}
}

namespace {

using namespace vael::net;

constexpr std::size_t datagram_size = 1452;  // what the transport puts in one UDP datagram

constexpr std::size_t stream_bytes = 4 << 20;   // one stream
// Eight of these make 8 MiB per iteration, twice what the one-stream run moves.
constexpr std::size_t parallel_bytes = 1 << 20;  // each of eight

// Fills the whole seed with one value, so the two endpoints get different seeds that stay the same
// from run to run.
SecretSeed seed(std::uint8_t n) {
  SecretSeed s{};
  s.fill(n);
  return s;
}

EndpointOptions loopback() {
  EndpointOptions o;
  o.interfaces = {"lo"};
  // Lookup is not needed: QuicPair gives the client the server's address directly.
  o.local_lookup = false;
  return o;
}

struct QuicPair {
  // Declared first because both endpoints are bound to its executor; members are destroyed in
  // reverse order, so the endpoints go before the pool.
  vael::bench::IoPool pool;
  Endpoint client, server;
  EndpointAddr server_addr;
  QuicPair() {
    client = *Endpoint::bind(pool.io.get_executor(), seed(1), {}, loopback());
    // The protocol name must match the one the benchmarks pass to connect().
    server = *Endpoint::bind(pool.io.get_executor(), seed(2), {"bench/1"}, loopback());
    server_addr.id = server.id();
    server_addr.addrs.insert(SocketAddr(asio::ip::make_address("127.0.0.1"), server.port()));
    // Serve every connection: read each stream to its end, answer one byte.
    asio::co_spawn(pool.io, serve(server), [](std::exception_ptr) {});
  }
  // Takes the endpoint by value so the coroutine frame holds its own handle. Each connection and
  // each stream gets its own coroutine, which lets eight streams be drained side by side.
  static asio::awaitable<void> serve(Endpoint ep) {
    auto ex = co_await asio::this_coro::executor;
    while (auto inc = co_await ep.accept()) {
      // The connection is a parameter, not a capture: parameters live in the coroutine frame,
      // while captures would die with this temporary lambda at the first suspension. The stream
      // lambda below follows the same rule.
      asio::co_spawn(ex, [](Incoming in) -> asio::awaitable<void> {
        auto c = co_await in.accept();
        if (!c) co_return;
        auto ex2 = co_await asio::this_coro::executor;
        while (auto s = co_await c->accept_bi()) {
          asio::co_spawn(ex2, [](BiStream st) -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(64 << 10);
            for (;;) {
              auto n = co_await st.recv.read_some(buf);
              // An error and the end of the stream both leave the loop, and the answer is
              // attempted in either case.
              if (!n || *n == 0) break;
            }
            std::uint8_t one[1] = {1};
            (void)co_await st.send.write_all(one);
            (void)st.send.finish();
          }(std::move(*s)), [](std::exception_ptr) {});
        }
      }(std::move(*inc)), [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<bool> send_one(Connection c, std::size_t bytes) {
    // Shared read-only by all concurrent senders, so no stream pays for filling a buffer. A 4 MiB
    // stream is four writes of this 1 MiB block, and first() trims the last write when the size is
    // not a multiple.
    static const std::vector<std::uint8_t> data(1 << 20, 0x5a);
    auto s = co_await c.open_bi();
    if (!s) co_return false;
    for (std::size_t sent = 0; sent < bytes; sent += data.size())
      if (!(co_await s->send.write_all(std::span(data).first(std::min(data.size(), bytes - sent))))) co_return false;
    // The server answers only after it has read to the end, so finishing must come before waiting
    // for the answer; otherwise both sides would wait on each other.
    if (!s->send.finish()) co_return false;
    auto ack = co_await s->recv.read_to_end(1);
    // A stream that ends without the byte counts as a failure, not as an acknowledgement.
    co_return ack.has_value() && ack->size() == 1;
  }
};

QuicPair& quic() {
  // Built on first use and shared by the QUIC benchmarks, which call this before their timing
  // loops, so binding the endpoints is not measured.
  static QuicPair p;
  return p;
}

// ---- TCP peer: a server thread that reads each connection to its end, answers one byte.
struct TcpServer {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread thread;
  TcpServer() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname below reads it back
    // for tcp_connect().
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 64);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started last, once the listener and port are set, because the thread uses the listener at
    // once.
    thread = std::thread([this] {
      for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        // One thread per connection keeps parallel clients from queueing behind each other. The
        // descriptor is captured by value since the detached thread outlives this loop pass.
        std::thread([fd] {
          std::vector<char> buf(64 << 10);
          // Returns 0 once the client shuts down its sending side, which is the signal to answer.
          while (read(fd, buf.data(), buf.size()) > 0) {
          }
          char one = 1;
          (void)!write(fd, &one, 1);
          close(fd);
        }).detach();
      }
    });
  }
  ~TcpServer() {
    // Wakes the thread blocked in accept(), which then returns an error and ends the loop. Without
    // it, join() could wait forever.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
  }
};

TcpServer& tcp() {
  static TcpServer s;
  return s;
}

int tcp_connect() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(tcp().port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int one = 1;
  // Turns off Nagle's algorithm, so a short final segment is not held back waiting for an
  // acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool tcp_send(std::size_t bytes) {
  static const std::vector<char> data(1 << 20, 0x5a);
  int fd = tcp_connect();
  for (std::size_t sent = 0; sent < bytes;) {
    // write() may take less than asked, so progress follows its return value. Restarting from the
    // front of the buffer is fine because every byte in it is the same.
    auto n = write(fd, data.data(), std::min(data.size(), bytes - sent));
    if (n <= 0) {
      close(fd);
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Closes only the sending half: the server sees the end of the data, and the answer can still be
  // read.
  shutdown(fd, SHUT_WR);
  char one = 0;
  bool ok = read(fd, &one, 1) == 1;
  close(fd);
  return ok;
}

// ---- benchmarks

// Send calls per MiB moved while the loop ran.
void count_send_calls(benchmark::State& state, std::uint64_t calls_before, double bytes) {
  const double calls = static_cast<double>(send_calls.load() - calls_before);
  // For example, 11,520 calls over four 4 MiB iterations give 11,520 / 16 = 720. Zero bytes give 0
  // instead of a division by zero.
  state.counters["send_calls_per_MiB"] = benchmark::Counter(bytes > 0 ? calls / (bytes / (1 << 20)) : 0);
}

void BM_Quic_OneStream(benchmark::State& state) {
  auto& q = quic();
  auto c = q.pool.run(q.client.connect(q.server_addr, "bench/1"));
  if (!c) return state.SkipWithError(c.error().text.c_str());
  // Read after connect() has returned, so the calls that set up the connection stay out of the
  // count; the closing call below comes after the second reading for the same reason.
  const auto calls_before = send_calls.load();
  for (auto _ : state)
    if (!q.pool.run(QuicPair::send_one(*c, stream_bytes))) return state.SkipWithError("stream failed");
  const auto bytes = static_cast<double>(state.iterations() * stream_bytes);
  count_send_calls(state, calls_before, bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  c->close(0, "done");
}

// The datagram peer: one thread sends `stream_bytes` in datagrams of the
// transport's size, one send call each, as fast as the socket takes them;
// another receives. The rate is what arrived over the time until the last
// one arrived (datagrams the receiver could not keep up with are lost, as
// with iperf3's receiver figure).
void BM_Udp_Datagrams(benchmark::State& state) {
  auto open = [] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 4 << 20;
    // The kernel may grant less than the 4 MiB asked for, depending on system limits.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  };
  const int rx = open(), tx = open();
  sockaddr_in to{};
  socklen_t len = sizeof to;
  getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  timeval tv{0, 50000};  // a receiver idle for 50 ms has seen the last datagram
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Rounds down: 4,194,304 / 1452 gives 2888 datagrams, or 4,193,376 bytes per iteration.
  const std::size_t count = stream_bytes / datagram_size;
  std::vector<char> out(datagram_size, 0x5a);
  double received_bytes = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    std::uint64_t got = 0;
    std::chrono::steady_clock::time_point last;
    std::thread receiver([&] {
      std::vector<char> in(65536);
      for (;;) {
        auto n = recv(rx, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
        // Stamped on each arrival, so the idle 50 ms that ends the receiver is not part of the
        // measured time.
        last = std::chrono::steady_clock::now();
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto before = send_calls.load();
    for (std::size_t i = 0; i < count; ++i)
      (void)!sendto(tx, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    calls += send_calls.load() - before;
    // The join must come before got and last are read: they are plain variables written by the
    // receiver thread.
    receiver.join();
    received_bytes += static_cast<double>(got);
    // If nothing arrived, last was never set, so a nominal second is recorded instead.
    state.SetIterationTime(got ? std::chrono::duration<double>(last - start).count() : 1.0);
  }
  close(rx);
  close(tx);
  // Divides by the bytes sent, not those received, so losses do not inflate the figure: one call
  // per 1452 bytes is about 722 per MiB. The byte rate below uses what was received.
  state.counters["send_calls_per_MiB"] = benchmark::Counter(
      received_bytes > 0 ? static_cast<double>(calls) / (static_cast<double>(count * datagram_size) * state.iterations() / (1 << 20)) : 0);
  state.SetBytesProcessed(static_cast<std::int64_t>(received_bytes));
}

void BM_Tcp_OneStream(benchmark::State& state) {
  // Each iteration opens and closes its own connection inside tcp_send(), while the QUIC stream
  // benchmarks reuse one connection made before the loop.
  for (auto _ : state)
    if (!tcp_send(stream_bytes)) return state.SkipWithError("tcp failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes));
}

void BM_Quic_EightStreams(benchmark::State& state) {
  auto& q = quic();
  auto c = q.pool.run(q.client.connect(q.server_addr, "bench/1"));
  if (!c) return state.SkipWithError(c.error().text.c_str());
  for (auto _ : state) {
    // The streams run as coroutines on the pool while this thread blocks on their futures, so an
    // iteration lasts until the slowest stream is acknowledged.
    std::vector<std::future<bool>> all;
    for (int i = 0; i < 8; ++i)
      all.push_back(asio::co_spawn(q.pool.io, QuicPair::send_one(*c, parallel_bytes), asio::use_future));
    for (auto& f : all)
      if (!f.get()) return state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * parallel_bytes));
  c->close(0, "done");
}

void BM_Tcp_EightStreams(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::thread> all;
    std::atomic<bool> ok{true};
    for (int i = 0; i < 8; ++i) all.emplace_back([&] { ok = tcp_send(parallel_bytes) && ok; });
    for (auto& t : all) t.join();
    if (!ok) return state.SkipWithError("tcp failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * parallel_bytes));
}

void BM_Quic_Connect(benchmark::State& state) {
  auto& q = quic();
  for (auto _ : state) {
    auto c = q.pool.run(q.client.connect(q.server_addr, "bench/1"));
    if (!c) return state.SkipWithError(c.error().text.c_str());
    // Closing is inside the timed loop, as it is in the TCP counterpart.
    c->close(0, "done");
  }
}

void BM_Tcp_Connect(benchmark::State& state) {
  for (auto _ : state) {
    int fd = tcp_connect();
    // Ending the sending side at once makes the server's read return 0, which triggers its
    // one-byte answer.
    shutdown(fd, SHUT_WR);
    char one;
    (void)!read(fd, &one, 1);  // the server's answer proves the connection is up
    close(fd);
  }
}

// Wall time is used because much of the work happens on other threads, which this thread's CPU
// time would miss.
BENCHMARK(BM_Quic_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
// Takes its time from SetIterationTime(), so thread start-up and the receiver's idle wait are left
// out.
BENCHMARK(BM_Udp_Datagrams)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Tcp_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quic_EightStreams)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tcp_EightStreams)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Quic_Connect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Tcp_Connect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps each run's time per iteration, rate and send calls to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by function name, so a later run of the same benchmark replaces the earlier one.
  std::map<std::string, double> seconds, bytes_per_second, calls_per_mib;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      // Without the time kind suffix, so the QUIC and datagram names pair up.
      std::string name = r.run_name.function_name;
      // The accumulated time covers all iterations, so dividing gives seconds per iteration.
      seconds[name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      // Present only for benchmarks that called SetBytesProcessed(); the connect benchmarks have
      // no entry.
      if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) bytes_per_second[name] = it->second;
      if (auto it = r.counters.find("send_calls_per_MiB"); it != r.counters.end()) calls_per_mib[name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) {
    auto it = reporter.bytes_per_second.find(name);
    // A benchmark that was filtered out or failed yields 0, which makes the comparison below skip
    // itself.
    return it == reporter.bytes_per_second.end() ? 0.0 : it->second / (1 << 20);
  };
  auto calls = [&](const char* name) {
    auto it = reporter.calls_per_mib.find(name);
    return it == reporter.calls_per_mib.end() ? 0.0 : it->second;
  };
  const double quic_rate = rate("BM_Quic_OneStream"), udp_rate = rate("BM_Udp_Datagrams");
  if (quic_rate > 0 && udp_rate > 0) {
    std::printf("\nOne QUIC stream beside UDP datagrams of %zu bytes on loopback (higher is better):\n", datagram_size);
    std::printf("  QUIC one stream   %8.1f MiB/s  %7.1f send calls per MiB\n", quic_rate, calls("BM_Quic_OneStream"));
    std::printf("  UDP datagrams     %8.1f MiB/s  %7.1f send calls per MiB\n", udp_rate, calls("BM_Udp_Datagrams"));
    std::printf("  ratio             %8.3f\n", quic_rate / udp_rate);
  }
  std::printf("\nQUIC time / TCP time on loopback (lower is better, 1.0 = as fast as TCP):\n");
  for (const char* what : {"OneStream", "EightStreams", "Connect"}) {
    auto q = reporter.seconds.find(std::string("BM_Quic_") + what);
    auto t = reporter.seconds.find(std::string("BM_Tcp_") + what);
    // Either half of a pair may be absent, for instance under a name filter; that line is then
    // left out. With 12 ms for QUIC and 8 ms for TCP it prints 1.50.
    if (q == reporter.seconds.end() || t == reporter.seconds.end() || t->second <= 0) continue;
    std::printf("  %-13s %.2f\n", what, q->second / t->second);
  }
  benchmark::Shutdown();
  return 0;
}
