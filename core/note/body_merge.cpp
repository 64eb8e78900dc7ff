#include "core/note/body_merge.hpp"

#include <algorithm>
#include <cstdint>

#include "crdt/ruvo.hpp"
#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace vael::core {

namespace {

constexpr std::int64_t kGone = -1;

// Where each base character stands in the current text (kGone when removed).
class Alignment final : public crdt::TextDiffSink {
 public:
  explicit Alignment(std::size_t base_len) : map_(base_len, kGone) {}
  void apply_delete(std::size_t old_index, std::size_t count) override {
    keep_until(old_index);
    old_ += count;
  }
  void apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    keep_until(old_index);
    cur_ = std::int64_t(new_index + count);
  }
  std::vector<std::int64_t> finish() {
    keep_until(map_.size());
    return std::move(map_);
  }

 private:
  void keep_until(std::size_t old_index) {
    for (; old_ < old_index; ++old_) map_[old_] = cur_++;
  }
  std::vector<std::int64_t> map_;
  std::size_t old_ = 0;
  std::int64_t cur_ = 0;
};

struct Step {
  std::uint64_t pos;
  std::uint64_t remove;
  std::string insert;
  std::size_t seq;  // order of the page's diff
};

// The page's diff, moved onto the current text.
class Carry final : public crdt::TextDiffSink {
 public:
  Carry(const std::vector<std::int64_t>& map, std::size_t current_len, const std::vector<std::uint32_t>& page)
      : map_(map), current_len_(current_len), page_(page) {}

  void apply_delete(std::size_t old_index, std::size_t count) override {
    // Characters the current text still holds, as runs of adjacent positions.
    std::optional<Step> run;
    for (std::size_t k = old_index; k < old_index + count; ++k) {
      if (map_[k] == kGone) continue;
      const auto at = std::uint64_t(map_[k]);
      if (run && run->pos + run->remove == at) {
        ++run->remove;
        continue;
      }
      if (run) steps.push_back(std::move(*run));
      run = Step{at, 1, {}, seq_++};
    }
    if (run) steps.push_back(std::move(*run));
  }
  void apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    std::string text;
    for (std::size_t i = new_index; i < new_index + count; ++i) append_utf8(text, page_[i]);
    steps.push_back(Step{gap_position(old_index), 0, std::move(text), seq_++});
  }

  std::vector<Step> steps;

 private:
  // An insertion before base character i goes before the first of base
  // characters i.. that the current text kept, else at its end.
  std::uint64_t gap_position(std::size_t i) const {
    for (; i < map_.size(); ++i)
      if (map_[i] != kGone) return std::uint64_t(map_[i]);
    return current_len_;
  }
  const std::vector<std::int64_t>& map_;
  std::size_t current_len_;
  const std::vector<std::uint32_t>& page_;
  std::size_t seq_ = 0;
};

// Passes a diff of two middles on at the positions of the whole texts.
class Shifted final : public crdt::TextDiffSink {
 public:
  Shifted(crdt::TextDiffSink& sink, std::size_t by) : sink_(sink), by_(by) {}
  void apply_delete(std::size_t old_index, std::size_t count) override { sink_.apply_delete(old_index + by_, count); }
  void apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) override {
    sink_.apply_insert(old_index + by_, new_index + by_, count);
  }

 private:
  crdt::TextDiffSink& sink_;
  std::size_t by_;
};

}  // namespace

// The prefix first, then the suffix of what is left, as the diff cuts them.
void diff_changed(crdt::TextDiffSink& sink, std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                 const crdt::UpdateOptions& options, const crdt::MillisClock& clock) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t prefix = 0;
  while (prefix < n && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < n - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
  if (prefix + suffix == a.size() && prefix + suffix == b.size()) return;
  Shifted shifted(sink, prefix);
  (void)crdt::diff_scalars(shifted, a.subspan(prefix, a.size() - prefix - suffix),
                           b.subspan(prefix, b.size() - prefix - suffix), options, clock);
}

std::vector<BodyEdit> merge_edits(std::string_view base, std::string_view page, std::string_view current,
                                  const crdt::UpdateOptions& options, const crdt::MillisClock& clock) {
  // Stray bytes read as U+FFFD, one per maximal subpart.
  const auto b = utf8_scalars(base, BadUtf8::PerMaximalSubpart);
  const auto p = utf8_scalars(page, BadUtf8::PerMaximalSubpart);
  const auto c = utf8_scalars(current, BadUtf8::PerMaximalSubpart);

  // Both diffs must be complete scripts, or the page's text would be half
  // carried over. One that reached the limit is coarser, never lossy: base
  // characters the alignment replaced whole count as gone from the current
  // text, so the page's deletions of them are dropped and its insertions
  // kept beside the current text.
  if (options.time_limit_ms && !options.replace_rest_on_time_out) fatal("a body merge diff must not stop half way");
  Alignment align(b.size());
  diff_changed(align, b, c, options, clock);
  const auto map = align.finish();

  Carry carry(map, c.size(), p);
  diff_changed(carry, b, p, options, clock);

  // From the end backwards, so every step's position is still valid when it
  // runs; at one position a deletion goes before insertions, and insertions
  // go in reverse so that they end up in the page's order.
  auto steps = std::move(carry.steps);
  std::stable_sort(steps.begin(), steps.end(), [](const Step& x, const Step& y) {
    if (x.pos != y.pos) return x.pos > y.pos;
    const bool xd = x.remove > 0, yd = y.remove > 0;
    if (xd != yd) return xd;
    return x.seq > y.seq;
  });
  std::vector<BodyEdit> out;
  out.reserve(steps.size());
  for (auto& s : steps) out.push_back(BodyEdit{s.pos, s.remove, std::move(s.insert)});
  return out;
}

}  // namespace vael::core
