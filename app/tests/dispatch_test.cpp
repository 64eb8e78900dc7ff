// The command table: names, argument typing, the state lookup, the call
// events, and the live-sync wake-up of the nine changing commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tests/command_fixture.hpp"
#include "platform/rt/bounded_queue.hpp"

namespace vael::app::testing {
namespace {

using ::testing::HasSubstr;

class DispatchTest : public CommandTest {};

// The near misses are another case, a plural, the empty name and a plugin's command. For each,
// invoke_command must return false and leave the reply open, so that its caller can still answer.
TEST_F(DispatchTest, NamesAreMatchedExactly) {
  Device& d = device();
  for (const char* name : {"Get_note", "get_notes", "", "plugin:app|name"}) {
    bool answered = false;
    shell::Reply reply([&](shell::Answer) { answered = true; });
    EXPECT_FALSE(invoke_command(env_of(&d), shell::CommandCall{name, Json::object(), "main", true, reply})) << name;
    // This is the real check that no answer was given: the rejection is accepted only while the
    // reply is open. The flag above is not tested, since it may be set by this very rejection.
    EXPECT_TRUE(reply.reject("probe")) << name << " was answered";
    (void)answered;
  }
}

TEST_F(DispatchTest, ArgumentErrorsNameKeyAndCommandAndRunNothing) {
  Device& d = device();
  const std::string note = ok(d, "create_note", {{"title", "t"}});
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  // The third member is the argument the error must name. The cases cover a wrong type, null, a
  // missing key, a key in the wrong case ("attachmentid") and a list with one element of the wrong
  // type.
  const std::vector<Case> cases{
      {"get_note", {{"id", 5}}, "id"},
      {"get_note", {{"id", nullptr}}, "id"},
      {"get_note", Json::object(), "id"},
      {"delete_attachment", {{"id", note}, {"attachmentid", "x"}}, "attachmentId"},
      {"save_note", {{"id", note}, {"title", 1}, {"body", "b"}}, "title"},
      // later arguments are not looked at once one fails
      {"save_note", {{"id", note}, {"body", 7}}, "title"},
      {"set_background_mode", {{"enabled", "true"}}, "enabled"},
      {"set_background_mode", {{"enabled", 1}}, "enabled"},
      {"set_background_mode", {{"enabled", nullptr}}, "enabled"},
      {"set_note_categories", {{"id", note}, {"categoryIds", {"a", 1}}}, "categoryIds"},
      {"set_note_categories", {{"id", note}, {"categoryIds", "a"}}, "categoryIds"},
      {"pairing_fingerprint", {{"ticket", false}}, "ticket"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const std::string e = err(d, c.command, c.args);
    EXPECT_THAT(e, HasSubstr(std::string("`") + c.key + "`")) << c.command;
    EXPECT_THAT(e, HasSubstr(std::string("`") + c.command + "`")) << c.command;
    // The call's own log line must be missing too, so arguments have to be checked before the call
    // is logged.
    EXPECT_TRUE(log.matching({"cmd: "}).empty()) << c.command;
  }
  // nothing ran: the note is as created, the flag file was never written
  EXPECT_EQ(stored_doc(d, note)->title(), "t");
  EXPECT_FALSE(std::filesystem::exists(d.state->data_dir / "background.enabled"));
  EXPECT_TRUE(d.autostart.empty());
}

TEST_F(DispatchTest, StateIsNeededByAllButTwo) {
  // An environment without a device. get_note stands here for the commands that need the state;
  // the two below must answer without it.
  const CommandEnv none = env_of(nullptr);
  const std::string e = call_env(none, "get_note", {{"id", std::string(32, 'a')}}).error().message();
  EXPECT_THAT(e, HasSubstr("state not managed"));
  EXPECT_THAT(e, HasSubstr("get_note"));
  EXPECT_EQ(call_env(none, "keystore_status").value(), "not android");
  // The fingerprint depends on the ticket's text alone, which is why its value can be written out
  // here.
  EXPECT_EQ(call_env(none, "pairing_fingerprint", {{"ticket", "abc"}}).value(), "64 37 \u00B7 B3 AC \u00B7 38 46");
}

TEST_F(DispatchTest, EveryCommandLogsItsCallOnceExceptTheTwoPolledOnes) {
  Device& d = device();
  // Never paired with the first device; it just supplies a well-formed endpoint id for the peer
  // commands.
  Device& other = device();
  const std::string note = ok(d, "create_note", {{"title", "t"}});
  const std::string cat = ok(d, "create_category", {{"name", "c"}});
  const std::string peer = other.engine->endpoint_id().to_string();
  const std::string hash = std::string(64, '0');
  // The arguments need only have the right types: the answers are thrown away, and a command that
  // fails in its work must have logged its call all the same. The deletions stand after the calls
  // that use the note and the category.
  const std::vector<std::pair<const char*, Json>> calls{
      {"list_notes", {{"extra", 1}}},  // extra keys are ignored
      {"search_notes", {{"query", "q"}}},
      {"get_note", {{"id", note}}},
      {"create_note", {{"title", "x"}}},
      {"save_note", {{"id", note}, {"title", "t"}, {"body", "b"}}},
      {"add_attachment", {{"id", note}, {"name", "n"}, {"mime", "m"}, {"dataBase64", "QUJD"}}},
      {"get_attachment_data", {{"hash", hash}}},
      {"delete_attachment", {{"id", note}, {"attachmentId", "none"}}},
      {"list_categories", Json::object()},
      {"create_category", {{"name", "n"}}},
      {"rename_category", {{"id", cat}, {"name", "m"}}},
      {"set_note_categories", {{"id", note}, {"categoryIds", {cat}}}},
      {"delete_category", {{"id", cat}}},
      {"delete_note", {{"id", note}}},
      {"get_status", Json::object()},
      {"keystore_status", Json::object()},
      {"get_background_mode", Json::object()},
      {"set_background_mode", {{"enabled", true}}},
      {"pairing_status", Json::object()},
      {"cancel_pairing", Json::object()},
      {"pairing_fingerprint", {{"ticket", "abc"}}},
      {"generate_pairing_ticket", Json::object()},
      {"accept_pairing_ticket", {{"ticket", "no colon"}}},
      {"sync_now", Json::object()},
      {"list_peers", Json::object()},
      {"unpair_peer", {{"endpointId", peer}}},
      {"rename_peer", {{"endpointId", peer}, {"nickname", "x"}}},
      {"set_device_name", {{"name", "desk"}}},
  };
  ASSERT_EQ(calls.size(), 28u);
  for (const auto& [name, args] : calls) {
    LogCapture log;
    (void)call(d, name, args);
    const auto lines = log.matching({std::string("cmd: ") + name});
    std::size_t exact = 0;
    // A match by substring would also accept a longer name, as "cmd: get_note" is found in "cmd:
    // get_notes". The name must therefore be followed by a blank or end the line.
    for (const auto& l : lines)
      if (l.find(std::string("cmd: ") + name + " ") != std::string::npos ||
          l.ends_with(std::string("cmd: ") + name))
        ++exact;
    const bool silent = std::string(name) == "pairing_status" || std::string(name) == "pairing_fingerprint";
    EXPECT_EQ(exact, silent ? 0u : 1u) << name;
  }
}

// A live channel registered by hand, to see what the wake-up queues.
struct Channel {
  rt::BoundedReceiver<std::vector<core::NoteId>> rx;
  // Empties the queue without waiting. Each outer element is one queued message, that is one
  // wake-up, and holds its ids as hex in the order sent. The tests also call it just to discard
  // what their preparation queued.
  std::vector<std::vector<std::string>> drain() {
    std::vector<std::vector<std::string>> out;
    while (auto m = rx.try_recv()) {
      std::vector<std::string> ids;
      for (const auto& id : *m) ids.push_back(id.to_hex());
      out.push_back(std::move(ids));
    }
    return out;
  }
};

class WakeUpTest : public CommandTest {
 protected:
  // Registers the sending end with the device's live manager under the id of the link's far end,
  // and hands the receiving end to the test. The link is kept in the fixture so that it outlives
  // this call; a second call would replace it, so a test should open one channel.
  Channel channel(Device& d) {
    auto [tx, rx] = rt::bounded_queue<std::vector<core::NoteId>>(64);
    link_ = link();
    d.engine->live().register_channel(link_.b_ep.id(), tx, link_.a);
    return Channel{std::move(rx)};
  }
  Link link_;
};

// A wake-up is seen in three places: the live trigger, the message in the channel and the log.
// Trigger and channel must be emptied after each preparing command, or its wake-up would be
// counted for the first case.
TEST_F(WakeUpTest, EachChangingCommandWakesOnceAfterItsSaveAndThenLogs) {
  Device& d = device();
  Channel ch = channel(d);
  const std::string note = ok(d, "create_note", {{"title", "t"}});
  ASSERT_TRUE(d.state->live_trigger->try_take());
  EXPECT_EQ(ch.drain(), (std::vector<std::vector<std::string>>{{note}}));
  const std::string cat = ok(d, "create_category", {{"name", "c"}});
  ASSERT_TRUE(d.state->live_trigger->try_take());
  ch.drain();
  // This attachment exists so that the delete_attachment case has an id to remove.
  auto added = ok(d, "add_attachment", {{"id", note}, {"name", "n"}, {"mime", "m"}, {"dataBase64", ""}});
  ASSERT_TRUE(d.state->live_trigger->try_take());
  ch.drain();

  struct Case {
    const char* command;
    Json args;
    const char* event;
    std::string woken;
  };
  // The cases run in order on the same note and category, so delete_note must stay last. Each must
  // change something, as a category list equal to the stored one wakes nothing. An empty last
  // member means that the id is new and is taken from the command's answer. delete_category wakes
  // several ids and has its own test below.
  const std::vector<Case> cases{
      {"save_note", {{"id", note}, {"title", "t2"}, {"body", "b"}}, "live sync triggered by note save", note},
      {"add_attachment", {{"id", note}, {"name", "n"}, {"mime", "m"}, {"dataBase64", "QUJD"}},
       "attachment added; live sync triggered", note},
      {"delete_attachment", {{"id", note}, {"attachmentId", added["id"]}}, "live sync triggered by attachment delete",
       note},
      {"rename_category", {{"id", cat}, {"name", "c2"}}, "live sync triggered by category rename", cat},
      {"set_note_categories", {{"id", note}, {"categoryIds", {cat}}}, "live sync triggered by category change", note},
      {"create_note", {{"title", "new"}}, "live sync triggered by note create", ""},
      {"create_category", {{"name", "new"}}, "live sync triggered by category create", ""},
      {"delete_note", {{"id", note}}, "live sync triggered by note delete", note},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto answer = ok(d, c.command, c.args);
    EXPECT_TRUE(d.state->live_trigger->try_take()) << c.command;
    // The first take clears the trigger, so a second success would mean another wake-up was
    // pending.
    EXPECT_FALSE(d.state->live_trigger->try_take()) << c.command;
    const auto queued = ch.drain();
    ASSERT_EQ(queued.size(), 1u) << c.command;
    EXPECT_EQ(queued[0], std::vector<std::string>{c.woken.empty() ? answer.get<std::string>() : c.woken});
    // the live manager's line, then the event, both after the call's own line
    const auto lines = log.lines();
    // Gives the index of the first line containing the text, or lines.size() when there is none.
    auto at = [&](std::string_view part) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }) -
             lines.begin();
    };
    const auto cmd = at(std::string("cmd: ") + c.command), live = at("live: local change"), event = at(c.event);
    EXPECT_LT(cmd, live) << c.command;
    EXPECT_LT(live, event) << c.command;
    // Together the three comparisons also prove that all three lines exist: an absent one would
    // have the index lines.size(), which cannot be below anything here.
    EXPECT_LT(event, std::ptrdiff_t(lines.size())) << c.command;
    EXPECT_EQ(log.matching({"live: local change"}).size(), 1u) << c.command;
  }
}

