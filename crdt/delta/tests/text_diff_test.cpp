#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crdt/delta/text_diff.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {
namespace {

std::vector<std::uint32_t> scalars(std::string_view s) { return utf8_scalars(s, BadUtf8::PerMaximalSubpart); }

std::string utf8(const std::vector<std::uint32_t>& s) {
  std::string out;
  for (std::uint32_t c : s) append_utf8(out, char32_t(c));
  return out;
}

// A text that records each edit ("insert \"x\"@2", "delete 6@5") and applies it.
class RecordingText : public TextEditTarget {
 public:
  explicit RecordingText(std::string_view s) : text_(scalars(s)) {}
  void insert(std::uint64_t pos, std::string_view text) override {
    ASSERT_LE(pos, text_.size());
    auto add = scalars(text);
    text_.insert(text_.begin() + std::ptrdiff_t(pos), add.begin(), add.end());
    edits.push_back("insert \"" + std::string(text) + "\"@" + std::to_string(pos));
  }
  void remove(std::uint64_t pos, std::uint64_t len) override {
    ASSERT_LE(pos + len, text_.size());
    text_.erase(text_.begin() + std::ptrdiff_t(pos), text_.begin() + std::ptrdiff_t(pos + len));
    edits.push_back("delete " + std::to_string(len) + "@" + std::to_string(pos));
  }
  const std::vector<std::uint32_t>& text() const { return text_; }
  std::vector<std::string> edits;

 private:
  std::vector<std::uint32_t> text_;
};

using Edits = std::vector<std::string>;

Edits diff_edits(std::string_view old_text, std::string_view new_text, bool refine) {
  RecordingText t(old_text);
  EXPECT_EQ(update_text(t, old_text, new_text, UpdateOptions{std::nullopt, refine}), TextUpdateResult::Done);
  EXPECT_EQ(t.text(), scalars(new_text)) << old_text << " -> " << new_text;
  return t.edits;
}

TEST(TextDiff, EditTable) {
  struct Case {
    std::string old_text, new_text;
    bool refine;
    Edits want;
  } cases[] = {
      {"abc", "abxc", true, {"insert \"x\"@2"}},
      {"hello world", "hello", true, {"delete 6@5"}},
      {"axbxc", "aybyc", true, {"delete 3@1", "insert \"yby\"@1"}},
      {"axbxc", "aybyc", false, {"insert \"y\"@1", "delete 1@2", "insert \"y\"@3", "delete 1@4"}},
      {"kitten", "sitting", true, {"insert \"sitting\"@0", "delete 6@7"}},
      {"", "abc", true, {"insert \"abc\"@0"}},
      {"abc", "", true, {"delete 3@0"}},
      {"", "abc", false, {"insert \"abc\"@0"}},
      {"a😀b", "a😁b", true, {"delete 1@1", "insert \"😁\"@1"}},
      {"a😀b😀c", "a😀😀c", false, {"delete 1@2"}},
      {"same text", "same text", true, {}},
      {"same text", "same text", false, {}},
      {"", "", false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_edits(c.old_text, c.new_text, c.refine), c.want) << c.old_text << " -> " << c.new_text;
}

TEST(TextDiff, LargeChangedMiddlesSkipTheGroupedSearch) {
  // Alternating middles: searched as a whole, the middle is replaced in
  // two runs; 200 x 100 is past the size test, so Myers splits it first
  // and keeps some shared 'b's. 60 x 30 is searched as a whole.
  auto middle = [](const char* odd, int pairs) {
    std::string s;
    for (int i = 0; i < pairs; ++i) s += std::string(odd) + "b";
    return s;
  };
  for (int pairs : {100, 30}) {
    std::string old_text = "P" + middle("x", pairs) + "S", new_text = "P" + middle("y", pairs / 2) + "S";
    Edits refined = diff_edits(old_text, new_text, true), plain = diff_edits(old_text, new_text, false);
    if (pairs == 100) {
      EXPECT_GT(refined.size(), 2u);
    } else {
      EXPECT_EQ(refined.size(), 2u);
    }
    EXPECT_GT(plain.size(), refined.size());
  }
}

// Records the old index of every report and passes it on.
class OrderCheck : public TextDiffSink {
 public:
  explicit OrderCheck(TextDiffSink& next) : next_(next) {}
  void apply_delete(std::size_t old_index, std::size_t count) override {
    seen.push_back(old_index);
    next_.apply_delete(old_index, count);
  }
  void apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    seen.push_back(old_index);
    next_.apply_insert(old_index, new_index, count);
  }
  std::vector<std::size_t> seen;

 private:
  TextDiffSink& next_;
};

std::string random_text(std::mt19937& rng, std::size_t n) {
  static const char* alphabet[] = {"a", "b", "c", "é", "€", "😀", "😁", "\n"};
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % (2 + rng() % 7)];
  return s;
}

