// The note commands on a real store, beside their floors in the same run:
// "list_notes", "list_categories" and "search_notes" (a query that hits
// nothing, so every body is read) against reading and unsealing the records
// the store keeps of each note (every listing, and every search text for
// search), and beside the old path that opened every document (with its own
// floor, loading every document and reading its body); "get_note" of a long
// note with a long history against opening its document; "save_note"
// (one-character and 10 % edits, with and without the page's base) against
// NoteStore::save_note of the same document edited by set_body; "save_note"
// rewriting a whole 30 KB or 1 MB body against storing the same document
// with its body deleted and inserted whole (what the diff's time limit falls
// back to). No outside program does this work, so the floors are the peers.
// Every store but the seeded one is sealed, as on a paired device, so the
// floors unseal what the commands unseal. Ratios (command time / floor time)
// are printed last, and then the main thread's share of the page's
// five-second poll ("get_status", "list_categories", "list_notes"): the
// calling thread's CPU time in the calls and in taking over their answers,
// against the poll's wall time. BM_PollHeld is that poll once the page holds
// the listings' results and nothing changed: answered by their tags.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/testing/command_call.hpp"
#include "app/testing/rebuilt_answers.hpp"
#include "core/crypto/cipher.hpp"
#include "core/store/notes/tables.hpp"
#include "core/sync/startup.hpp"
#include "bench/rate_reporter.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace vael;

std::string body_of(std::size_t bytes, std::uint64_t seed) {
  static constexpr char kWords[][8] = {"note", "sync", "paper", "tree", "merge", "peer", "text", "draft"};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % 8];
    s += (rng() % 12 == 0) ? '\n' : ' ';
  }
  s.resize(bytes);
  return s;
}

// Whether the note store seals what it writes, as a paired device's does.
enum class Sealing { sealed, plain };

// One data directory with a started engine and the application state.
struct Store {
  std::filesystem::path dir;
  rt::Runtime runtime{2};
  shell::StateManager states;
  std::shared_ptr<app::AppState> state;

  // `reopen`: the data directory as an earlier Store of `name` left it.
  explicit Store(const std::string& name, Sealing sealing = Sealing::sealed,
                 std::optional<std::filesystem::path> at = std::nullopt, bool reopen = false) {
    dir = at ? *at : std::filesystem::temp_directory_path() / ("vael_bench_commands_" + name);
    if (!reopen) std::filesystem::remove_all(dir);
    auto engine = runtime.block_on(core::bind_and_start_engine(dir, core::note_docs()));
    if (!engine || !*engine) std::abort();
    // Every value stored from here on is sealed, so that the commands and
    // their floors both pay for unsealing what they read.
    if (sealing == Sealing::sealed) {
      core::StorageKey key;
      key.bytes.fill(0x5a);
      (**engine)->note_store().set_cipher(core::StoreCipher(key));
    }
    states.manage(app::AppState{dir, **engine, core::note_docs(),
                                std::make_shared<rt::Notify>(), std::make_shared<app::LastSyncCell>()});
    state = states.get<app::AppState>();
  }
  ~Store() {
    auto ep = state->engine->endpoint();
    (void)runtime.block_on(ep.close());
    state.reset();
  }
  const core::NoteStore& notes() const { return state->engine->note_store(); }

  core::NoteId put(const std::string& body) {
    auto doc = core::note_docs()->create("title");
    if (!doc || !(*doc)->set_body(body)) std::abort();
    auto g = notes().lock_note((*doc)->note_id());
    if (!notes().save_note(**doc, g)) std::abort();
    return (*doc)->note_id();
  }
  // A note last written at `unix_secs`.
  void put_written_at(const std::string& body, std::int64_t unix_secs) {
    auto doc = core::NoteDoc::create("title", [unix_secs] { return unix_secs; });
    if (!doc || !doc->set_body(body)) std::abort();
    auto g = notes().lock_note(doc->note_id());
    if (!notes().save_note(*doc, g)) std::abort();
  }

  app::CommandEnv env() {
    app::CommandEnv e;
    e.state = &states;
    e.runtime = &runtime;
    return e;
  }
  // The answer, also of a command that answers from another thread.
  shell::Answer call(const std::string& name, shell::Json args) {
    return app::testing::call_command(env(), name, std::move(args));
  }

