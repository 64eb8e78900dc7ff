// Vael's database beside LMDB and SQLite (WAL, synchronous=FULL), same
// machine, same run, same keys and values. Each workload runs once per
// engine; the figures and Vael's ratio to each peer are printed at the end.
// Read and size figures are taken at 10,000 and at 100,000 keys, open
// figures on files of about 128 and 512 MiB of pages.
//
// An open after a crash costs the engines different work: Vael verifies
// and walks every page the newest commit reaches before it hands out a
// transaction, LMDB reads its two meta pages, SQLite replays its log.
//
// Durability differs in cost, not in promise: a Vael commit syncs the file
// once (one-phase commit), an LMDB commit syncs twice (data, then meta page),
// SQLite in WAL mode syncs the log once.
//
// Beside each file size stands the space its pages in use take: what the
// file keeps beyond that is free space its growth rule left.
//
//   vael_db_bench [--benchmark_filter=...]   (Release build)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/page_store/page_manager.hpp"

namespace {

constexpr int kKeys = 100000;  // the largest key count; commits add keys above it
constexpr int kValueSize = 1024;
constexpr int kCommits = 10000;
constexpr int kReadsPerThread = 200000;

std::string key_of(int i) { return fmt::format("{:016x}", uint64_t(i) * 0x9E3779B97F4A7C15ull); }
std::string value_of(int i, char salt = 'v') {
  std::string v(kValueSize, salt);
  std::memcpy(v.data(), &i, sizeof i);
  return v;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Engine {
 public:
  virtual ~Engine() = default;
  virtual std::string name() const = 0;
  virtual void open(const std::string& dir) = 0;
  virtual void close() = 0;
  virtual void bulk_load(int from, int to, char salt) = 0;
  virtual void put_commit(int i) = 0;
  virtual void delete_range(int from, int to) = 0;
  // Reads `count` random keys of the first `keys` on one thread; returns hits.
  virtual int read_random(int count, uint32_t seed, int keys) = 0;
  virtual int scan() = 0;
  virtual uint64_t file_bytes(const std::string& dir) const = 0;
  // Bytes of the file's pages in use (allocated, or below LMDB's last page,
  // or off SQLite's free list): the file size less the free space it keeps.
  virtual uint64_t used_bytes() const = 0;
};

uint64_t dir_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// ---- Vael ----
// A failed step ends the run: a figure over failed work would mean nothing.
template <class T>
void must(const T& result) {
  if (!result) throw std::runtime_error(result.error().message());
}

class VaelEngine : public Engine {
 public:
  std::string name() const override { return "vael"; }
  void open(const std::string& dir) override {
    auto db = vael::db::Database::create(dir + "/bench.nesk");
    if (!db) throw std::runtime_error(db.error().message());
    db_ = std::move(*db);
  }
  void close() override { db_.reset(); }
  void bulk_load(int from, int to, char salt) override {
    auto w = db_->begin_write();
    {
      auto t = (*w)->open_table(spec_);
      for (int i = from; i < to; ++i) {
        std::string k = key_of(i), v = value_of(i, salt);
        must(t->insert(bytes(k), bytes(v)));
      }
    }
    must((*w)->commit());
  }
  void put_commit(int i) override {
    auto w = db_->begin_write();
    {
      auto t = (*w)->open_table(spec_);
      std::string k = key_of(kKeys + i), v = value_of(i);
      must(t->insert(bytes(k), bytes(v)));
    }
    must((*w)->commit());
  }
  void delete_range(int from, int to) override {
    auto w = db_->begin_write();
    {
      auto t = (*w)->open_table(spec_);
      for (int i = from; i < to; ++i) {
        std::string k = key_of(i);
        must(t->remove(bytes(k)));
      }
    }
    must((*w)->commit());
  }
  int read_random(int count, uint32_t seed, int keys) override {
    std::mt19937 rng(seed);
    auto r = db_->begin_read();
    auto t = r->open_table(spec_);
    int hits = 0;
    for (int n = 0; n < count; ++n) {
      std::string k = key_of(int(rng() % keys));
      auto g = t->get(bytes(k));
      hits += g && *g;
    }
    return hits;
  }
  int scan() override {
    auto r = db_->begin_read();
    auto t = r->open_table(spec_);
    auto it = t->iter();
    int n = 0;
    while (auto e = it->next()) {
      if (!*e) break;
      benchmark::DoNotOptimize((*e)->value().data());
      ++n;
    }
    return n;
  }
  uint64_t file_bytes(const std::string& dir) const override { return dir_bytes(dir); }
  uint64_t used_bytes() const override {
    auto& pm = *db_->page_manager();
    uint64_t pages = pm.with_allocators([](vael::db::RegionAllocators& a) {
      uint64_t n = 0;
      for (const auto& r : a.regions()) n += r.count_allocated_pages();
      return n;
    });
    // Plus the file header and every region's header pages.
    return (pages + 1) * pm.page_size() + uint64_t(pm.region_count()) * pm.region_header_bytes();
  }

 private:
  static vael::db::Bytes bytes(const std::string& s) {
    return vael::db::Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  vael::db::TableSpec spec_{"bench", vael::db::TableSpec::Key::Bytes};
  std::unique_ptr<vael::db::Database> db_;
};

// ---- LMDB ----
class LmdbEngine : public Engine {
 public:
  std::string name() const override { return "lmdb"; }
  void open(const std::string& dir) override {
    mdb_env_create(&env_);
    mdb_env_set_mapsize(env_, size_t(8) << 30);
    mdb_env_set_maxreaders(env_, 64);
    if (mdb_env_open(env_, dir.c_str(), MDB_NOTLS, 0600) != 0) throw std::runtime_error("lmdb open");
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, 0, &t);
    mdb_dbi_open(t, nullptr, 0, &dbi_);
    mdb_txn_commit(t);
  }
  void close() override {
    if (env_) mdb_env_close(env_);
    env_ = nullptr;
  }
  void bulk_load(int from, int to, char salt) override {
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, 0, &t);
    for (int i = from; i < to; ++i) put(t, key_of(i), value_of(i, salt));
    mdb_txn_commit(t);
  }
  void put_commit(int i) override {
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, 0, &t);
    put(t, key_of(kKeys + i), value_of(i));
    mdb_txn_commit(t);
  }
  void delete_range(int from, int to) override {
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, 0, &t);
    for (int i = from; i < to; ++i) {
      std::string k = key_of(i);
      MDB_val kv{k.size(), k.data()};
      mdb_del(t, dbi_, &kv, nullptr);
    }
    mdb_txn_commit(t);
  }
  int read_random(int count, uint32_t seed, int keys) override {
    std::mt19937 rng(seed);
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
    int hits = 0;
    for (int n = 0; n < count; ++n) {
      std::string k = key_of(int(rng() % keys));
      MDB_val kv{k.size(), k.data()}, v;
      hits += mdb_get(t, dbi_, &kv, &v) == 0;
    }
    mdb_txn_abort(t);
    return hits;
  }
  int scan() override {
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
    MDB_cursor* c;
    mdb_cursor_open(t, dbi_, &c);
    MDB_val k, v;
    int n = 0;
    while (mdb_cursor_get(c, &k, &v, MDB_NEXT) == 0) {
      benchmark::DoNotOptimize(v.mv_data);
      ++n;
    }
    mdb_cursor_close(c);
    mdb_txn_abort(t);
    return n;
  }
  uint64_t file_bytes(const std::string& dir) const override { return dir_bytes(dir); }
  uint64_t used_bytes() const override {
    MDB_envinfo info;
    MDB_stat st;
    mdb_env_info(env_, &info);
    mdb_env_stat(env_, &st);
    return uint64_t(info.me_last_pgno + 1) * st.ms_psize;
  }

 private:
  void put(MDB_txn* t, const std::string& k, const std::string& v) {
    MDB_val kv{k.size(), const_cast<char*>(k.data())}, vv{v.size(), const_cast<char*>(v.data())};
    mdb_put(t, dbi_, &kv, &vv, 0);
  }
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// ---- SQLite ----
class SqliteEngine : public Engine {
 public:
  std::string name() const override { return "sqlite"; }
  void open(const std::string& dir) override {
    path_ = dir + "/bench.sqlite";
    db_ = connect();
    exec(db_, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
  }
  void close() override {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }
  void bulk_load(int from, int to, char salt) override {
    exec(db_, "BEGIN");
    sqlite3_stmt* s;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &s, nullptr);
    for (int i = from; i < to; ++i) bind_put(s, key_of(i), value_of(i, salt));
    sqlite3_finalize(s);
    exec(db_, "COMMIT");
  }
  void put_commit(int i) override {
    sqlite3_stmt* s;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv VALUES (?, ?)", -1, &s, nullptr);
    bind_put(s, key_of(kKeys + i), value_of(i));
    sqlite3_finalize(s);
  }
  void delete_range(int from, int to) override {
    exec(db_, "BEGIN");
    sqlite3_stmt* s;
    sqlite3_prepare_v2(db_, "DELETE FROM kv WHERE k = ?", -1, &s, nullptr);
    for (int i = from; i < to; ++i) {
      std::string k = key_of(i);
      sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    exec(db_, "COMMIT");
  }
  int read_random(int count, uint32_t seed, int keys) override {
    std::mt19937 rng(seed);
    sqlite3* c = connect();
    sqlite3_stmt* s;
    sqlite3_prepare_v2(c, "SELECT v FROM kv WHERE k = ?", -1, &s, nullptr);
    exec(c, "BEGIN");
    int hits = 0;
    for (int n = 0; n < count; ++n) {
      std::string k = key_of(int(rng() % keys));
      sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
      hits += sqlite3_step(s) == SQLITE_ROW;
      sqlite3_reset(s);
    }
    exec(c, "COMMIT");
    sqlite3_finalize(s);
    sqlite3_close(c);
    return hits;
  }
  int scan() override {
    sqlite3_stmt* s;
    sqlite3_prepare_v2(db_, "SELECT k, v FROM kv ORDER BY k", -1, &s, nullptr);
    int n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_blob(s, 1));
      ++n;
    }
    sqlite3_finalize(s);
    return n;
  }
  uint64_t file_bytes(const std::string& dir) const override {
    if (db_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return dir_bytes(dir);
  }
  uint64_t used_bytes() const override {
    auto pragma = [&](const char* sql) {
      sqlite3_stmt* s;
      sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
      uint64_t v = sqlite3_step(s) == SQLITE_ROW ? uint64_t(sqlite3_column_int64(s, 0)) : 0;
      sqlite3_finalize(s);
      return v;
    };
    return (pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) * pragma("PRAGMA page_size");
  }

 private:
  sqlite3* connect() {
    sqlite3* c = nullptr;
    sqlite3_open_v2(path_.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    exec(c, "PRAGMA journal_mode=WAL");
    exec(c, "PRAGMA synchronous=FULL");
    return c;
  }
  static void exec(sqlite3* c, const char* sql) { sqlite3_exec(c, sql, nullptr, nullptr, nullptr); }
  static void bind_put(sqlite3_stmt* s, const std::string& k, const std::string& v) {
    sqlite3_bind_blob(s, 1, k.data(), int(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, v.data(), int(v.size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  std::string path_;
  sqlite3* db_ = nullptr;
};

std::unique_ptr<Engine> make(const std::string& name) {
  if (name == "vael") return std::make_unique<VaelEngine>();
  if (name == "lmdb") return std::make_unique<LmdbEngine>();
  return std::make_unique<SqliteEngine>();
}

const std::vector<std::string> kEngines = {"vael", "lmdb", "sqlite"};
// figure name -> engine -> value; `lower_is_better` per figure.
std::map<std::string, std::map<std::string, double>> g_figures;
std::map<std::string, std::string> g_units;

struct Fixture {
  std::string dir;
  std::unique_ptr<Engine> engine;
  explicit Fixture(const std::string& name, bool fresh = true) {
    dir = (std::filesystem::temp_directory_path() / ("vael_db_bench_" + name)).string();
    if (fresh) std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    engine = make(name);
    engine->open(dir);
  }
};

void record(const std::string& figure, const std::string& engine, double value, const std::string& unit) {
  g_figures[figure][engine] = value;
  g_units[figure] = unit;
}

std::string keys_label(int keys) { return keys >= 1000 ? fmt::format("{}k", keys / 1000) : fmt::format("{}", keys); }

// Load, file size, then on a fresh open: a first pass of random reads, a
// second (warm) pass, reads on 8 threads, and reads beside a durable writer.
void BM_LoadAndRead(benchmark::State& state, std::string name) {
  const int keys = int(state.range(0));
  const std::string at = "[" + keys_label(keys) + " keys] ";
  const int reads = std::max(keys, 100000);
  for (auto _ : state) {
    {
      Fixture f(name);
      auto t = Clock::now();
      f.engine->bulk_load(0, keys, 'v');
      double s = seconds_since(t);
      state.SetIterationTime(s);
      record(at + "bulk load in one transaction", name, s, "s");
      record(at + "file size after the load", name, double(f.engine->file_bytes(f.dir)) / (1 << 20), "MiB");
      record(at + "pages in use after the load", name, double(f.engine->used_bytes()) / (1 << 20), "MiB");
      f.engine->close();
    }
    Fixture f(name, false);
    for (const char* pass : {"random read, first pass after open", "random read, warm (second pass)"}) {
      auto t = Clock::now();
      benchmark::DoNotOptimize(f.engine->read_random(reads, 7, keys));
      record(at + pass, name, seconds_since(t) / reads * 1e6, "us/read");
    }
    {
      constexpr int kThreads = 8;
      auto t = Clock::now();
      std::vector<std::thread> pool;
      for (int i = 0; i < kThreads; ++i)
        pool.emplace_back([&, i] { f.engine->read_random(kReadsPerThread, 1000 + i, keys); });
      for (auto& th : pool) th.join();
      record(at + "random reads, 8 threads", name, kThreads * kReadsPerThread / seconds_since(t) / 1e6, "M reads/s");
    }
    {
      // One reader thread beside one writer making durable single-key commits.
      std::atomic<bool> stop{false};
      std::atomic<int64_t> done_reads{0};
      auto t = Clock::now();
      std::thread reader([&] {
        for (uint32_t seed = 0; !stop.load(); ++seed) {
          f.engine->read_random(1000, seed, keys);
          done_reads += 1000;
        }
      });
      int commits = 0;
      while (seconds_since(t) < 2.0) f.engine->put_commit(kCommits * 10 + commits++);
      stop = true;
      reader.join();
      double s = seconds_since(t);
      record(at + "reads beside a durable writer", name, done_reads / s / 1e6, "M reads/s");
      record(at + "durable commits beside readers", name, commits / s, "commits/s");
    }
    f.engine->close();
  }
}

// The engines take turns, a tenth of the commits each at a time: a shared
// disk's sync time drifts over a minute far more than between the engines.
constexpr int kCommitTurns = 10;

void BM_SingleCommits(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Fixture> fixtures;
    for (const auto& n : kEngines) fixtures.emplace_back(n, false);
    std::vector<double> seconds(fixtures.size());
    for (int turn = 0; turn < kCommitTurns; ++turn)
      for (size_t e = 0; e < fixtures.size(); ++e) {
        auto t = Clock::now();
        for (int i = turn * kCommits / kCommitTurns; i < (turn + 1) * kCommits / kCommitTurns; ++i)
          fixtures[e].engine->put_commit(i);
        seconds[e] += seconds_since(t);
      }
    double total = 0;
    for (size_t e = 0; e < fixtures.size(); ++e) {
      record("10k durable single-key commits", kEngines[e], seconds[e], "s");
      record("durable single-key commits per second", kEngines[e], kCommits / seconds[e], "commits/s");
      fixtures[e].engine->close();
      total += seconds[e];
    }
    state.SetIterationTime(total);
  }
}

void BM_RandomReads(benchmark::State& state, std::string name) {
  int threads = int(state.range(0));
  for (auto _ : state) {
    Fixture f(name, false);
    auto t = Clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] { f.engine->read_random(kReadsPerThread, 1000 + i, kKeys); });
    for (auto& th : pool) th.join();
    double s = seconds_since(t);
    state.SetIterationTime(s);
    record(fmt::format("random reads, {} threads", threads), name, threads * kReadsPerThread / s / 1e6, "M reads/s");
    f.engine->close();
  }
}

void BM_Scan(benchmark::State& state, std::string name) {
  for (auto _ : state) {
    Fixture f(name, false);
    auto t = Clock::now();
    benchmark::DoNotOptimize(f.engine->scan());
    double s = seconds_since(t);
    state.SetIterationTime(s);
    record("full range scan", name, s, "s");
    f.engine->close();
  }
}

void BM_RewriteHalf(benchmark::State& state, std::string name) {
  for (auto _ : state) {
    Fixture f(name, false);
    auto t = Clock::now();
    f.engine->delete_range(0, kKeys / 2);
    f.engine->bulk_load(0, kKeys / 2, 'w');
    state.SetIterationTime(seconds_since(t));
    record("[100k keys] file size after deleting and rewriting half", name, double(f.engine->file_bytes(f.dir)) / (1 << 20), "MiB");
    f.engine->close();
  }
}

// Opens of a file holding about `mib` MiB of pages, loaded in one
// transaction: after a clean close, and after a crash (a child process opens
// the file, makes one durable commit and is killed with SIGKILL), with the
// file in the OS cache as the crash left it and with its pages dropped from
// that cache first (as after a power cut). Each is timed kOpenRounds times;
// the median is recorded.
constexpr int kOpenRounds = 5;

int keys_for_mib(int mib) { return mib * 610; }  // 1 KiB values in one transaction: about 610 keys per MiB of pages

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Drops the directory's files from the OS cache (they are synced).
void drop_from_os_cache(const std::string& dir) {
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// What one durable step costs on this disk: a page written and synced.
double page_sync_ms(const std::string& dir) {
  std::string path = dir + "/sync_probe";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  std::vector<uint8_t> page(4096, 1);
  std::vector<double> ms;
  for (int i = 0; i < kOpenRounds; ++i) {
    auto t = Clock::now();
    if (::pwrite(fd, page.data(), page.size(), 0) != ssize_t(page.size()) || ::fdatasync(fd) != 0) break;
    ms.push_back(seconds_since(t) * 1e3);
  }
  ::close(fd);
  std::filesystem::remove(path);
  return ms.empty() ? 0.0 : median(ms);
}

double timed_open(Engine& e, const std::string& dir) {
  auto t = Clock::now();
  e.open(dir);
  double s = seconds_since(t);
  e.close();
  return s * 1e3;
}

void crash_after_one_commit(const std::string& name, const std::string& dir, int i) {
  pid_t child = fork();
  if (child == 0) {
    auto e = make(name);
    e->open(dir);
    e->put_commit(kCommits * 20 + i);
    ::kill(::getpid(), SIGKILL);
  }
  int status;
  waitpid(child, &status, 0);
}

void BM_Open(benchmark::State& state, std::string name) {
  const int mib = int(state.range(0));
  const std::string at = fmt::format("[{} MiB] ", mib);
  const std::string dir = (std::filesystem::temp_directory_path() / ("vael_db_bench_open_" + name)).string();
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      auto e = make(name);
      e->open(dir);
      e->bulk_load(0, keys_for_mib(mib), 'v');
      record(at + "pages in use before the opens", name, double(e->used_bytes()) / (1 << 20), "MiB");
      e->close();
    }
    std::vector<double> clean, crash, cold;
    for (int r = 0; r < kOpenRounds; ++r) {
      auto e = make(name);
      clean.push_back(timed_open(*e, dir));
      crash_after_one_commit(name, dir, 2 * r);
      crash.push_back(timed_open(*e, dir));
      crash_after_one_commit(name, dir, 2 * r + 1);
      drop_from_os_cache(dir);
      cold.push_back(timed_open(*e, dir));
    }
    state.SetIterationTime(median(crash) / 1e3);
    record(at + "open after clean close", name, median(clean), "ms");
    record(at + "a page written and synced, same disk", name, page_sync_ms(dir), "ms");
    record(at + "open after a crash", name, median(crash), "ms");
    record(at + "open after a crash, file not cached", name, median(cold), "ms");
    std::filesystem::remove_all(dir);
  }
}

void register_all() {
  // The rewrite-half step below works on the 100k-key files this leaves.
  for (int keys : {10000, kKeys})
    for (const auto& n : kEngines)
      benchmark::RegisterBenchmark(("load_and_read/" + n).c_str(), BM_LoadAndRead, n)->Arg(keys)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("single_commits", BM_SingleCommits)->Iterations(1)->UseManualTime();
  for (int threads : {1, 4})
    for (const auto& n : kEngines)
      benchmark::RegisterBenchmark(("random_reads/" + n).c_str(), BM_RandomReads, n)->Arg(threads)->Iterations(1)->UseManualTime();
  for (const auto& n : kEngines) benchmark::RegisterBenchmark(("scan/" + n).c_str(), BM_Scan, n)->Iterations(1)->UseManualTime();
  for (const auto& n : kEngines)
    benchmark::RegisterBenchmark(("rewrite_half/" + n).c_str(), BM_RewriteHalf, n)->Iterations(1)->UseManualTime();
  for (int mib : {128, 512})
    for (const auto& n : kEngines)
      benchmark::RegisterBenchmark(("open/" + n).c_str(), BM_Open, n)->Arg(mib)->Iterations(1)->UseManualTime();
}

void print_summary() {
  std::printf("\n%-42s %14s %14s %14s %12s %12s\n", "figure", "vael", "lmdb", "sqlite", "vael/lmdb", "vael/sqlite");
  for (auto& [figure, values] : g_figures) {
    auto get = [&](const char* e) { auto it = values.find(e); return it == values.end() ? 0.0 : it->second; };
    double v = get("vael"), l = get("lmdb"), s = get("sqlite");
    std::printf("%-42s %11.3f %-2s %11.3f %-2s %11.3f %-2s %12.2f %12.2f\n", figure.c_str(), v, "", l, "", s, "",
                l > 0 ? v / l : 0.0, s > 0 ? v / s : 0.0);
    std::printf("%-42s (%s)\n", "", g_units[figure].c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  for (const auto& n : kEngines)
    for (const char* prefix : {"vael_db_bench_", "vael_db_bench_open_"})
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / (prefix + n));
  return 0;
}
