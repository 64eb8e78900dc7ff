/*
 * Tests how errors gather contexts, keep their kind and print, and how a fatal call ends the
 * process. The chain tests compare whole messages, so the order and the separator count as much as
 * the words. The fatal tests run the call in a child process and match what it wrote to standard
 * error.
 */
#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace vael {
namespace {

// Each context goes to the front, so "setup", added last, is printed first and the cause stays at
// the end. Two contexts and one cause make a chain of three.
TEST(Error, ContextChainDisplay) {
  Error e("Database already open. Cannot acquire lock.");
  e.context("open notes database").context("setup");
  EXPECT_EQ(e.message(), "setup: open notes database: Database already open. Cannot acquire lock.");
  EXPECT_EQ(e.root_cause(), "Database already open. Cannot acquire lock.");
  EXPECT_EQ(e.chain().size(), 3u);
}

TEST(Error, WithContextOnlyTouchesFailures) {
  // with_context takes its result by value, so passing a named result hands it a copy and leaves
  // the original as it was.
  Result<int> ok = 5;
  EXPECT_EQ(*with_context(ok, "read frame length"), 5);
  Result<int> bad = std::unexpected(Error("unexpected end of stream"));
  auto wrapped = with_context(bad, "read frame length");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "read frame length: unexpected end of stream");
}

// Every kind by the name the page reads, and back; no other name reads as one.
TEST(ErrorKind, NamesRoundTrip) {
  const std::pair<ErrorKind, std::string_view> kinds[] = {
      {ErrorKind::Other, "other"},
      {ErrorKind::NotFound, "not_found"},
      {ErrorKind::InvalidInput, "invalid_input"},
      {ErrorKind::Damaged, "damaged"},
      {ErrorKind::Busy, "busy"},
      {ErrorKind::RefusedByPeer, "refused_by_peer"},
      {ErrorKind::Io, "io"},
      {ErrorKind::Cancelled, "cancelled"},
      {ErrorKind::TimedOut, "timed_out"},
      {ErrorKind::Denied, "denied"},
  };
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(kind_name(kind), name);
    EXPECT_EQ(kind_from_name(name), kind) << name;
  }
  // Near misses: empty text, the enumerator's spelling, a space for the underscore, a trailing
  // space and a mere prefix. The lookup compares whole names exactly.
  for (std::string_view other : {"", "NotFound", "not found", "not_found ", "cancel"})
    EXPECT_EQ(kind_from_name(other), std::nullopt) << other;
}

// Contexts add to the text and never change the kind, whichever way they are
// added; an engine error brings its own kind through error_from.
namespace engine {
struct Fault {
  bool damaged;
  std::string message() const { return damaged ? "checksum mismatch" : "disk full"; }
};
// Has to stand in the namespace of Fault, where kind_of finds it by argument-dependent lookup.
// Plain declares no such function and therefore falls back to Other.
ErrorKind error_kind(const Fault& f) { return f.damaged ? ErrorKind::Damaged : ErrorKind::Io; }
struct Plain {
  std::string message() const { return "no kind of its own"; }
};
}  // namespace engine

// The table mixes bare errors, chained contexts, engine errors through error_from and a failed
// result through with_context, each with the kind and the full text expected at the end.
TEST(Error, ContextsKeepTheKind) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {Error("bare"), ErrorKind::Other, "bare"},
      {Error(ErrorKind::NotFound, "note not found"), ErrorKind::NotFound, "note not found"},
      {Error(ErrorKind::InvalidInput, "note id must be 32 hex chars, got 5").context("invalid note id"),
       ErrorKind::InvalidInput, "invalid note id: note id must be 32 hex chars, got 5"},
      {error_from(engine::Fault{true}, "get note snapshot").context("load note"), ErrorKind::Damaged,
       "load note: get note snapshot: checksum mismatch"},
      {error_from(engine::Fault{false}, "commit"), ErrorKind::Io, "commit: disk full"},
      {error_from(engine::Plain{}, "step"), ErrorKind::Other, "step: no kind of its own"},
      {with_context(Result<int>(std::unexpected(Error(ErrorKind::RefusedByPeer, "rejected"))), "pair").error(),
       ErrorKind::RefusedByPeer, "pair: rejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
  // The chained calls in the table run on temporaries and take the && overload; a named error
  // takes the & overload, which changes it in place.
  Error lvalue(ErrorKind::Busy, "Database already open. Cannot acquire lock.");
  lvalue.context("open notes database").context("setup");
  EXPECT_EQ(lvalue.kind(), ErrorKind::Busy);
  EXPECT_EQ(lvalue.message(), "setup: open notes database: Database already open. Cannot acquire lock.");
  // The kind is part of what an error is.
  EXPECT_NE(Error(ErrorKind::Busy, "locked"), Error("locked"));
}

TEST(ErrorDeathTest, FatalAborts) {
  EXPECT_DEATH(fatal("broken invariant: page freed twice"), "broken invariant: page freed twice");
}

// Both lines name the caller's place, the file as the repository names it.
TEST(ErrorDeathTest, FatalLogsFirstThroughTheInstalledLogWithTheCallersPlace) {
  // The lambda captures nothing, so it converts to the plain function pointer FatalLog. It writes
  // to standard error because that is the text a death test matches.
  set_fatal_log([](std::string_view m, std::string_view where) {
    std::fprintf(stderr, "logged <%.*s> at <%.*s>\n", int(m.size()), m.data(), int(where.size()), where.data());
  });
  // The fatal() call must stay on the very next line, since its default argument reports the line
  // of the call.
  const auto line = std::to_string(__LINE__ + 1);
  // The pattern is a regular expression, hence the escaped parentheses. Its line break fixes the
  // order: the log's line first, then the one fatal() writes itself.
  EXPECT_DEATH(fatal("page freed twice"), "logged <page freed twice> at <platform/base/tests/error_test.cpp:" + line +
                                              ">\nfatal: page freed twice \\(at platform/base/tests/error_test.cpp:" +
                                              line + "\\)");
  // The log is process-wide and the parent survives the death test, so it is removed again for the
  // tests that follow.
  set_fatal_log(nullptr);
}

}  // namespace
}  // namespace vael