  // As the window's bridge: the answer is written out where it is given and
  // its text handed over to the calling thread, which copies it (as the
  // bridge copies it into the page's string). Adds the calling thread's CPU
  // time in the call and the copy to `main_seconds`.
  std::string bridge_call(const std::string& name, shell::Json args, double& main_seconds) {
    auto text = std::make_shared<std::promise<std::string>>();
    auto arrived = text->get_future();
    shell::Reply reply([text](shell::Answer a) {
      text->set_value(a ? shell::result_text(*a).value_or("") : shell::error_text(a.error()));
    });
    const double t0 = thread_cpu_seconds();
    app::invoke_command(env(), shell::CommandCall{name, std::move(args), "main", true, reply});
    main_seconds += thread_cpu_seconds() - t0;
    std::string handed = arrived.get();  // the main thread is free meanwhile
    const double t1 = thread_cpu_seconds();
    std::string page_copy(handed);
    benchmark::DoNotOptimize(page_copy.data());
    main_seconds += thread_cpu_seconds() - t1;
    return page_copy;
  }

  // As the window's bridge calls, holding the result of `held`.
  shell::Given given(const std::string& name, shell::Json args, std::optional<std::string> held) {
    auto out = std::make_shared<std::promise<shell::Given>>();
    auto arrived = out->get_future();
    auto reply = shell::Reply::tagged([out](shell::Given g) { out->set_value(std::move(g)); });
    app::invoke_command(env(), shell::CommandCall{name, std::move(args), "main", true, reply, std::move(held)});
    return arrived.get();
  }

  static double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }
};

constexpr std::size_t kCategories = 8;

// Stores kept between benchmarks of one shape; `reopen` closes the shape's
// store and opens its data directory anew, as a start of the program would.
Store& listing_store(std::size_t notes, std::size_t body, bool reopen = false) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Store>> stores;
  auto& s = stores[{notes, body}];
  if (s && reopen) {
    s.reset();
    s = std::make_unique<Store>("list", Sealing::sealed, std::nullopt, true);
    return *s;
  }
  if (!s) {
    stores.clear();  // one large store at a time
    auto& fresh = stores[{notes, body}];
    fresh = std::make_unique<Store>("list");
    for (std::size_t i = 0; i < notes; ++i) fresh->put(body_of(body, i));
    for (std::size_t i = 0; i < kCategories; ++i)
      if (!fresh->call("create_category", {{"name", "category " + std::to_string(i)}})) std::abort();
    // Made once, as the first listing after an upgrade would.
    if (!fresh->call("search_notes", {{"query", "qqqq"}})) std::abort();
    return *fresh;
  }
  return *s;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_ListNotes(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  for (auto _ : state) {
    auto a = s.call("list_notes", shell::Json::object());
    if (!a || a->size() != n) state.SkipWithError("list_notes failed");
  }
  set_bytes(state, n * b);
}

// The first "list_notes" after the program opened the store.
void BM_ListNotesFirstCall(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  listing_store(n, b);
  for (auto _ : state) {
    state.PauseTiming();
    Store& s = listing_store(n, b, true);
    state.ResumeTiming();
    auto a = s.call("list_notes", shell::Json::object());
    if (!a || a->size() != n) {
      state.SkipWithError(a ? ("list_notes listed " + std::to_string(a->size())).c_str() : a.error().message().c_str());
      break;
    }
  }
  set_bytes(state, n * b);
}

void BM_SearchNotesNoHit(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  for (auto _ : state) {
    auto a = s.call("search_notes", {{"query", "qqqq"}});
    if (!a || !a->empty()) state.SkipWithError("search_notes failed");
  }
  set_bytes(state, n * b);
}

void BM_ListCategories(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  for (auto _ : state) {
    auto a = s.call("list_categories", shell::Json::object());
    if (!a || a->size() != kCategories) state.SkipWithError("list_categories failed");
  }
  set_bytes(state, n * b);
}

