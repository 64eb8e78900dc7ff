/*
 * Covers a command's way in and out: the parsing of the page's message, the one-time reply, and
 * the JSON text for results and errors. The reply tests collect answers through sinks that write
 * to local variables, then count and inspect them once the replies are gone or used up. The text
 * and parsing tests run tables of inputs against exact output or a fragment of the error.
 */
#include "platform/shell/command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vael::shell {
namespace {

TEST(Reply, FirstAnswerWinsAcrossThreads) {
  std::atomic<int> answers{0};
  std::string seen;
  {
    // The sink writes seen without a lock, which is sound only because a single answer ever
    // reaches it.
    Reply r([&](Answer a) {
      ++answers;
      seen = a ? a->dump() : a.error().message();
    });
    std::vector<std::thread> threads;
    std::atomic<int> won{0};
    // Each thread holds its own copy of the reply, and the copies share one slot, so eight
    // attempts must give one win.
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([r, i, &won] {
        if (r.resolve(Json(i))) ++won;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_FALSE(r.reject("late"));
    EXPECT_TRUE(r.answered());
  }
  // Checked after the last copy is gone, so dropping an answered reply must not send a second
  // answer.
  EXPECT_EQ(answers.load(), 1);
}

TEST(Reply, DroppedUnansweredRejects) {
  std::optional<Answer> got;
  {
    Reply r([&](Answer a) { got = std::move(a); });
    // Both copies end with this block, and the rejection must come from the last one to go.
    Reply copy = r;  // the slot outlives the first copy
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "command gave no answer");
  EXPECT_EQ(got->error().kind(), ErrorKind::Other);
}

// A reply that takes tags gets them, held answers included; a plain one gets
// the answer alone; an error never carries a tag; unanswered, either gets
// "command gave no answer".
TEST(Reply, TagsReachOnlyTheSinksThatTakeThem) {
  std::vector<Given> given;
  std::vector<Answer> plain;
  // Each call makes a new reply over the same list, so the temporaries below are independent of
  // each other and their answers land in statement order.
  const auto tagged = [&] { return Reply::tagged([&](Given g) { given.push_back(std::move(g)); }); };
  const auto untagged = [&] { return Reply([&](Answer a) { plain.push_back(std::move(a)); }); };

  EXPECT_TRUE(tagged().answer(Json::array({1}), "t1"));
  EXPECT_TRUE(tagged().answer_held("t1"));
  EXPECT_TRUE(tagged().answer(std::unexpected(Error("failed")), "t2"));
  EXPECT_TRUE(tagged().resolve(Json(true)));
  { Reply dropped = tagged(); }
  // Four answers and one drop make five, which also shows that the answered temporaries added
  // nothing when they were destroyed.
  ASSERT_EQ(given.size(), 5u);
  EXPECT_EQ(*given[0].answer, Json::array({1}));
  EXPECT_EQ(given[0].tag, "t1");
  EXPECT_FALSE(given[0].held);
  EXPECT_TRUE(given[1].held);
  EXPECT_EQ(given[1].tag, "t1");
  EXPECT_EQ(given[2].answer.error().message(), "failed");
  // The error was sent with the tag t2, and the sink must see it without one.
  EXPECT_EQ(given[2].tag, "");
  EXPECT_EQ(*given[3].answer, Json(true));
  EXPECT_EQ(given[3].tag, "");
  EXPECT_EQ(given[4].answer.error().message(), "command gave no answer");

  Reply plain_reply = untagged();
  EXPECT_FALSE(plain_reply.takes_tags());
  // The tag is dropped silently here: the answer still counts as given and arrives alone.
  EXPECT_TRUE(plain_reply.answer(Json("x"), "t3"));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(*plain[0], Json("x"));

  Reply once = tagged();
  EXPECT_TRUE(once.takes_tags());
  EXPECT_TRUE(once.answer_held("t4"));
  EXPECT_FALSE(once.answer(Json(1), "t5"));
  EXPECT_FALSE(once.answer_held("t6"));
  // Only the first of the three attempts on this reply is delivered, so the list grows from five
  // to six.
  EXPECT_EQ(given.size(), 6u);
}

TEST(ReplyDeathTest, AHeldAnswerNeedsAReplyThatTakesTags) {
  // A held answer carries no value, so a plain sink would have nothing to receive; the process
  // must die with this message.
  EXPECT_DEATH(Reply([](Answer) {}).answer_held("t"), "a held answer for a reply that takes no tags");
}

// What the page's promise resolves with: compact JSON in field order, and a
// stray byte (from data stored before such texts were refused) replaced
// rather than failing the answer.
TEST(ResultText, WritesCompactJsonAndReplacesStrayBytes) {
  // The lone C3 byte starts a two-byte sequence that never ends, and FF is never valid in UTF-8;
  // each becomes EF BF BD, the encoding of U+FFFD. The literals are split before the letter b
  // because it would otherwise be read as part of the hex escape.
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json{{"b", 1}, {"a", nullptr}}, R"({"b":1,"a":null})"},
      {Json::array({"x", true}), R"(["x",true])"},
      {Json("caf\xC3"), "\"caf\xEF\xBF\xBD\""},
      {Json{{"title", "a\xFF" "b"}}, "{\"title\":\"a\xEF\xBF\xBD" "b\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(c.value), c.text);
}

// What the page's promise rejects with: the message as the text, byte for
// byte (a stray byte replaced as in results), and the kind by its name.
TEST(ErrorText, CarriesTheMessageAndTheKind) {
  // Added context goes in front of the message and leaves the kind alone, and an error made
  // without a kind is written as other.
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {Error(ErrorKind::NotFound, "note not found"), R"({"message":"note not found","kind":"not_found"})"},
      {Error(ErrorKind::Damaged, "DB corrupted: x").context("load note"),
       R"({"message":"load note: DB corrupted: x","kind":"damaged"})"},
      {Error("command gave no answer"), R"({"message":"command gave no answer","kind":"other"})"},
      {Error(ErrorKind::Denied, "plugin:x|y not allowed: \"quoted\""),
       R"({"message":"plugin:x|y not allowed: \"quoted\"","kind":"denied"})"},
      {Error(ErrorKind::InvalidInput, "invalid hex char: \xFF"),
       "{\"message\":\"invalid hex char: \xEF\xBF\xBD\",\"kind\":\"invalid_input\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.error), c.text) << c.error.message();
}

TEST(ParseMessage, AcceptsNameAndArguments) {
  auto m = parse_message(R"({"cmd":"save_note","args":{"id":"ab","title":"t"}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "save_note");
  EXPECT_EQ(m->args["id"], "ab");
  auto bare = parse_message(R"({"cmd":"list_notes"})");
  ASSERT_TRUE(bare);
  // Missing arguments and null arguments both become an empty object, so a command can look up
  // fields without checking first.
  EXPECT_TRUE(bare->args.is_object() && bare->args.empty());
  auto null_args = parse_message(R"({"cmd":"x","args":null})");
  ASSERT_TRUE(null_args);
  EXPECT_TRUE(null_args->args.is_object());
  EXPECT_FALSE(null_args->held);
  auto held = parse_message(R"({"cmd":"list_notes","args":{},"held":"a.1.p.0"})");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->held, "a.1.p.0");
  auto null_held = parse_message(R"({"cmd":"list_notes","held":null})");
  ASSERT_TRUE(null_held);
  // A null held counts as absent, while any other value that is not a string is refused in the
  // test below.
  EXPECT_FALSE(null_held->held);
}

TEST(ParseMessage, RefusesMalformedMessages) {
  // Pairs a message with a fragment of the expected error; an empty fragment marks a message that
  // must parse. The 100000 nested arrays must end in an ordinary error and not exhaust the stack.
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {"[1,2]", "not an object"},
      {R"({"args":{}})", "no command name"},
      {R"({"cmd":5})", "no command name"},
      {R"({"cmd":""})", "no command name"},
      {R"({"cmd":"x","args":[1]})", "arguments are not an object"},
      {R"({"cmd":"x","held":5})", "held is not a string"},
      {R"({"cmd":"x","held":["t"]})", "held is not a string"},
      {"{\"cmd\":\"x\xff\"}", "not UTF-8"},
      {std::string(100000, '[') + std::string(100000, ']'), "nested too deeply"},
      {R"({"cmd":"x","args":{"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}})", ""},
  };
  for (const auto& [text, why] : cases) {
    auto m = parse_message(text);
    if (why.empty()) {
      EXPECT_TRUE(m) << "brackets inside a string are not nesting";
      continue;
    }
    // Prints only the first 40 characters, since the nested case is 200000 long.
    ASSERT_FALSE(m) << text.substr(0, 40);
    EXPECT_NE(m.error().find(why), std::string::npos) << m.error();
    EXPECT_TRUE(m.error().starts_with("malformed command message"));
  }
}

}  // namespace
}  // namespace vael::shell
