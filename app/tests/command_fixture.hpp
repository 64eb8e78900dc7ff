#pragma once

// Real engines on temporary data directories over loopback, each with the
// application state the setup hook would register, and calls through
// invoke_command with a reply that records every answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/testing/fake_note_doc.hpp"
#include "core/src/sync/tests/sync_fixture.hpp"

namespace vael::app::testing {

using core::testing::LogCapture;
using Json = shell::Json;

// Every answer given to one call.
struct Recorded {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<shell::Answer> answers;

  // The first answer, waiting up to `limit` for it.
  std::optional<shell::Answer> first(std::chrono::seconds limit) {
    std::unique_lock g(lock);
    changed.wait_for(g, limit, [&] { return !answers.empty(); });
    if (answers.empty()) return std::nullopt;
    return answers.front();
  }
};

struct Device {
  std::shared_ptr<core::SyncEngine> engine;
  std::shared_ptr<AppState> state;
  shell::StateManager states;
  std::vector<bool> autostart;  // every update_autostart call
};

class CommandTest : public core::testing::SyncTest {
 protected:
  Device& device() {
    auto& d = *devices_.emplace_back(std::make_unique<Device>());
    d.engine = start();
    AppState s{d.engine->data_dir(), d.engine, model_, std::make_shared<rt::Notify>(),
               std::make_shared<LastSyncCell>()};
    d.states.manage(std::move(s));
    d.state = d.states.get<AppState>();
    return d;
  }

  CommandEnv env_of(Device* d) {
    CommandEnv env;
    if (d) {
      env.state = &d->states;
      env.update_autostart = [d](bool on) { d->autostart.push_back(on); };
    }
    env.runtime = &rt_;
    return env;
  }

  // Calls through invoke_command; expects a command name and exactly one answer.
  shell::Answer call_env(const CommandEnv& env, const std::string& name, Json args = Json::object(),
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto rec = std::make_shared<Recorded>();
    shell::Reply reply([rec](shell::Answer a) {
      std::lock_guard g(rec->lock);
      rec->answers.push_back(std::move(a));
      rec->changed.notify_all();
    });
    const bool known = invoke_command(env, shell::CommandCall{name, std::move(args), "main", true, reply});
    EXPECT_TRUE(known) << name;
    auto a = rec->first(limit);
    if (!a) {
      ADD_FAILURE() << name << " gave no answer";
      return std::unexpected(std::string("no answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard g(rec->lock);
    EXPECT_EQ(rec->answers.size(), 1u) << name;
    return *a;
  }
  shell::Answer call(Device& d, const std::string& name, Json args = Json::object()) {
    return call_env(env_of(&d), name, std::move(args));
  }
  // The result of a call that must succeed.
  Json ok(Device& d, const std::string& name, Json args = Json::object()) {
    auto a = call(d, name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name << ": " << a.error();
    return a.value_or(Json());
  }
  std::string err(Device& d, const std::string& name, Json args = Json::object()) {
    auto a = call(d, name, std::move(args));
    EXPECT_FALSE(a.has_value()) << name << " answered " << a.value_or(Json()).dump();
    return a.has_value() ? std::string() : a.error();
  }

  // The document as stored.
  std::unique_ptr<FakeNoteDoc> stored_doc(Device& d, const std::string& id_text) {
    auto id = core::NoteId::parse_hex(id_text);
    EXPECT_TRUE(id.has_value());
    auto snap = d.engine->note_store().load_snapshot(*id);
    EXPECT_TRUE(snap && *snap);
    if (!snap || !*snap) return nullptr;
    auto doc = std::make_unique<FakeNoteDoc>(*id);
    EXPECT_TRUE(doc->import_snapshot(**snap));
    return doc;
  }
  // Stores `doc` as a command would (under its lock).
  void store_doc(Device& d, FakeNoteDoc& doc) {
    auto g = d.engine->note_store().lock_note(doc.note_id());
    ASSERT_TRUE(d.engine->note_store().save_note(doc, g).has_value());
  }

  std::shared_ptr<const NoteModel> model_ = std::make_shared<FakeNoteModel>();
  std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace vael::app::testing