// The old path: every document opened, as the commands did before the store kept listings.
void BM_ListNotesRebuilt(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  for (auto _ : state) {
    auto a = app::testing::rebuilt_answer(s.notes(), *core::note_docs(), std::nullopt);
    if (a.size() != n) state.SkipWithError("rebuilt listing failed");
  }
  set_bytes(state, n * b);
}

void BM_SearchNotesRebuilt(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  for (auto _ : state) {
    auto a = app::testing::rebuilt_answer(s.notes(), *core::note_docs(), std::string("qqqq"));
    if (!a.empty()) state.SkipWithError("rebuilt search failed");
  }
  set_bytes(state, n * b);
}

void BM_LoadEveryBodyFloor(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  const core::NoteDocs& model = *core::note_docs();
  for (auto _ : state) {
    auto ids = s.notes().list_note_ids();
    std::size_t total = 0;
    for (const auto& id : *ids) {
      auto snap = s.notes().load_snapshot(id);
      auto doc = model.from_snapshot(id, **snap);
      total += (*doc)->body().size();
    }
    benchmark::DoNotOptimize(total);
  }
  set_bytes(state, n * b);
}

// Reading and unsealing what the listing reads of every note, in one read
// transaction: its listing (and with `texts` its search text) beside the
// head it names.
std::size_t read_records(const core::NoteStore& store, bool texts) {
  using namespace core::store_detail;
  std::size_t total = 0;
  auto txn = store.database()->begin_read();
  auto heads = txn->open_table(kHeadsTable);
  auto listings = txn->open_table(kListingsTable);
  auto text_table = txn->open_table(kTextsTable);
  if (!heads || !listings || !text_table) std::abort();
  const auto unseal = [&](const db::ReadTable& table, const core::NoteId& id) {
    auto found = table.get(id.bytes);
    if (!found || !*found) std::abort();
    auto v = (**found).value();
    auto plain = core::store::decrypt_value(store.cipher_cell(), core::ByteView(v.data(), v.size()));
    if (!plain) std::abort();
    total += plain->size();
  };
  // The heads name the notes, as they do for the listing: walking the notes
  // table would read every snapshot too, which the listing never does.
  auto walked = for_each_entry(*heads, "iterate", "read", [&](core::ByteView key, core::ByteView head) -> Result<void> {
    core::NoteId id;
    std::copy(key.begin(), key.end(), id.bytes.begin());
    total += head.size();
    unseal(*listings, id);
    if (texts) unseal(*text_table, id);
    return {};
  });
  if (!walked) std::abort();
  return total;
}

void BM_ReadListingsFloor(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  for (auto _ : state) benchmark::DoNotOptimize(read_records(s.notes(), false));
  set_bytes(state, n * b);
}

void BM_ReadSearchTextsFloor(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  for (auto _ : state) benchmark::DoNotOptimize(read_records(s.notes(), true));
  set_bytes(state, n * b);
}

// Per poll shape: the main thread's CPU seconds and the poll's wall seconds,
// summed over the iterations of the last run.
std::map<std::string, std::pair<double, double>> g_poll_shares;

// One five-second poll as the page sends it, each call awaited before the next.
void BM_PollMainThread(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  double main_seconds = 0, wall_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    s.bridge_call("get_status", shell::Json::object(), main_seconds);
    s.bridge_call("list_categories", shell::Json::object(), main_seconds);
    const std::string list = s.bridge_call("list_notes", shell::Json::object(), main_seconds);
    wall_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (list.size() < n) state.SkipWithError("list_notes failed");
  }
  const double polls = double(state.iterations());
  state.counters["main_ms_per_poll"] = 1e3 * main_seconds / polls;
  state.counters["poll_ms"] = 1e3 * wall_seconds / polls;
  g_poll_shares[std::to_string(n) + "/" + std::to_string(b)] = {main_seconds / polls, wall_seconds / polls};
  set_bytes(state, n * b);
}

