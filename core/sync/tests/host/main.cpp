// vael_sync_host: one sync engine in its own process, driven line by line on
// standard input, for the multi-process tests.
//   vael_sync_host <data dir> [--live]
// With --live the engine starts as the application starts it, its live
// supervisor running; without, the supervisor's messages stay queued.
//
// Once the engine is up it writes "ok <endpoint id>" (or "err <message>" and
// ends). VAEL_HOST_THREADS sets its run time's workers (default 4; 0: one a
// hardware thread, as the application has). Then every command gets exactly one answer line on standard output,
// "ok" or "ok <payload>" on success and "err <message>" otherwise; JSON
// payloads are on one line. Logs go to standard error. The end of standard
// input ends the process as "quit" does.
//
//   id                          -> ok <endpoint id>
//   ticket                      -> ok <ticket text>        (now pending here)
//   pair <ticket text>          -> ok <peer endpoint id>   (key adopted)
//   status                      -> ok {"just_paired", "pairing_pending", "storage_encrypted", "peers"}
//   peers                       -> ok [{"peer", "state", "detail"}]   (live link states)
//   put-note <text>             -> ok <note id>           (titled <text>, body the line <text>)
//   put-notes <count> <bytes> <prefix>
//                               -> ok <count>              (each as put-note makes it, its line
//                                                           <prefix> <i> padded to <bytes>; not announced)
//   edit-note <note id> <text>  -> ok                      (appends the line <text> to the body)
//   delete-note <note id>       -> ok true|false           (whether a note was stored)
//   put-attachment <note id> <bytes> <seed>
//                               -> ok <blob hash>          (pattern bytes, referenced by the note)
//   blob <blob hash>            -> ok <size> <BLAKE3 of the stored bytes> | ok none
//   sync [periodic]             -> ok [{"peer", "ok", "notes_synced", "tombstones_applied" | "error"}]
//                                  (periodic: as a pass of the 30-s periodic loop runs it)
//   settle <ms>                 -> ok once no session with any peer runs, waits or is owed
//                                  (PairSessions::settled), within <ms>; else err
//   digest                      -> ok <notes> <tombstones> <BLAKE3 of what dump answers>
//   note <note id>              -> ok {"body", "edits", "attachments"} | ok none   (one note of dump)
//   dump                        -> ok {"notes": {id: {"body", "edits": [sorted body lines],
//                                      "attachments": [hash]}}, "tombstones": [id]}
//   quit                        -> ok once the endpoint is closed, then the process ends

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "core/note/note_doc.hpp"
#include "core/pairing/exchange.hpp"
#include "core/sync/engine.hpp"
#include "core/sync/run.hpp"
#include "core/sync/startup.hpp"
#include "core/testing/note_lines.hpp"
#include "platform/crypto/blake3.hpp"
#include "platform/crypto/bytes.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/log/log.hpp"
#include "platform/rt/time_limit.hpp"

namespace vael::core {
namespace {

using Answer = Result<std::string>;

Answer fail(std::string text) { return std::unexpected(Error(std::move(text))); }

// Splits off the first word; the rest keeps its inner spaces.
std::pair<std::string, std::string> split_word(std::string_view line) {
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {std::string(line), {}};
  return {std::string(line.substr(0, sp)), std::string(line.substr(sp + 1))};
}

// Bytes of a deterministic pattern, so both sides of a test agree on them.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(i * 131 + (i >> 13) + seed);
  return out;
}

class Host {
 public:
  Host(rt::Runtime& rt, std::shared_ptr<SyncEngine> engine) : rt_(rt), engine_(std::move(engine)) {}

  Answer run(std::string_view line) {
    auto [verb, rest] = split_word(line);
    if (verb == "id") return engine_->endpoint_id().to_string();
    if (verb == "ticket") return ticket();
    if (verb == "pair") return pair(rest);
    if (verb == "status") return status();
    if (verb == "peers") return peer_states();
    if (verb == "put-note") return put_note(rest);
    if (verb == "put-notes") return put_notes(rest);
    if (verb == "edit-note") return edit_note(rest);
    if (verb == "delete-note") return delete_note(rest);
    if (verb == "put-attachment") return put_attachment(rest);
    if (verb == "blob") return blob(rest);
    if (verb == "sync") return sync(rest == "periodic");
    if (verb == "dump") return dump();
    if (verb == "note") return note(rest);
    if (verb == "digest") return digest();
    if (verb == "settle") return settle(rest);
    return fail("unknown command: " + verb);
  }