TEST(TextDiff, RandomTextsBecomeTheNewTextInOrder) {
  for (int seed = 0; seed < 500; ++seed) {
    std::mt19937 rng(seed);
    std::string old_text = random_text(rng, rng() % 60);
    std::string new_text = old_text;
    // Mostly nearby edits of the old text, now and then an unrelated text.
    if (rng() % 5 == 0) {
      new_text = random_text(rng, rng() % 60);
    } else {
      auto s = scalars(old_text);
      for (int k = int(rng() % 4); k >= 0; --k) {
        std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        if (rng() % 2 && at < s.size()) {
          s.erase(s.begin() + std::ptrdiff_t(at), s.begin() + std::ptrdiff_t(std::min(s.size(), at + 1 + rng() % 5)));
        } else {
          auto add = scalars(random_text(rng, 1 + rng() % 6));
          s.insert(s.begin() + std::ptrdiff_t(at), add.begin(), add.end());
        }
      }
      new_text = utf8(s);
    }
    for (bool refine : {false, true}) {
      RecordingText t(old_text);
      auto o = scalars(old_text), n = scalars(new_text);
      TextUpdate update(t, n);
      OrderCheck check(update);
      ASSERT_FALSE(diff_scalars(check, o, n, UpdateOptions{std::nullopt, refine})) << seed;
      ASSERT_EQ(t.text(), n) << "seed " << seed << " refine " << refine;
      ASSERT_TRUE(std::is_sorted(check.seen.begin(), check.seen.end())) << seed;
    }
  }
}

// Notes how many clock reads had happened at each edit.
class TimedText : public RecordingText {
 public:
  TimedText(std::string_view s, const int& reads) : RecordingText(s), reads_(reads) {}
  void insert(std::uint64_t pos, std::string_view text) override {
    RecordingText::insert(pos, text);
    reads_at_edit.push_back(reads_);
  }
  void remove(std::uint64_t pos, std::uint64_t len) override {
    RecordingText::remove(pos, len);
    reads_at_edit.push_back(reads_);
  }
  std::vector<int> reads_at_edit;

 private:
  const int& reads_;
};

TEST(TextDiff, TimeLimitStopsOnlyWhenStrictlyExceeded) {
  std::mt19937 rng(11);
  std::string old_text = random_text(rng, 400), new_text = random_text(rng, 400);
  struct Run {
    Edits edits;
    std::vector<int> reads_at_edit;
    TextUpdateResult result = TextUpdateResult::Done;
    int reads = 0;
  };
  // The clock stands at exactly the limit for the first `at_limit` reads
  // after the start and then jumps past it.
  auto run = [&](int at_limit, std::optional<double> limit = 5.0) {
    Run r;
    TimedText t(old_text, r.reads);
    MillisClock clock = [&]() {
      double now = 1000.0 + (r.reads == 0 ? 0 : r.reads <= at_limit ? 5.0 : 5.5);
      ++r.reads;
      return now;
    };
    r.result = update_text(t, old_text, new_text, UpdateOptions{limit, false}, clock);
    r.edits = t.edits;
    r.reads_at_edit = t.reads_at_edit;
    if (r.result == TextUpdateResult::Done) {
      EXPECT_EQ(t.text(), scalars(new_text));
    }
    return r;
  };
  Run full = run(1 << 30);  // elapsed == limit throughout: never stops
  ASSERT_EQ(full.result, TextUpdateResult::Done);
  ASSERT_GT(full.edits.size(), 4u);

  // Past the limit right after the middle edit: that edit stays, nothing
  // follows it, and the clock is not read again.
  std::size_t mid = full.edits.size() / 2;
  int k = full.reads_at_edit[mid];
  Run cut = run(k);
  EXPECT_EQ(cut.result, TextUpdateResult::TimedOut);
  EXPECT_EQ(cut.reads, k + 2);
  EXPECT_GT(cut.edits.size(), mid);
  EXPECT_LT(cut.edits.size(), full.edits.size());
  EXPECT_EQ(cut.edits, Edits(full.edits.begin(), full.edits.begin() + std::ptrdiff_t(cut.edits.size())));

  Run untimed = run(0, std::nullopt);
  EXPECT_EQ(untimed.reads, 0);
  EXPECT_EQ(untimed.edits, full.edits);
}