// The poll once the page holds the listings: "get_status", then
// "list_categories" and "list_notes" answered by their tags alone.
void BM_PollHeld(benchmark::State& state) {
  const auto n = std::size_t(state.range(0)), b = std::size_t(state.range(1));
  Store& s = listing_store(n, b);
  const std::string categories = s.given("list_categories", shell::Json::object(), std::nullopt).tag;
  const std::string notes = s.given("list_notes", shell::Json::object(), std::nullopt).tag;
  for (auto _ : state) {
    s.given("get_status", shell::Json::object(), std::nullopt);
    const bool held = s.given("list_categories", shell::Json::object(), categories).held &&
                      s.given("list_notes", shell::Json::object(), notes).held;
    if (!held) state.SkipWithError("a listing was not held");
  }
  set_bytes(state, n * b);
}

constexpr std::pair<long, long> kListingShapes[] = {{100, 1024},      {100, 50 * 1024},  {1000, 1024},
                                                    {1000, 50 * 1024}, {5000, 1024},      {5000, 50 * 1024},
                                                    {20000, 1024},     {20000, 50 * 1024}, {50000, 1024}};

// Shape by shape, so that each store is built once and the floors run beside its commands.
void register_listings() {
  for (const auto& [n, b] : kListingShapes) {
    // Wall time: the listings run on another thread than the one calling them.
    const auto add = [&, n = n, b = b](const char* name, void (*fn)(benchmark::State&)) {
      benchmark::RegisterBenchmark(name, fn)->Args({n, b})->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    add("BM_ListNotes", BM_ListNotes);
    if (n >= 20000)
      benchmark::RegisterBenchmark("BM_ListNotesFirstCall", BM_ListNotesFirstCall)
          ->Args({n, b})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(3);
    add("BM_ListCategories", BM_ListCategories);
    add("BM_ReadListingsFloor", BM_ReadListingsFloor);
    add("BM_SearchNotesNoHit", BM_SearchNotesNoHit);
    add("BM_ReadSearchTextsFloor", BM_ReadSearchTextsFloor);
    if (n <= 5000) {  // the old path at 20,000 notes would take the run's time
      add("BM_ListNotesRebuilt", BM_ListNotesRebuilt);
      add("BM_SearchNotesRebuilt", BM_SearchNotesRebuilt);
      add("BM_LoadEveryBodyFloor", BM_LoadEveryBodyFloor);
    }
    if (b == 1024) {
      add("BM_PollMainThread", BM_PollMainThread);
      add("BM_PollHeld", BM_PollHeld);
    }
  }
}

// One note of 100 KB written in 1,000 edits (some of them deletions), beside a few categories.
struct History {
  Store store{"history"};
  core::NoteId id;
  History() {
    auto doc = core::note_docs()->create("long");
    if (!doc) std::abort();
    std::mt19937_64 rng(3);
    std::size_t len = 0;
    for (int i = 0; i < 1000; ++i) {
      core::BodyEdit e{len ? rng() % len : 0, 0, body_of(110, rng())};
      if (i % 10 == 9 && len > 200) e = core::BodyEdit{rng() % (len - 100), 50, ""};
      if (!(*doc)->edit_body({&e, 1})) std::abort();
      len = len - e.remove + e.insert.size();
    }
    id = (*doc)->note_id();
    auto g = store.notes().lock_note(id);
    if (!store.notes().save_note(**doc, g)) std::abort();
    for (std::size_t i = 0; i < kCategories; ++i)
      if (!store.call("create_category", {{"name", "category " + std::to_string(i)}})) std::abort();
  }
};
History& history() {
  static History h;
  return h;
}

void BM_GetNoteLongHistory(benchmark::State& state) {
  History& h = history();
  const std::string id = h.id.to_hex();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = h.store.call("get_note", {{"id", id}});
    if (!a) state.SkipWithError(a.error().message().c_str());
    else bytes = (*a)["body"].get_ref<const std::string&>().size();
  }
  set_bytes(state, bytes);
}

// Opening the note's document and reading its body.
void BM_OpenNoteFloor(benchmark::State& state) {
  History& h = history();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto snap = h.store.notes().load_snapshot(h.id);
    auto doc = core::note_docs()->from_snapshot(h.id, **snap);
    bytes = (*doc)->body().size();
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state, bytes);
}

void BM_ListCategoriesLongHistory(benchmark::State& state) {
  History& h = history();
  for (auto _ : state) {
    auto a = h.store.call("list_categories", shell::Json::object());
    if (!a || a->size() != kCategories) state.SkipWithError("list_categories failed");
  }
  state.SetBytesProcessed(state.iterations());
}