 private:
  const NoteStore& store() const { return engine_->note_store(); }

  Answer ticket() {
    ParsedTicket t;
    auto secret = crypto::random_array<32>();
    if (!secret) return fail(std::string(secret.error().message()));
    t.secret = *secret;
    t.addr = engine_->endpoint().addr();
    auto text = encode_pairing_ticket(t);
    if (!text) return std::unexpected(std::move(text.error()));
    engine_->clear_just_paired();
    engine_->set_pending_ticket(std::move(t));
    return *text;
  }

  Answer pair(const std::string& text) {
    auto parsed = parse_pairing_ticket(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto key = rt_.block_on(
        pair_with_ticket(engine_->endpoint(), *parsed, engine_->device_name(), engine_->peer_store()));
    if (!key) return fail("pairing task failed");
    if (!*key) return std::unexpected(std::move(key->error()));
    if (auto a = engine_->adopt_storage_key(**key); !a) return std::unexpected(std::move(a.error()));
    return parsed->addr.id.to_string();
  }

  Answer status() {
    nlohmann::json j;
    auto just = engine_->just_paired();
    j["just_paired"] = just ? nlohmann::json(*just) : nlohmann::json(nullptr);
    j["pairing_pending"] = engine_->pairing_pending();
    j["storage_encrypted"] = engine_->storage_encrypted();
    auto peers = engine_->peer_store().list();
    if (!peers) return std::unexpected(std::move(peers.error()));
    j["peers"] = nlohmann::json::array();
    for (const auto& p : *peers) j["peers"].push_back({{"endpoint_id", p.endpoint_id}, {"authorized", p.authorized}});
    return j.dump();
  }

  // Waits on the pair sessions' marks, not on time.
  Answer settle(const std::string& rest) {
    const auto limit = std::chrono::milliseconds(std::strtoll(rest.c_str(), nullptr, 10));
    auto peers = engine_->peer_store().list();
    if (!peers) return std::unexpected(std::move(peers.error()));
    std::vector<net::EndpointId> ids;
    for (const auto& p : *peers)
      if (auto id = net::parse_endpoint_id(p.endpoint_id); id && p.authorized) ids.push_back(*id);
    auto& pairs = *engine_->sync_context().pairs;
    auto all = [&] { return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return pairs.settled(id); }); };
    auto waited = rt_.block_on(rt::timeout(limit, [&]() -> asio::awaitable<void> {
      for (;;) {
        const auto epoch = pairs.changed().epoch();
        if (all()) co_return;
        co_await pairs.changed().wait_since(epoch);
      }
    }()));
    if (!waited || !*waited) return fail("sessions not settled after " + std::to_string(limit.count()) + " ms");
    return std::string();
  }

  Answer peer_states() {
    auto out = nlohmann::json::array();
    for (const auto& [peer, st] : engine_->peer_states())
      out.push_back({{"peer", peer}, {"state", st.state}, {"detail", st.detail}});
    return out.dump();
  }

  // A saved change is announced to the live channels, as the commands do.
  void announce(const NoteId& id) { engine_->live().notify_local_change({id}); }

