#pragma once

// Devices in network namespaces, one engine process each. A hub namespace
// holds a bridge; every device namespace is joined to it by a veth pair whose
// device end is "vael0" (10.78.0.<n+1>/24), the only interface its engine
// uses. Each device runs vael_sync_host, answering commands on its pipes.
// Everything made here is removed again, also when a test fails; namespaces
// left by a test process that died are removed by the next one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/support.hpp"

extern char** environ;

namespace vael::core::testing {

inline constexpr const char* kNetnsPrefix = "vaelh";
inline constexpr const char* kDeviceInterface = "vael0";

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A bridge namespace and `count` device namespaces joined to it.
class NetnsLan {
 public:
  NetnsLan() = default;
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;
  ~NetnsLan() { remove(); }

  // An empty text on success, else why the namespaces could not be made.
  std::string make(int count) {
    remove_stale();
    static std::atomic<int> serial{0};
    prefix_ = fmt::format("{}{}x{}", kNetnsPrefix, ::getpid(), serial++);
    hub_ = prefix_ + "hub";
    if (sh("ip netns add " + hub_) != 0)
      return "network namespaces are not permitted here (ip netns add failed)";
    made_.push_back(hub_);
    if (!(sh(fmt::format("ip -n {} link add br0 type bridge mcast_snooping 0", hub_)) == 0 &&
          sh(fmt::format("ip -n {} link set br0 up", hub_)) == 0))
      return "could not make the bridge namespace";
    for (int i = 0; i < count; ++i) {
      auto ns = fmt::format("{}d{}", prefix_, i);
      if (sh("ip netns add " + ns) != 0) return "could not add device namespace " + ns;
      made_.push_back(ns);
      devices_.push_back(ns);
      const bool ok =
          sh(fmt::format("ip link add {} netns {} type veth peer name d{} netns {}", kDeviceInterface, ns, i, hub_)) == 0 &&
          sh(fmt::format("ip -n {} link set d{} master br0 up", hub_, i)) == 0 &&
          sh(fmt::format("ip -n {} addr add 10.78.0.{}/24 dev {}", ns, i + 1, kDeviceInterface)) == 0 &&
          sh(fmt::format("ip -n {} link set {} up", ns, kDeviceInterface)) == 0 &&
          sh(fmt::format("ip -n {} link set lo up", ns)) == 0;
      if (!ok) return "could not join " + ns + " to the bridge by a veth pair";
    }
    return {};
  }

  const std::string& device(int i) const { return devices_.at(std::size_t(i)); }
  const std::string& hub() const { return hub_; }

  struct Traffic {
    std::uint64_t bytes = 0, packets = 0;  // both ways, as the link counts them (Ethernet headers too)
    std::uint64_t ip_bytes() const { return bytes - 14 * packets; }
    Traffic operator-(const Traffic& o) const { return {bytes - o.bytes, packets - o.packets}; }
  };
  // What interface `name` of namespace `ns` has carried so far.
  static Traffic traffic(const std::string& ns, const std::string& name = kDeviceInterface) {
    Traffic t;
    FILE* out = ::popen(fmt::format("ip -n {} -j -s link show {} 2>/dev/null", ns, name).c_str(), "r");
    if (out == nullptr) return t;
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
    ::pclose(out);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_array() || j.empty()) return t;
    const auto& stats = j[0]["stats64"];
    for (const char* way : {"rx", "tx"}) {
      t.bytes += stats[way].value("bytes", std::uint64_t(0));
      t.packets += stats[way].value("packets", std::uint64_t(0));
    }
    return t;
  }
  // Takes device i's link to the bridge down or up again (the hub's end, so
  // the device keeps its address and only loses the path).
  bool set_link(int i, bool up) {
    return sh(fmt::format("ip -n {} link set d{} {}", hub_, i, up ? "up" : "down")) == 0;
  }