BENCHMARK(BM_GetNoteLongHistory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenNoteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListCategoriesLongHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the long note ----

constexpr int kLongEdits = 10000;

struct LongNote {
  Store store{"long"};
  core::NoteId id;
  std::string body;   // as stored
  std::string edited; // one character inserted in the middle
  std::size_t at = 0;  // where (ASCII: bytes are code points)
  nlohmann::json txns = nlohmann::json::array();  // the edits, as the peers replay them
  LongNote() {
    auto doc = core::note_docs()->create("long");
    if (!doc) std::abort();
    std::mt19937_64 rng(5);
    std::size_t len = 0;
    for (int i = 0; i < kLongEdits; ++i) {
      core::BodyEdit e{len ? rng() % len : 0, 0, body_of(117, rng())};
      if (i % 10 == 9 && len > 200) e = core::BodyEdit{rng() % (len - 100), 50, ""};
      if (!(*doc)->edit_body({&e, 1})) std::abort();
      len = len - e.remove + e.insert.size();
      txns.push_back({{"patches", nlohmann::json::array({{e.pos, e.remove, e.insert}})}});
    }
    id = (*doc)->note_id();
    body = (*doc)->body();
    at = body.size() / 2;
    edited = body;
    edited.insert(at, "x");
    auto g = store.notes().lock_note(id);
    if (!store.notes().save_note(**doc, g)) std::abort();
  }
};
LongNote& long_note() {
  static LongNote n;
  return n;
}

// "save_note" of the long note, the page saving it in turn with and without
// the character, against the text it saved last.
void BM_SaveLongNote(benchmark::State& state) {
  LongNote& n = long_note();
  const std::string id = n.id.to_hex();
  n.store.state->bases->remember(n.id, n.body);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    auto a = n.store.call("save_note", {{"id", id}, {"title", "long"}, {"body", flip ? n.edited : n.body}});
    if (!a) state.SkipWithError(a.error().message().c_str());
  }
  // Stored as it began: the next benchmark starts from the same note.
  if (flip && !n.store.call("save_note", {{"id", id}, {"title", "long"}, {"body", n.body}}))
    state.SkipWithError("restoring the note failed");
  set_bytes(state, n.body.size());
}

// The long note's document opened once, then edited and stored in turn.
void BM_StoreSaveKeptFloor(benchmark::State& state) {
  LongNote& n = long_note();
  auto snap = n.store.notes().load_snapshot(n.id);
  auto doc = core::note_docs()->from_snapshot(n.id, **snap);
  bool flip = false;
  for (auto _ : state) {
    auto g = n.store.notes().lock_note(n.id);
    flip = !flip;
    if (!(*doc)->set_body(flip ? n.edited : n.body)) state.SkipWithError("setting the body failed");
    if (!n.store.notes().save_note(**doc, g)) state.SkipWithError("save failed");
  }
  if (flip) {
    auto g = n.store.notes().lock_note(n.id);
    if (!(*doc)->set_body(n.body) || !n.store.notes().save_note(**doc, g)) state.SkipWithError("restore failed");
  }
  set_bytes(state, n.body.size());
}

// What the stored format asks of a save: the whole snapshot of the
// document, exported after each one-character edit (the edit not timed).
void BM_ExportLongNoteFloor(benchmark::State& state) {
  LongNote& n = long_note();
  auto snap = n.store.notes().load_snapshot(n.id);
  auto doc = core::note_docs()->from_snapshot(n.id, **snap);
  std::size_t bytes = 0;
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    if (!(*doc)->set_body(flip ? n.edited : n.body)) std::abort();
    state.ResumeTiming();
    auto blob = (*doc)->export_snapshot();
    if (!blob) state.SkipWithError("export failed");
    else bytes = blob->size();
  }
  state.counters["snapshot_bytes"] = double(bytes);
  set_bytes(state, n.body.size());
}