  // Opens the stored note for a change, attributed to this device.
  Result<NoteDoc> load(const NoteId& id) {
    auto doc = store().load_note(id);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!*doc) return std::unexpected(Error("note " + id.to_hex() + " is not stored"));
    (*doc)->set_device_peer(engine_->peer_id());
    return std::move(**doc);
  }

  Answer put_note(const std::string& text) {
    auto doc = NoteDoc::create(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    doc->set_device_peer(engine_->peer_id());
    if (auto r = testing::append_line(*doc, text); !r) return std::unexpected(std::move(r.error()));
    const NoteId id = doc->id();
    auto g = store().lock_note(id);
    if (auto s = store().save_note(*doc, g); !s) return std::unexpected(std::move(s.error()));
    announce(id);
    return id.to_hex();
  }

  Answer put_notes(const std::string& rest) {
    std::istringstream in(rest);
    std::size_t count = 0, bytes = 0;
    std::string prefix;
    if (!(in >> count >> bytes >> prefix)) return fail("usage: put-notes <count> <bytes> <prefix>");
    for (std::size_t i = 0; i < count; ++i) {
      auto line = prefix + " " + std::to_string(i) + " ";
      if (line.size() < bytes) line.append(bytes - line.size(), char('a' + i % 26));
      auto doc = NoteDoc::create(prefix + " " + std::to_string(i));
      if (!doc) return std::unexpected(std::move(doc.error()));
      doc->set_device_peer(engine_->peer_id());
      if (auto r = testing::append_line(*doc, line); !r) return std::unexpected(std::move(r.error()));
      auto g = store().lock_note(doc->id());
      if (auto s = store().save_note(*doc, g); !s) return std::unexpected(std::move(s.error()));
    }
    return std::to_string(count);
  }

  // Runs `change` on the stored note under its lock and saves it.
  template <class F>
  Answer change_note(std::string_view id_text, F change) {
    auto id = NoteId::parse_hex(id_text);
    if (!id) return std::unexpected(std::move(id.error()));
    auto g = store().lock_note(*id);
    auto doc = load(*id);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto payload = change(*doc);
    if (!payload) return payload;
    if (auto s = store().save_note(*doc, g); !s) return std::unexpected(std::move(s.error()));
    announce(*id);
    return payload;
  }

  Answer edit_note(const std::string& rest) {
    auto [id, text] = split_word(rest);
    return change_note(id, [&](NoteDoc& doc) -> Answer {
      if (auto r = testing::append_line(doc, text); !r) return std::unexpected(std::move(r.error()));
      return std::string();
    });
  }

  Answer delete_note(const std::string& rest) {
    auto id = NoteId::parse_hex(rest);
    if (!id) return std::unexpected(std::move(id.error()));
    auto g = store().lock_note(*id);
    auto removed = store().delete_note(*id, g);
    if (!removed) return std::unexpected(std::move(removed.error()));
    announce(*id);
    return *removed ? "true" : "false";
  }

  Answer put_attachment(const std::string& rest) {
    std::istringstream in(rest);
    std::string id;
    std::size_t size = 0;
    unsigned seed = 0;
    if (!(in >> id >> size >> seed)) return fail("usage: put-attachment <note id> <bytes> <seed>");
    if (size > MAX_BLOB_BYTES) return fail("attachment larger than MAX_BLOB_BYTES");
    return change_note(id, [&](NoteDoc& doc) -> Answer {
      auto hash = store().put_blob(pattern(size, std::uint8_t(seed)));
      if (!hash) return std::unexpected(std::move(hash.error()));
      auto ref = doc.add_attachment("pattern.bin", "application/octet-stream", std::int64_t(size), hash->to_hex());
      if (!ref) return std::unexpected(std::move(ref.error()));
      return hash->to_hex();
    });
  }

  Answer blob(const std::string& rest) {
    auto hash = BlobHash::parse_hex(rest);
    if (!hash) return std::unexpected(std::move(hash.error()));
    auto bytes = store().get_blob(*hash);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) return std::string("none");
    return std::to_string((*bytes)->size()) + " " + crypto::to_hex(crypto::blake3(**bytes));
  }

  Answer sync(bool periodic) {
    auto results = rt_.block_on(periodic ? sync_all_peers(engine_, kPerPeerLimit, SyncNeeds::Periodic, std::chrono::seconds(30))
                                         : sync_all_peers(engine_, kPerPeerLimit));
    if (!results) return fail("sync task failed");
    auto out = nlohmann::json::array();
    for (const auto& r : *results) {
      nlohmann::json j{{"peer", r.peer}, {"ok", r.result.has_value()}};
      if (r.result) {
        j["notes_synced"] = r.result->notes_synced;
        j["tombstones_applied"] = r.result->tombstones_applied;
      } else {
        j["error"] = r.result.error();
      }
      out.push_back(std::move(j));
    }
    return out.dump();
  }

  // What dump says of one stored note.
  static nlohmann::json note_entry(const NoteDoc& doc) {
    auto edits = testing::body_lines(doc);
    std::sort(edits.begin(), edits.end());
    auto hashes = nlohmann::json::array();
    for (const auto& a : doc.attachments()) hashes.push_back(a.hash);
    return {{"body", doc.body()}, {"edits", edits}, {"attachments", hashes}};
  }

  // One note without dumping the store: a cheap probe while a session runs.
  Answer note(const std::string& rest) {
    auto id = NoteId::parse_hex(rest);
    if (!id) return std::unexpected(std::move(id.error()));
    auto g = store().lock_note(*id);
    auto doc = store().load_note(*id);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (!*doc) return std::string("none");
    return note_entry(**doc).dump();
  }

  Answer dump() {
    auto ids = store().list_note_ids();
    if (!ids) return std::unexpected(std::move(ids.error()));
    nlohmann::json notes = nlohmann::json::object();
    for (const auto& id : *ids) {
      auto g = store().lock_note(id);
      auto doc = load(id);
      if (!doc) return std::unexpected(std::move(doc.error()));
      notes[id.to_hex()] = note_entry(*doc);
    }
    auto tombs = store().list_tombstones();
    if (!tombs) return std::unexpected(std::move(tombs.error()));
    auto gone = nlohmann::json::array();
    for (const auto& t : *tombs) gone.push_back(t.note_id.to_hex());
    return nlohmann::json{{"notes", notes}, {"tombstones", gone}}.dump();
  }

  Answer digest() {
    auto d = dump();
    if (!d) return d;
    const auto j = nlohmann::json::parse(*d);
    return std::to_string(j["notes"].size()) + " " + std::to_string(j["tombstones"].size()) + " " +
           crypto::to_hex(crypto::blake3(crypto::bytes_of(*d)));
  }

  rt::Runtime& rt_;
  std::shared_ptr<SyncEngine> engine_;
};

