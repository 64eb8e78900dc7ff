// What a sync costs in memory on each side, each device a process of its
// own (the multi-process tests' sync host, with one run-time worker a
// hardware thread, as the program has), its resident memory sampled every
// 20 ms from /proc. Every row prints each side's idle RSS (the device just
// started, or restarted over its notes), its peak while the work ran and its
// RSS 10 s after, beside the budget the goal gives.
//
// BM_ServeBigNotes: a device restarted over N notes of B bytes serves them to
// an empty paired device that dials it. Goals: the server's peak within
// idle + 100 MiB and within 1.2x idle 10 s after; the dialer's peak within
// idle + 200 MiB (its store's cache included).
// BM_ColdStart: the same for 20,000 notes of 50 KiB, three fresh dialers one
// after another. Goals: each completes, within 79 s, each side's peak within
// idle + 200 MiB.
// BM_ManyStreamsPeer: a paired peer (this process) takes the device's
// manifest, opens a note stream for every note and reads nothing, while an
// honest paired device syncs with it. Goals: the device's RSS within
// idle + 100 MiB, the session ends at the stall limit (30 s), the honest
// peer's sync succeeds meanwhile.
//
// VAEL_BENCH_HOST runs another build's host (the same commands), and
// VAEL_BENCH_PRELOAD puts a library before the hosts' own (an allocator), so
// that builds and allocators can be set side by side on the same work. No
// outside program serves these notes, so the budgets are the comparison.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/pairing/exchange.hpp"
#include "core/pairing/ticket.hpp"
#include "core/store/peer/peer_store.hpp"
#include "core/sync/engine.hpp"
#include "core/testing/silent_peer.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

using namespace vael;
using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

std::string load_average() {
  double one = 0, five = 0, fifteen = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = 0;
    std::fclose(f);
  }
  return fmt::format("{:.2f} {:.2f} {:.2f}", one, five, fifteen);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One device: a sync host process driven line by line.
class Host {
 public:
  // The sync host, or with `app` the program's command layer (app_host.cpp).
  static std::unique_ptr<Host> start(const std::filesystem::path& dir, bool app = false) {
    const char* path = std::getenv(app ? "VAEL_BENCH_APP_HOST" : "VAEL_BENCH_HOST");
    if (path == nullptr || *path == '\0') path = app ? VAEL_APP_HOST : VAEL_SYNC_HOST;
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      if (std::getenv("VAEL_BENCH_LOGS") == nullptr) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
      }
      ::close(to[1]);
      ::close(from[0]);
      if (const char* pre = std::getenv("VAEL_BENCH_PRELOAD")) ::setenv("LD_PRELOAD", pre, 1);
      if (std::getenv("VAEL_HOST_THREADS") == nullptr) ::setenv("VAEL_HOST_THREADS", "0", 1);
      ::setenv("VAEL_NET_INTERFACES", "lo", 0);
      ::execl(path, path, dir.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    auto h = std::unique_ptr<Host>(new Host(pid, ::fdopen(to[1], "w"), ::fdopen(from[0], "r"), dir));
    h->id_ = h->answer();
    if (h->id_.rfind("ok ", 0) != 0) {
      std::fprintf(stderr, "host did not start: %s\n", h->id_.c_str());
      std::abort();
    }
    h->id_ = h->id_.substr(3);
    return h;
  }
  ~Host() {
    if (in_) quit();
  }