// The old path: opened from the snapshot for every save.
void BM_StoreSaveLongFloor(benchmark::State& state) {
  LongNote& n = long_note();
  bool flip = false;
  for (auto _ : state) {
    auto g = n.store.notes().lock_note(n.id);
    auto snap = n.store.notes().load_snapshot(n.id);
    auto doc = core::note_docs()->from_snapshot(n.id, **snap);
    flip = !flip;
    if (!(*doc)->set_body(flip ? n.edited : n.body)) state.SkipWithError("setting the body failed");
    if (!n.store.notes().save_note(**doc, g)) state.SkipWithError("save failed");
  }
  if (flip) {
    auto g = n.store.notes().lock_note(n.id);
    auto snap = n.store.notes().load_snapshot(n.id);
    auto doc = core::note_docs()->from_snapshot(n.id, **snap);
    if (!(*doc)->set_body(n.body) || !n.store.notes().save_note(**doc, g)) state.SkipWithError("restore failed");
  }
  set_bytes(state, n.body.size());
}

BENCHMARK(BM_SaveLongNote)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreSaveKeptFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExportLongNoteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoreSaveLongFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Yjs on the long note's edits: its figures, or none when the peer did not run.
struct YjsSave {
  double load_edit_encode_ms = 0;
  double edit_encode_ms = 0;
};
std::optional<YjsSave> yjs_long_note_save(const LongNote& n) {
  const auto path = std::filesystem::temp_directory_path() / "vael_bench_commands_long_note.json.gz";
  const std::string text =
      nlohmann::json{{"startContent", ""}, {"endContent", n.body}, {"txns", n.txns}}.dump();
  gzFile f = gzopen(path.c_str(), "wb");
  if (f == nullptr) return std::nullopt;
  const bool written = gzwrite(f, text.data(), unsigned(text.size())) == int(text.size());
  if (gzclose(f) != Z_OK || !written) return std::nullopt;
  const std::string cmd = std::string("'") + VAEL_CRDT_DOC_PEERS + "' '" + path.string() +
                          "' --yjs-only --save-edit=" + std::to_string(n.at);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  const bool ran = pclose(p) == 0;
  std::filesystem::remove(path);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!ran || j.is_discarded() || !j.contains("yjs")) return std::nullopt;
  const auto& y = j["yjs"];
  if (!y.value("ok", false) || !y.contains("load_edit_encode_ms")) return std::nullopt;
  return YjsSave{y.value("load_edit_encode_ms", 0.0), y.value("edit_encode_ms", 0.0)};
}

// The page's two texts of one save benchmark: the stored body and its edit.
struct Edit {
  std::string original, edited;
};
Edit edit_of(std::size_t bytes, bool ten_percent) {
  Edit e{body_of(bytes, 99), {}};
  e.edited = e.original;
  // One character, or a tenth of the text typed in at one place.
  e.edited.insert(bytes / 2, ten_percent ? body_of(bytes / 10, 7) : std::string("x"));
  return e;
}

Store& save_store() {
  static Store s("save");
  return s;
}

// Saves `first` and `second` in turn through "save_note", against the page's
// base when `keep_base`, else with the page's text taken whole.
void save_in_turn(benchmark::State& state, const std::string& first, const std::string& second, bool keep_base) {
  Store& s = save_store();
  const auto note = s.put(first);
  const std::string id = note.to_hex();
  s.state->bases->remember(note, first);
  bool flip = false;
  for (auto _ : state) {
    if (!keep_base) s.state->bases->forget(note);
    flip = !flip;
    auto a = s.call("save_note", {{"id", id}, {"title", "title"}, {"body", flip ? second : first}});
    if (!a) state.SkipWithError(a.error().message().c_str());
  }
  set_bytes(state, first.size());
}

// The same documents stored in turn by the note store alone, the body set by `set`.
template <class SetBody>
void store_in_turn(benchmark::State& state, const std::string& first, const std::string& second, SetBody set) {
  Store& s = save_store();
  const auto id = s.put(first);
  const core::NoteDocs& model = *core::note_docs();
  bool flip = false;
  for (auto _ : state) {
    auto g = s.notes().lock_note(id);
    auto snap = s.notes().load_snapshot(id);
    auto doc = model.from_snapshot(id, **snap);
    flip = !flip;
    if (!set(**doc, flip ? second : first)) state.SkipWithError("setting the body failed");
    if (!s.notes().save_note(**doc, g)) state.SkipWithError("save failed");
  }
  set_bytes(state, first.size());
}