Result<std::shared_ptr<SyncEngine>> start_engine(rt::Runtime& rt, const std::filesystem::path& dir,
                                                 std::shared_ptr<const SyncNoteDocs> docs, bool live) {
  using R = Result<std::shared_ptr<SyncEngine>>;
  auto started = rt.block_on([&]() -> asio::awaitable<R> {
    if (live) co_return co_await spawn_sync_engine_once(dir, docs);
    auto opened = SyncEngine::open(dir);
    if (!opened) co_return R(std::unexpected(std::move(opened.error())));
    auto ep = bind_endpoint(co_await asio::this_coro::executor, opened->secret_key);
    if (!ep) co_return R(std::unexpected(std::move(ep.error())));
    co_return SyncEngine::start(*ep, std::move(*opened), dir, docs);
  });
  if (!started) return std::unexpected(Error("engine start task failed"));
  return std::move(*started);
}

int run_host(const std::filesystem::path& dir, bool live) {
  log::install(log::Filter::from_env(), false, [](std::string_view line) { std::cerr << line << '\n'; });
  const char* threads = std::getenv("VAEL_HOST_THREADS");
  rt::Runtime rt(threads != nullptr && *threads != '\0' ? unsigned(std::atoi(threads)) : 4u);
  auto docs = note_docs();
  auto engine = start_engine(rt, dir, docs, live);
  if (!engine) {
    std::cout << "err " << engine.error().message() << std::endl;
    return 1;
  }
  // The first line says the engine is up and which id it has.
  std::cout << "ok " << (*engine)->endpoint_id().to_string() << std::endl;

  Host host(rt, *engine);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    auto answer = host.run(line);
    if (answer)
      std::cout << (answer->empty() ? "ok" : "ok " + *answer) << std::endl;
    else
      std::cout << "err " << answer.error().message() << std::endl;
  }
  auto closing = (*engine)->endpoint();
  (void)rt.block_on(closing.close());
  std::cout << "ok" << std::endl;
  return 0;
}

}  // namespace
}  // namespace vael::core

int main(int argc, char** argv) {
  const bool live = argc == 3 && std::string_view(argv[2]) == "--live";
  if (argc != 2 && !live) {
    std::cerr << "usage: vael_sync_host <data dir> [--live]\n";
    return 2;
  }
  return vael::core::run_host(argv[1], live);
}