  // The answer line to `line`, "ok ..." or "err ...".
  std::string call(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
    return answer();
  }
  // The payload of an "ok" answer; aborts on anything else.
  std::string ok(const std::string& line) {
    auto a = call(line);
    if (a.rfind("ok", 0) != 0) {
      std::fprintf(stderr, "%s: %s\n", line.c_str(), a.c_str());
      std::abort();
    }
    return a.size() > 3 ? a.substr(3) : std::string();
  }
  void quit() {
    (void)call("quit");
    std::fclose(in_);
    std::fclose(out_);
    in_ = out_ = nullptr;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& id() const { return id_; }
  double rss_mib() const {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen(fmt::format("/proc/{}/statm", pid_).c_str(), "r")) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / kMiB;
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  Host(pid_t pid, FILE* in, FILE* out, std::filesystem::path dir) : pid_(pid), in_(in), out_(out), dir_(std::move(dir)) {}
  std::string answer() {
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line.push_back(char(c));
    return line;
  }
  pid_t pid_;
  FILE* in_;
  FILE* out_;
  std::filesystem::path dir_;
  std::string id_;
};

// Samples the resident memory of some hosts every 20 ms, keeping each one's peak.
class Peaks {
 public:
  explicit Peaks(std::vector<const Host*> hosts) : hosts_(std::move(hosts)), peak_(hosts_.size(), 0) {
    thread_ = std::thread([this] {
      while (!stop_) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Peaks() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      sample();
    }
  }
  double peak(std::size_t i) const { return peak_[i]; }

 private:
  void sample() {
    std::lock_guard g(lock_);
    for (std::size_t i = 0; i < hosts_.size(); ++i) peak_[i] = std::max(peak_[i], hosts_[i]->rss_mib());
  }
  std::vector<const Host*> hosts_;
  std::vector<double> peak_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void pair(Host& listener, Host& dialer) { dialer.ok("pair " + listener.ok("ticket")); }

// Restarts the host over its store and lets it settle: its idle RSS.
double restart(std::unique_ptr<Host>& h) {
  const auto dir = h->dir();
  h->quit();
  h = Host::start(dir);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return h->rss_mib();
}

const char* verdict(double value, double budget) { return value <= budget ? "met" : "MISSED"; }

std::string side(const char* name, double idle, double peak, double after, double budget_over_idle) {
  return fmt::format("{}: idle {:.0f} MiB, peak {:.0f} MiB (+{:.0f}; budget +{:.0f}: {}), 10 s after {:.0f} MiB ({:.2f}x idle)",
                     name, idle, peak, peak - idle, budget_over_idle, verdict(peak - idle, budget_over_idle), after,
                     after / idle);
}

// A server holding `notes` notes of `bytes` and an empty paired dialer.
struct Served {
  std::filesystem::path root;
  std::unique_ptr<Host> server, dialer;
};
Served served_pair(std::size_t notes, std::size_t bytes) {
  Served s;
  s.root = testing::make_temp_dir("vael_memory_bench");
  s.server = Host::start(s.root / "server");
  s.dialer = Host::start(s.root / "dialer");
  pair(*s.server, *s.dialer);
  const auto t0 = Clock::now();
  s.server->ok(fmt::format("put-notes {} {} n", notes, bytes));
  std::fprintf(stderr, "stored %zu notes of %zu bytes in %.1f s\n", notes, bytes, seconds_since(t0));
  return s;
}

bool synced(const std::string& answer, std::size_t notes) {
  return answer.find("\"ok\":true") != std::string::npos &&
         answer.find(fmt::format("\"notes_synced\":{}", notes)) != std::string::npos;
}

void BM_ServeBigNotes(benchmark::State& state) {
  const auto notes = std::size_t(state.range(0)), bytes = std::size_t(state.range(1));
  auto s = served_pair(notes, bytes);
  const double server_idle = restart(s.server), dialer_idle = s.dialer->rss_mib();
  for (auto _ : state) {
    Peaks peaks({s.server.get(), s.dialer.get()});
    const auto t0 = Clock::now();
    const auto answer = s.dialer->call("sync");
    const double took = seconds_since(t0);
    peaks.stop();
    state.SetIterationTime(took);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double server_after = s.server->rss_mib(), dialer_after = s.dialer->rss_mib();
    const bool ok = synced(answer, notes);
    std::printf("serve N=%zu x %zu B: %s in %.1f s\n  %s; settled within 1.2x idle: %s\n  %s\n  load %s\n", notes, bytes,
                ok ? "synced" : "FAILED", took, side("server", server_idle, peaks.peak(0), server_after, 100).c_str(),
                verdict(server_after, 1.2 * server_idle),
                side("dialer", dialer_idle, peaks.peak(1), dialer_after, 200).c_str(), load_average().c_str());
    if (!ok) std::printf("  answer: %.300s\n", answer.c_str());
    state.counters["server_idle_mib"] = server_idle;
    state.counters["server_peak_mib"] = peaks.peak(0);
    state.counters["server_after_mib"] = server_after;
    state.counters["dialer_idle_mib"] = dialer_idle;
    state.counters["dialer_peak_mib"] = peaks.peak(1);
  }
  std::error_code ec;
  s.server.reset();
  s.dialer.reset();
  std::filesystem::remove_all(s.root, ec);
}
BENCHMARK(BM_ServeBigNotes)->Args({1100, 256000})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ColdStart(benchmark::State& state) {
  const auto notes = std::size_t(state.range(0)), bytes = std::size_t(state.range(1));
  auto s = served_pair(notes, bytes);
  s.dialer.reset();
  const double server_idle = restart(s.server);
  int run = 0, completed = 0;
  for (auto _ : state) {
    auto dialer = Host::start(s.root / fmt::format("dialer{}", run++));
    pair(*s.server, *dialer);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double dialer_idle = dialer->rss_mib();
    Peaks peaks({s.server.get(), dialer.get()});
    const auto t0 = Clock::now();
    const auto answer = dialer->call("sync");
    const double took = seconds_since(t0);
    peaks.stop();
    state.SetIterationTime(took);
    const bool ok = synced(answer, notes);
    completed += ok;
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("cold start %d N=%zu x %zu B: %s in %.1f s (goal 79 s: %s)\n  %s\n  %s\n  load %s\n", run, notes, bytes,
                ok ? "completed" : "FAILED", took, verdict(took, 79),
                side("server", server_idle, peaks.peak(0), s.server->rss_mib(), 200).c_str(),
                side("dialer", dialer_idle, peaks.peak(1), dialer->rss_mib(), 200).c_str(), load_average().c_str());
    if (!ok) std::printf("  answer: %.300s\n", answer.c_str());
    dialer.reset();
  }
  std::printf("cold start: %d of %d completed\n", completed, run);
  state.counters["completed"] = completed;
  std::error_code ec;
  s.server.reset();
  std::filesystem::remove_all(s.root, ec);
}
BENCHMARK(BM_ColdStart)->Args({20000, 51200})->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ManyStreamsPeer(benchmark::State& state) {
  using namespace vael::core;
  const auto notes = std::size_t(state.range(0)), bytes = std::size_t(state.range(1));
  auto s = served_pair(notes, bytes);
  if (!synced(s.dialer->call("sync"), notes)) std::abort();  // the honest peer holds everything
  const double idle = restart(s.server);
  rt::Runtime rt(2);
  auto dir = s.root / "hostile";
  std::filesystem::create_directories(dir);
  auto peers = PeerStore::open(dir, CipherCell{});
  auto ep = bind_endpoint(rt.executor(), *crypto::random_array<32>());
  auto ticket = parse_pairing_ticket(s.server->ok("ticket"));
  if (!peers || !ep || !ticket) std::abort();
  auto key = rt.block_on(pair_with_ticket(*ep, *ticket, "hostile", *peers));
  if (!key || !*key) std::abort();
  for (auto _ : state) {
    Peaks peaks({s.server.get()});
    std::atomic<bool> held{false};
    const auto t0 = Clock::now();
    auto hold = rt.spawn(core::testing::open_every_note_and_read_nothing(*ep, ticket->addr, held));
    while (!held && seconds_since(t0) < 60) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double opened_after = seconds_since(t0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto note = s.dialer->ok("put-note honest");
    const auto t1 = Clock::now();
    const auto honest = s.dialer->call("sync");
    const double honest_took = seconds_since(t1);
    const bool honest_ok = honest.find("\"ok\":true") != std::string::npos && s.server->ok("note " + note) != "none";
    auto ended = hold.wait_blocking();
    const double cut_after = seconds_since(t0);
    peaks.stop();
    state.SetIterationTime(cut_after);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double after = s.server->rss_mib();
    std::printf(
        "many streams N=%zu x %zu B: %s open after %.1f s; the device let go %s after %.1f s (stall limit "
        "30 s); honest peer %s in %.2f s meanwhile\n  %s\n  load %s\n",
        notes, bytes, held ? "every stream the device allows" : "NOT ALL streams", opened_after,
        ended && *ended ? "" : "(NOT SEEN)", cut_after, honest_ok ? "synced" : "FAILED", honest_took,
        side("device", idle, peaks.peak(0), after, 100).c_str(), load_average().c_str());
    state.counters["idle_mib"] = idle;
    state.counters["peak_mib"] = peaks.peak(0);
  }
  (void)rt.block_on(ep->close());
  std::error_code ec;
  s.server.reset();
  s.dialer.reset();
  std::filesystem::remove_all(s.root, ec);
}
BENCHMARK(BM_ManyStreamsPeer)->Args({300, 256000})->Args({1100, 256000})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A body of `bytes` of words and line breaks.
std::string words(std::size_t bytes, std::uint64_t seed) {
  static constexpr const char* kWords[] = {"note", "sync", "paper", "tree", "merge", "peer", "text", "draft"};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(bytes + 8);
  while (s.size() < bytes) {
    s += kWords[rng() % 8];
    s += (rng() % 12 == 0) ? '\n' : ' ';
  }
  s.resize(bytes);
  return s;
}

std::string save_line(const std::string& id, const std::string& body, const std::string& base) {
  nlohmann::json args{{"id", id}, {"title", "big"}, {"body", body}, {"base", base}};
  return "cmd save_note " + args.dump();
}

// Three devices, each the program's command layer with its live sync, all
// paired; one saves a note of B bytes E times through "save_note", each an
// edit of a few words, as the page sends it. Goal: each program's RSS grows
// at most 150 MiB over what it had after the first save, and does not grow
// with the number of edits.
void BM_BigNoteEdits(benchmark::State& state) {
  const auto edits = std::size_t(state.range(0)), bytes = std::size_t(state.range(1));
  const auto root = testing::make_temp_dir("vael_memory_bench");
  std::vector<std::unique_ptr<Host>> hosts;
  for (const char* name : {"a", "b", "c"}) hosts.push_back(Host::start(root / name, true));
  for (auto& h : hosts)
    for (auto& other : hosts)
      if (h != other) h->ok("authorize " + other->id());
  for (auto& h : hosts) {  // restarted: each live channel comes up as at start-up
    const auto dir = h->dir();
    h->quit();
    h = Host::start(dir, true);
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto id = nlohmann::json::parse(hosts[0]->ok("cmd create_note {\"title\":\"big\"}")).get<std::string>();
  std::string body = words(bytes, 1), base;
  std::vector<std::vector<double>> after(hosts.size());  // each device's RSS after each save
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    Peaks peaks({hosts[0].get(), hosts[1].get(), hosts[2].get()});
    const auto t0 = Clock::now();
    for (std::size_t e = 0; e < edits; ++e) {
      if (e > 0) {
        const auto at = body.find(' ', rng() % body.size());
        body.insert(at == std::string::npos ? body.size() : at, fmt::format(" edit {}", e));
      }
      (void)hosts[0]->ok(save_line(id, body, base));
      base = body;
      // The peers pull it over their live channels within a few seconds.
      std::this_thread::sleep_for(std::chrono::seconds(3));
      for (std::size_t h = 0; h < hosts.size(); ++h) after[h].push_back(hosts[h]->rss_mib());
    }
    peaks.stop();
    state.SetIterationTime(seconds_since(t0));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    bool same = true;
    for (std::size_t h = 1; h < hosts.size(); ++h) {
      const auto got = nlohmann::json::parse(hosts[h]->ok("cmd get_note " + nlohmann::json{{"id", id}}.dump()));
      same = same && got.value("body", std::string()) == body;
    }
    std::printf("%zu saved edits of a %zu-byte note, two live peers: the peers hold the last edit: %s\n", edits, bytes,
                same ? "yes" : "NO");
    const char* names[] = {"saving device", "peer 1", "peer 2"};
    for (std::size_t h = 0; h < hosts.size(); ++h) {
      const auto& r = after[h];
      const double first = r.front(), most = *std::max_element(r.begin(), r.end());
      const std::size_t mid = r.size() / 2;
      // Growth a save over the second half: what stays with every edit.
      const double slope = r.size() > 2 ? (r.back() - r[mid]) / double(r.size() - 1 - mid) : 0;
      std::printf(
          "  %s: after the first save %.0f MiB, most after a later one %.0f MiB (+%.0f; budget +150: %s), after the "
          "last %.0f MiB, %.1f MiB a save over the second half; peak %.0f MiB, 10 s after %.0f MiB\n",
          names[h], first, most, most - first, verdict(most - first, 150), r.back(), slope, peaks.peak(h),
          hosts[h]->rss_mib());
      state.counters[fmt::format("growth_{}", h)] = most - first;
    }
    std::printf("  load %s\n", load_average().c_str());
  }
  hosts.clear();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_BigNoteEdits)->Args({12, 5'000'000})->Args({50, 5'000'000})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is known
  log::install(*log::Filter::parse("error"), false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