// range(0): body bytes; range(1): 0 one character, 1 ten percent; range(2): 1 with a base.
void BM_SaveNote(benchmark::State& state) {
  const Edit e = edit_of(std::size_t(state.range(0)), state.range(1) == 1);
  save_in_turn(state, e.original, e.edited, state.range(2) == 1);
}

void BM_StoreSaveFloor(benchmark::State& state) {
  const Edit e = edit_of(std::size_t(state.range(0)), state.range(1) == 1);
  store_in_turn(state, e.original, e.edited, [](core::NoteDoc& doc, const std::string& body) {
    return doc.set_body(body).has_value();
  });
}

// A whole body rewritten: the stored text and one of the same words in
// another order, saved in turn against the page's base. range(0): body bytes.
std::pair<std::string, std::string> rewrite_of(std::size_t bytes) { return {body_of(bytes, 41), body_of(bytes, 42)}; }

void BM_SaveRewrite(benchmark::State& state) {
  const auto [a, b] = rewrite_of(std::size_t(state.range(0)));
  save_in_turn(state, a, b, true);
}

// The same documents with the body deleted and inserted whole.
void BM_ReplaceWholeFloor(benchmark::State& state) {
  const auto [a, b] = rewrite_of(std::size_t(state.range(0)));
  store_in_turn(state, a, b, [](core::NoteDoc& doc, const std::string& body) {
    const core::BodyEdit whole{0, doc.body().size(), body};  // ASCII: bytes are scalars
    return doc.edit_body({&whole, 1}).has_value();
  });
}

// Wall time: the diff's limit is wall time, and so is how long the note is held.
constexpr long kRewriteSizes[] = {30 * 1024, 1024 * 1024};
void rewrite_args(benchmark::internal::Benchmark* bm) {
  for (long b : kRewriteSizes) bm->Arg(b);
  bm->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_SaveRewrite)->Apply(rewrite_args);
BENCHMARK(BM_ReplaceWholeFloor)->Apply(rewrite_args);

void save_args(benchmark::internal::Benchmark* bm, bool with_base_axis) {
  for (long b : {1024, 64 * 1024, 1024 * 1024})
    for (long ten : {0, 1}) {
      if (with_base_axis)
        for (long base : {0, 1}) bm->Args({b, ten, base});
      else
        bm->Args({b, ten});
    }
  bm->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_SaveNote)->Apply([](benchmark::internal::Benchmark* bm) { save_args(bm, true); });
BENCHMARK(BM_StoreSaveFloor)->Apply([](benchmark::internal::Benchmark* bm) { save_args(bm, false); });

}  // namespace