TEST_F(WakeUpTest, FailingCommandsWakeNothing) {
  Device& d = device();
  Channel ch = channel(d);
  const std::string note = ok(d, "create_note", {{"title", "t"}});
  // A well-formed id that no note has, so the failure comes from the lookup and not from parsing.
  const std::string missing = std::string(32, 'f');
  (void)d.state->live_trigger->try_take();
  ch.drain();
  // The failures come at different stages: a malformed id, unpadded base64, a note or attachment
  // that does not exist, and a plain note given where a category is needed.
  const std::vector<std::pair<const char*, Json>> cases{
      {"save_note", {{"id", missing}, {"title", "t"}, {"body", "b"}}},
      {"delete_note", {{"id", "xyz"}}},
      {"add_attachment", {{"id", note}, {"name", "n"}, {"mime", "m"}, {"dataBase64", "QQ"}}},
      {"delete_attachment", {{"id", note}, {"attachmentId", "nope"}}},
      {"delete_attachment", {{"id", missing}, {"attachmentId", "nope"}}},
      {"rename_category", {{"id", note}, {"name", "c"}}},
      {"delete_category", {{"id", note}}},
      {"set_note_categories", {{"id", missing}, {"categoryIds", Json::array()}}},
  };
  for (const auto& [name, args] : cases) {
    // Started anew for each case, so the lines of the note's creation are not in it.
    LogCapture log;
    (void)err(d, name, args);
    EXPECT_FALSE(d.state->live_trigger->try_take()) << name;
    EXPECT_TRUE(ch.drain().empty()) << name;
    EXPECT_TRUE(log.matching({"live sync triggered"}).empty()) << name;
    EXPECT_TRUE(log.matching({"live: local change"}).empty()) << name;
  }
}