  void remove() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) sh("ip netns del " + *it);
    made_.clear();
    devices_.clear();
  }

 private:
  // Namespaces of ours whose test process is gone.
  static void remove_stale() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
      auto name = e.path().filename().string();
      if (name.rfind(kNetnsPrefix, 0) != 0) continue;
      auto rest = name.substr(std::string_view(kNetnsPrefix).size());
      auto x = rest.find('x');
      if (x == std::string::npos || x == 0) continue;
      const auto pid = std::strtol(rest.substr(0, x).c_str(), nullptr, 10);
      if (pid > 0 && pid != ::getpid() && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH) sh("ip netns del " + name);
    }
  }

  std::string prefix_, hub_;
  std::vector<std::string> made_;     // every namespace added, in order
  std::vector<std::string> devices_;  // the device namespaces
};

// One vael_sync_host process in a namespace, over its data directory.
class HostProcess {
 public:
  HostProcess() = default;
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess() { kill_now(); }

  // Starts the process in `netns` and waits for its first line; the error
  // text or an empty one. `log` is its VAEL_LOG.
  std::string start(const std::string& netns, const std::filesystem::path& data_dir,
                    const std::filesystem::path& log_file, bool live, const std::string& log = "debug") {
    log_file_ = log_file;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "pipe2 failed";
    // Everything the child needs is made before the fork.
    const std::string ns_path = "/var/run/netns/" + netns;
    // VAEL_SYNC_HOST_PROGRAM runs another build's host (a Release one for a large run by hand).
    const char* other = std::getenv("VAEL_SYNC_HOST_PROGRAM");
    const std::string program = other != nullptr && *other != '\0' ? other : VAEL_SYNC_HOST;
    const std::string dir = data_dir.string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.rfind("VAEL_NET_INTERFACES=", 0) != 0 && v.rfind("VAEL_LOG=", 0) != 0) env_text.emplace_back(v);
    }
    env_text.push_back(std::string("VAEL_NET_INTERFACES=") + kDeviceInterface);
    env_text.push_back("VAEL_LOG=" + log);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string live_flag = "--live";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str())};
    if (live) argv.push_back(const_cast<char*>(live_flag.c_str()));
    argv.push_back(nullptr);
    const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return "cannot open " + log_file.string();

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      const int ns_fd = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(log_fd, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(log_fd);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return "fork failed";
    }
    to_ = in[1];
    from_ = out[0];
    auto first = read_line(std::chrono::seconds(120));
    if (!first) return "no first line from the host (see its log)";
    if (first->rfind("ok ", 0) != 0) return "host did not start: " + *first;
    id_ = first->substr(3);
    return {};
  }

  // The endpoint id the host reported at start.
  const std::string& id() const { return id_; }
  bool running() const { return pid_ > 0; }
  // User and system CPU time the process has used so far, in seconds.
  double cpu_seconds() const {
    std::ifstream in(fmt::format("/proc/{}/stat", pid_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');  // the name may hold spaces
    if (pid_ <= 0 || paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }

  // Context switches of all its threads so far, voluntary and not: how often
  // its workers went to sleep or were woken.
  std::uint64_t context_switches() const {
    std::uint64_t total = 0;
    std::error_code ec;
    if (pid_ <= 0) return 0;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      std::ifstream in(task.path() / "status");
      for (std::string line; std::getline(in, line);)
        if (line.find("ctxt_switches:") != std::string::npos)
          total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
    return total;
  }

  // Sends one command and returns its answer line, or none when the process
  // gave none within `limit`.
  std::optional<std::string> call(const std::string& command,
                                  std::chrono::seconds limit = std::chrono::seconds(180)) {
    if (!send(command)) return std::nullopt;
    return read_line(limit);
  }
  // Sends a command without waiting; its answer is read by the next answer().
  bool send(const std::string& command) {
    if (to_ < 0) return false;
    const std::string line = command + "\n";
    for (std::size_t done = 0; done < line.size();) {
      auto n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  std::optional<std::string> answer(std::chrono::seconds limit = std::chrono::seconds(180)) { return read_line(limit); }
  // The payload of an "ok" answer; a test failure otherwise.
  std::string ok(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto answer = call(command, limit);
    if (!answer) {
      ADD_FAILURE() << "no answer to \"" << command << "\"\n" << log_tail();
      return {};
    }
    if (*answer == "ok") return {};
    if (answer->rfind("ok ", 0) != 0) {
      ADD_FAILURE() << "\"" << command << "\" answered: " << *answer << "\n" << log_tail();
      return {};
    }
    return answer->substr(3);
  }
  nlohmann::json ok_json(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(180)) {
    auto text = ok(command, limit);
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) ADD_FAILURE() << "\"" << command << "\" gave no JSON: " << text;
    return j;
  }

  // Ends the process with "quit", waiting for it to let go of its directory.
  void quit() {
    if (pid_ <= 0) return;
    (void)call("quit", std::chrono::seconds(60));
    close_pipes();
    int status = 0;
    for (int i = 0; i < 600 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill_now();
  }
  // SIGKILL, as a crash would end it.
  void kill_now() {
    close_pipes();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // How many bytes its log holds now.
  std::uintmax_t log_size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(log_file_, ec);
    return ec ? 0 : n;
  }
  // Waits until the log, from byte `from` on, holds `text`; whether it did within `limit`.
  bool wait_log(std::string_view text, std::uintmax_t from, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (count_log(text, from) > 0) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // How often the log, from byte `from` on, holds `text`.
  std::size_t count_log(std::string_view text, std::uintmax_t from) const {
    std::ifstream in(log_file_);
    in.seekg(std::streamoff(from));
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = rest.find(text); at != std::string::npos; at = rest.find(text, at + text.size())) ++n;
    return n;
  }

  // The last lines of the host's log, for failure messages.
  std::string log_tail(std::size_t lines = 200) const {
    std::ifstream in(log_file_);
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);) all.push_back(std::move(l));
    std::ostringstream out;
    out << "--- last lines of " << log_file_.string() << " ---\n";
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out << all[i] << "\n";
    return out.str();
  }

 private:
  std::optional<std::string> read_line(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_ < 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, int(std::min<long long>(left.count(), 1000))) <= 0) continue;
      char chunk[4096];
      auto n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, std::size_t(n));
    }
  }
  void close_pipes() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
  std::string id_;
  std::filesystem::path log_file_;
};