int main(int argc, char** argv) {
  log::install(*log::Filter::parse("error"), false);
  // By hand: VAEL_BENCH_SEED_DIR=<data dir> [VAEL_BENCH_SEED_NOTES=20000] fills a
  // data directory with notes of 1 KiB for the real program to open, and stops.
  // The notes were written one an hour up to now, as over years of use: the
  // list's relative times then change for a few rows at a time, as they do
  // for a user, not for every row in the same minute.
  if (const char* seed = std::getenv("VAEL_BENCH_SEED_DIR")) {
    const char* count = std::getenv("VAEL_BENCH_SEED_NOTES");
    const std::size_t n = count ? std::strtoull(count, nullptr, 10) : 20000;
    Store s("seed", Sealing::plain, std::filesystem::path(seed));  // unpaired: nothing sealed
    const auto now = static_cast<std::int64_t>(core::unix_now());
    for (std::size_t i = 0; i < n; ++i) s.put_written_at(body_of(1024, i), now - 3600 * std::int64_t(i));
    for (std::size_t i = 0; i < kCategories; ++i)
      if (!s.call("create_category", {{"name", "category " + std::to_string(i)}})) return 1;
    std::printf("seeded %zu notes in %s\n", n, seed);
    return 0;
  }
  register_listings();
  auto rates = vael::bench::run_benchmarks(argc, argv);
  if (!rates) return 1;
  // Benchmarks timed by the wall clock carry "/real_time" in their names.
  auto rate = [&](const std::string& name) {
    auto it = rates->find(name);
    return it != rates->end() ? it : rates->find(name + "/real_time");
  };
  auto ratio = [&](const std::string& cmd, const std::string& floor, const char* label) {
    auto c = rate(cmd), f = rate(floor);
    if (c == rates->end() || f == rates->end()) return;
    // rates are bytes per second: time ratio is the inverse
    std::printf("%-48s command/floor time %.2f\n", label, f->second / c->second);
  };
  for (const auto& [n, b] : kListingShapes) {
    const std::string args = "/" + std::to_string(n) + "/" + std::to_string(b);
    const std::string listings = "BM_ReadListingsFloor" + args, texts = "BM_ReadSearchTextsFloor" + args;
    ratio("BM_ListNotes" + args, listings, ("list_notes" + args + " vs records").c_str());
    ratio("BM_ListCategories" + args, listings, ("list_categories" + args + " vs records").c_str());
    ratio("BM_SearchNotesNoHit" + args, texts, ("search_notes" + args + " vs records").c_str());
    ratio("BM_ListNotesRebuilt" + args, "BM_ListNotes" + args, ("list_notes" + args + " old path / new").c_str());
    ratio("BM_SearchNotesRebuilt" + args, "BM_SearchNotesNoHit" + args,
          ("search_notes" + args + " old path / new").c_str());
    ratio("BM_ListNotesRebuilt" + args, "BM_LoadEveryBodyFloor" + args,
          ("list_notes" + args + " old path vs old floor").c_str());
  }
  ratio("BM_GetNoteLongHistory", "BM_OpenNoteFloor", "get_note 100 KB, 1,000 edits");
  for (long b : {1024, 64 * 1024, 1024 * 1024})
    for (long ten : {0, 1})
      for (long base : {0, 1}) {
        const std::string args = "/" + std::to_string(b) + "/" + std::to_string(ten);
        ratio("BM_SaveNote" + args + "/" + std::to_string(base), "BM_StoreSaveFloor" + args,
              ("save_note" + args + (base ? " with base" : " without base")).c_str());
      }
  for (long b : kRewriteSizes) {
    const std::string args = "/" + std::to_string(b);
    ratio("BM_SaveRewrite" + args, "BM_ReplaceWholeFloor" + args, ("save_note rewrite" + args).c_str());
  }
  if (rate("BM_SaveLongNote") != rates->end()) {
    const LongNote& n = long_note();
    const auto ms = [&](const char* name) {
      auto r = rate(name);
      return r == rates->end() ? 0.0 : 1e3 * double(n.body.size()) / r->second;
    };
    std::printf("long note: %zu bytes in %d edits\n", n.body.size(), kLongEdits);
    std::printf("  save_note one character             %8.2f ms\n", ms("BM_SaveLongNote"));
    std::printf("  floor: kept document, store save    %8.2f ms\n", ms("BM_StoreSaveKeptFloor"));
    std::printf("  floor: snapshot export after an edit %7.2f ms\n", ms("BM_ExportLongNoteFloor"));
    std::printf("  old path: opened for every save     %8.2f ms\n", ms("BM_StoreSaveLongFloor"));
    ratio("BM_SaveLongNote", "BM_StoreSaveKeptFloor", "save_note long note vs kept-document floor");
    if (auto y = yjs_long_note_save(n)) {
      std::printf("  Yjs load + edit + encode            %8.2f ms (save_note / Yjs %.2f)\n", y->load_edit_encode_ms,
                  ms("BM_SaveLongNote") / y->load_edit_encode_ms);
      std::printf("  Yjs edit + encode, document kept    %8.2f ms (save_note / Yjs %.2f)\n", y->edit_encode_ms,
                  ms("BM_SaveLongNote") / y->edit_encode_ms);
    } else {
      std::printf("  Yjs: the peer did not run\n");
    }
  }
  for (const auto& [shape, share] : g_poll_shares)
    std::printf("poll /%-42s main thread %.2f ms of %.2f ms (%.1f %%)\n", shape.c_str(), 1e3 * share.first,
                1e3 * share.second, 100 * share.first / share.second);
  return 0;
}