TEST_F(WakeUpTest, DeleteCategoryWakesTheCategoryThenItsNotesInStoreOrder) {
  Device& d = device();
  Channel ch = channel(d);
  const std::string cat = ok(d, "create_category", {{"name", "c"}});
  std::vector<std::string> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(ok(d, "create_note", {{"title", "m"}}));
    ok(d, "set_note_categories", {{"id", members.back()}, {"categoryIds", {cat}}});
  }
  // This note lists the category's id in capitals. Keys are compared byte for byte, so it is no
  // member and the deletion must leave it alone.
  const std::string outsider = ok(d, "create_note", {{"title", "o"}});
  // the upper-case form is another key
  ok(d, "set_note_categories", {{"id", outsider}, {"categoryIds", {[&] {
                                   std::string up = cat;
                                   for (auto& c : up) c = char(std::toupper(c));
                                   return up;
                                 }()}}});
  const auto before = stored_doc(d, outsider)->meta_i64("updated_at");
  // Seven commands have queued a wake-up for the category and its members by now, and two more for
  // the outsider; without this the single message expected below would be lost among them.
  ch.drain();
  (void)d.state->live_trigger->try_take();

  ok(d, "delete_category", {{"id", cat}});
  // The store lists notes by id, not by creation. Lower-case hex of equal length sorts as the
  // bytes do, so sorting the strings gives the store's order.
  std::sort(members.begin(), members.end());
  std::vector<std::string> expected{cat};
  expected.insert(expected.end(), members.begin(), members.end());
  // One message for the whole deletion, with four ids: the category, then its three members.
  EXPECT_EQ(ch.drain(), std::vector<std::vector<std::string>>{expected});
  for (const auto& m : members) EXPECT_TRUE(stored_doc(d, m)->category_ids().empty());
  EXPECT_EQ(stored_doc(d, outsider)->category_ids().size(), 1u);
  // An unchanged time shows that the outsider was not touched, beyond still holding its one key.
  EXPECT_EQ(stored_doc(d, outsider)->meta_i64("updated_at"), before);
  // A category is a document in the same store, so get_note can show that it is gone.
  EXPECT_EQ(err(d, "get_note", {{"id", cat}}), "note not found");
}

