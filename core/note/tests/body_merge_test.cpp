// The merge of a save: what the page typed on its base, carried onto the
// stored body. The page merges a reload the same way, against the same table.

#include "core/note/body_merge.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/base/utf8.hpp"

namespace vael::core {
namespace {

crdt::UpdateOptions save_options() {
  crdt::UpdateOptions o;
  o.refine_small_diffs = true;  // as a save diffs, without its time limit
  return o;
}

std::string merged(std::string_view base, std::string_view typed, std::string_view fresh) {
  auto text = utf8_scalars(fresh, BadUtf8::PerMaximalSubpart);
  for (const BodyEdit& e : merge_edits(base, typed, fresh, save_options())) {
    EXPECT_LE(e.pos + e.remove, text.size());
    const auto ins = utf8_scalars(e.insert, BadUtf8::PerMaximalSubpart);
    text.erase(text.begin() + std::ptrdiff_t(e.pos), text.begin() + std::ptrdiff_t(e.pos + e.remove));
    text.insert(text.begin() + std::ptrdiff_t(e.pos), ins.begin(), ins.end());
  }
  std::string out;
  for (auto c : text) append_utf8(out, c);
  return out;
}

TEST(BodyMerge, TheTypingMergeTable) {
  std::ifstream in(VAEL_SOURCE_DIR "/core/note/tests/data/typing_merge.json");
  ASSERT_TRUE(in);
  const auto table = nlohmann::json::parse(in);
  ASSERT_GE(table.at("cases").size(), 10u);
  for (const auto& c : table.at("cases")) {
    const std::string what = c.at("what");
    EXPECT_EQ(merged(c.at("base").get<std::string>(), c.at("typed").get<std::string>(), c.at("fresh").get<std::string>()),
              c.at("merged").get<std::string>())
        << what;
  }
  ASSERT_GE(table.at("drawn").size(), 50u);
  for (const auto& row : table.at("drawn")) {
    const std::string base = row.at(0), typed = row.at(1), fresh = row.at(2);
    EXPECT_EQ(merged(base, typed, fresh), row.at(3).get<std::string>()) << row.dump();
  }
}

// Nothing typed gives the other text, nothing changed elsewhere gives the
// typing, and what was typed onto a text nobody else changed is kept whole.
TEST(BodyMerge, EitherSideUnchangedGivesTheOther) {
  std::mt19937 rng(46);
  const std::u32string alphabet = U"ab \n😀é";
  const auto random_edit = [&](const std::u32string& from) {
    std::u32string t = from;
    for (int k = std::uniform_int_distribution<int>(0, 4)(rng); k > 0; --k) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, t.size())(rng);
      if (!t.empty() && rng() % 2) t.erase(std::min(at, t.size() - 1), 1);
      else t.insert(at, 1, alphabet[rng() % alphabet.size()]);
    }
    return t;
  };
  const auto utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
  };
  for (int i = 0; i < 300; ++i) {
    const std::u32string base = random_edit(random_edit(U""));
    const std::string b = utf8(base), t = utf8(random_edit(base)), f = utf8(random_edit(base));
    SCOPED_TRACE(::testing::Message() << "case " << i << " base '" << b << "' typed '" << t << "' fresh '" << f << "'");
    EXPECT_EQ(merged(b, b, f), f);
    EXPECT_EQ(merged(b, t, b), t);
    EXPECT_TRUE(merge_edits(b, b, f, save_options()).empty());
  }
}

// A cut sequence in the page's text is carried over as one U+FFFD.
TEST(BodyMerge, StrayBytesAreOneReplacementPerMaximalSubpart) {
  const auto edits = merge_edits("ab", "a\xE2\x82" "b", "xab", save_options());
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].pos, 2u);
  EXPECT_EQ(edits[0].remove, 0u);
  EXPECT_EQ(edits[0].insert, "\uFFFD");
}

// The diff with the shared ends cut off first gives the script of the whole
// diff, step for step, also where runs of one letter make several scripts
// equally short.
TEST(BodyMerge, TheDiffOfWhatChangedIsTheWholeDiff) {
  struct Script final : crdt::TextDiffSink {
    std::vector<std::array<std::size_t, 3>> steps;  // {kind, old, new or count}
    void apply_delete(std::size_t old_index, std::size_t count) override { steps.push_back({0, old_index, count}); }
    void apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
      steps.push_back({1, old_index, new_index * 1000003 + count});
    }
  };
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::u32string alphabet = U"aab\n";
  const auto text = [&](std::size_t n) {
    std::u32string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 400; ++i) {
    // Shared ends, a changed middle; sometimes nothing, one side or all changed.
    const std::u32string head = text(rng() % 12), tail = text(rng() % 12);
    const std::u32string a32 = head + text(rng() % 6) + tail, b32 = head + text(rng() % 6) + tail;
    const std::vector<std::uint32_t> a(a32.begin(), a32.end()), b(b32.begin(), b32.end());
    for (const bool refine : {false, true}) {
      crdt::UpdateOptions o;
      o.refine_small_diffs = refine;
      Script whole, changed;
      (void)crdt::diff_scalars(whole, a, b, o, crdt::realtime_clock_ms);
      diff_changed(changed, a, b, o);
      EXPECT_EQ(changed.steps, whole.steps) << i;
    }
  }
}

}  // namespace
}  // namespace vael::core