// Past the limit with replace_rest_on_time_out the diff still ends at the
// new text, in order, wherever the limit passes; what was not diffed by
// then goes in whole.
TEST(TextDiff, TimeOutWithReplaceRestStillEndsAtTheNewText) {
  // `expire_after` clock reads stand within the limit, then it is past.
  auto run = [](std::string_view old_text, std::string_view new_text, bool refine, int expire_after, Edits* edits) {
    const auto o = scalars(old_text), n = scalars(new_text);
    RecordingText t(old_text);
    TextUpdate update(t, n);
    OrderCheck check(update);
    int reads = 0;
    MillisClock clock = [&] { return reads++ <= expire_after ? 0.0 : 10.0; };
    const bool timed_out = diff_scalars(check, o, n, UpdateOptions{1.0, refine, true}, clock);
    EXPECT_EQ(t.text(), n) << old_text << " -> " << new_text << " expiring after " << expire_after;
    EXPECT_TRUE(std::is_sorted(check.seen.begin(), check.seen.end()));
    *edits = t.edits;
    return timed_out;
  };
  // Expired at the first look: the changed middle is replaced in one piece,
  // where the full diff keeps the shared 'b'.
  Edits edits;
  EXPECT_TRUE(run("axbxc", "aybyc", false, 0, &edits));
  EXPECT_EQ(edits, Edits({"delete 3@1", "insert \"yby\"@1"}));
  EXPECT_FALSE(run("axbxc", "aybyc", false, 1 << 30, &edits));
  EXPECT_EQ(edits.size(), 4u);

  for (int seed = 0; seed < 80; ++seed) {
    std::mt19937 rng(seed);
    const std::string old_text = random_text(rng, 50 + rng() % 300), new_text = random_text(rng, 50 + rng() % 300);
    const bool refine = seed % 2 == 0;
    Edits full;
    ASSERT_FALSE(run(old_text, new_text, refine, 1 << 30, &full)) << seed;
    Edits cut;
    for (int expire_after : {0, 1, 3, 20, 200}) (void)run(old_text, new_text, refine, expire_after, &cut);
  }
}

TEST(TextDiff, RefusesTextsThatAreNotUtf8) {
  RecordingText t("ab");
  EXPECT_EQ(update_text(t, "ab", "a\xFF", UpdateOptions{}), TextUpdateResult::InvalidUtf8);
  EXPECT_TRUE(t.edits.empty());
}

TEST(TextDiff, CommonSuffixCountsBlocksAndSingles) {
  struct Case {
    std::vector<std::uint32_t> a, b;
    std::size_t want;
  } cases[] = {
      {{}, {1}, 0},
      {{1, 2, 3}, {1, 2, 3}, 3},
      {{9, 1, 2, 3, 4, 5, 6}, {8, 1, 2, 3, 4, 5, 6}, 6},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 5, 6, 7, 8, 9}, 8},
      {{7, 1, 2, 3, 4}, {1, 2, 3, 5}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(common_suffix_len(c.a, c.b), c.want);
}

}  // namespace
}  // namespace vael::crdt