TEST_F(WakeUpTest, SameCategoriesInAnotherOrderStoreAndWakeNothing) {
  Device& d = device();
  Channel ch = channel(d);
  const std::string note = ok(d, "create_note", {{"title", "t"}});
  ok(d, "set_note_categories", {{"id", note}, {"categoryIds", {"b", "a"}}});
  ch.drain();
  (void)d.state->live_trigger->try_take();
  // Taken to compare the stored data itself, since a write without a wake-up would show neither in
  // the channel nor in the trigger.
  const auto snapshot = d.engine->note_store().load_snapshot(*core::NoteId::parse_hex(note));
  EXPECT_EQ(ok(d, "set_note_categories", {{"id", note}, {"categoryIds", {"a", "b"}}}), nullptr);
  EXPECT_TRUE(ch.drain().empty());
  EXPECT_FALSE(d.state->live_trigger->try_take());
  EXPECT_EQ(d.engine->note_store().load_snapshot(*core::NoteId::parse_hex(note)), snapshot);
  // an empty list removes all; again on a note without any it does nothing
  ok(d, "set_note_categories", {{"id", note}, {"categoryIds", Json::array()}});
  EXPECT_TRUE(stored_doc(d, note)->category_ids().empty());
  // Drops the wake-up of the removal, which did change the note, so that the check below sees just
  // the repeated call.
  ch.drain();
  ok(d, "set_note_categories", {{"id", note}, {"categoryIds", Json::array()}});
  EXPECT_TRUE(ch.drain().empty());
}

}  // namespace
}  // namespace vael::app::testing