// Skips every test where the namespaces cannot be made.
class NetnsSyncTest : public ::testing::Test {
 protected:
  explicit NetnsSyncTest(int devices) : devices_(devices) {}
  static void SetUpTestSuite() {
    // Every host keeps its key in its own data directory.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vael-test-bus", 1);
    // A host that died must not take the test with it when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    auto why = lan_.make(devices_);
    if (!why.empty()) GTEST_SKIP() << why << "; skipping the multi-process test in network namespaces";
  }

  // (Re)starts device i's host over its own data directory; with `live` its
  // live supervisor runs. `log` is its log filter.
  HostProcess& start_host(int i, bool live = false, const std::string& log = "debug") {
    while (dirs_.size() <= std::size_t(i)) dirs_.push_back(std::make_unique<TempDir>());
    while (hosts_.size() <= std::size_t(i)) hosts_.push_back(std::make_unique<HostProcess>());
    auto& host = *hosts_[std::size_t(i)];
    host.kill_now();
    auto dir = dirs_[std::size_t(i)]->path;
    auto why = host.start(lan_.device(i), dir / "data", dir / "host.log", live, log);
    EXPECT_EQ(why, "") << host.log_tail();
    return host;
  }
  HostProcess& host(int i) { return *hosts_.at(std::size_t(i)); }

  // Asks `command` until its JSON answer satisfies `done` or `limit` passes;
  // the last answer.
  template <class Done>
  static nlohmann::json poll_json(HostProcess& h, const std::string& command, Done done,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto j = h.ok_json(command);
      if (done(j) || std::chrono::steady_clock::now() > deadline || ::testing::Test::HasFailure()) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // Device `enters` pairs by a ticket that device `shows` makes; then the
  // showing side has finished too.
  void pair(int shows, int enters) {
    auto& a = host(shows);
    auto& b = host(enters);
    const auto ticket = a.ok("ticket");
    ASSERT_FALSE(ticket.empty());
    ASSERT_EQ(b.ok("pair " + ticket), a.id());
    auto status = poll_json(a, "status", [&](const nlohmann::json& s) { return s["just_paired"] == b.id(); });
    ASSERT_EQ(status["just_paired"], b.id()) << status.dump();
  }

  void TearDown() override {
    // The processes first: a namespace lives on while a process is in it.
    for (auto& h : hosts_) h->kill_now();
    lan_.remove();
  }

  int devices_;
  NetnsLan lan_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
};

}  // namespace vael::core::testing
