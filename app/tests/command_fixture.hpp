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
#include "core/testing/sync_fixture.hpp"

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
  // Sync sessions open the same documents the commands do, as in the program.
  CommandTest() { docs_ = core::note_docs(); }

  Device& device() {
    auto& d = *devices_.emplace_back(std::make_unique<Device>());
    d.engine = start();
    AppState s{d.engine->data_dir(), d.engine, notes_, std::make_shared<rt::Notify>(),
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
      return std::unexpected(Error("no answer"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard g(rec->lock);
    EXPECT_EQ(rec->answers.size(), 1u) << name;
    return *a;
  }
  // Through a reply that takes tags, as the window's bridge calls, with the
  // tag of a result the page holds; expects exactly one answer.
  shell::Given given(Device& d, const std::string& name, Json args, std::optional<std::string> held) {
    struct Slot {
      std::mutex lock;
      std::condition_variable changed;
      std::vector<shell::Given> given;
    };
    auto slot = std::make_shared<Slot>();
    auto reply = shell::Reply::tagged([slot](shell::Given g) {
      std::lock_guard g2(slot->lock);
      slot->given.push_back(std::move(g));
      slot->changed.notify_all();
    });
    const bool known = invoke_command(env_of(&d), shell::CommandCall{name, std::move(args), "main", true, reply, held});
    EXPECT_TRUE(known) << name;
    std::unique_lock g(slot->lock);
    if (!slot->changed.wait_for(g, std::chrono::seconds(60), [&] { return !slot->given.empty(); })) {
      ADD_FAILURE() << name << " gave no answer";
      return shell::Given{std::unexpected(Error("no answer")), {}, false};
    }
    EXPECT_EQ(slot->given.size(), 1u) << name;
    return slot->given.front();
  }
  shell::Answer call(Device& d, const std::string& name, Json args = Json::object()) {
    return call_env(env_of(&d), name, std::move(args));
  }
  // The result of a call that must succeed.
  Json ok(Device& d, const std::string& name, Json args = Json::object()) {
    auto a = call(d, name, std::move(args));
    EXPECT_TRUE(a.has_value()) << name << ": " << (a ? std::string() : a.error().message());
    return a.value_or(Json());
  }
  // The error of a call that must fail, as the page gets it.
  Error failure(Device& d, const std::string& name, Json args = Json::object()) {
    auto a = call(d, name, std::move(args));
    EXPECT_FALSE(a.has_value()) << name << " answered " << a.value_or(Json()).dump();
    return a.has_value() ? Error("answered") : a.error();
  }
  // Its text.
  std::string err(Device& d, const std::string& name, Json args = Json::object()) {
    return failure(d, name, std::move(args)).message();
  }

  // The document as stored.
  std::unique_ptr<core::NoteDoc> stored_doc(Device& d, const std::string& id_text) {
    auto id = core::NoteId::parse_hex(id_text);
    EXPECT_TRUE(id.has_value());
    auto loaded = load_note(d.engine->note_store(), *notes_, *id);
    EXPECT_TRUE(loaded && *loaded);
    if (!loaded || !*loaded) return nullptr;
    return std::move(**loaded);
  }
  // Stores `doc` as a command would (under its lock).
  void store_doc(Device& d, core::NoteDoc& doc) {
    auto g = d.engine->note_store().lock_note(doc.note_id());
    ASSERT_TRUE(d.engine->note_store().save_note(doc, g).has_value());
  }

  std::shared_ptr<const core::NoteDocs> notes_ = core::note_docs();
  std::vector<std::unique_ptr<Device>> devices_;
};

// Edits a test makes the way another device's typing would arrive.
inline void insert_at(core::NoteDoc& doc, std::uint64_t pos, std::string_view text) {
  const core::BodyEdit e{pos, 0, std::string(text)};
  ASSERT_TRUE(doc.edit_body({&e, 1}).has_value());
}
inline void remove_at(core::NoteDoc& doc, std::uint64_t pos, std::uint64_t len) {
  const core::BodyEdit e{pos, len, ""};
  ASSERT_TRUE(doc.edit_body({&e, 1}).has_value());
}
// Writes a meta value directly, as an older or foreign program might have.
inline void set_meta(core::NoteDoc& doc, std::string_view key, crdt::RuvoValue value) {
  const auto& d = doc.doc();
  ASSERT_TRUE(d.get_map("meta").insert(key, std::move(value)).has_value());
  d.commit();
}
inline void set_meta(core::NoteDoc& doc, std::string_view key, std::string_view text) {
  set_meta(doc, key, crdt::RuvoValue::from_string(std::string(text)));
}
inline void set_meta(core::NoteDoc& doc, std::string_view key, std::int64_t n) {
  set_meta(doc, key, crdt::RuvoValue::from_i64(n));
}
// The peer that inserted each character of the body, in text order.
inline std::vector<std::uint64_t> char_authors(const core::NoteDoc& doc) {
  const auto text = doc.doc().get_text("body");
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < text.len_unicode(); ++i) out.push_back(crdt::cursor_at(text, i)->peer);
  return out;
}

}  // namespace vael::app::testing
