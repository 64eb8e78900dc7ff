#pragma once

// The text diff: a wholesale replacement of a text (a saved note body)
// becomes a short run of deletions and insertions against the current text,
// so that a peer's concurrent edits survive the merge character by
// character. Texts are compared as Unicode scalar values; every position
// here counts scalar values.
//
// Small changed middles are searched exhaustively for the script with the
// fewest switches between inserting and deleting (long runs read better
// and merge better); everything else goes through Myers' linear-space
// middle-snake recursion.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vael::crdt {

// What the diff edits: a text taking inserts and deletions at scalar
// positions. The text handle implements it over the document.
class TextEditTarget {
 public:
  virtual ~TextEditTarget() = default;
  // Inserts valid UTF-8 text before scalar position pos.
  virtual void insert(std::uint64_t pos, std::string_view text) = 0;
  // Deletes len scalar values from pos on.
  virtual void remove(std::uint64_t pos, std::uint64_t len) = 0;
};

// What the diff reports, in non-decreasing old index.
class TextDiffSink {
 public:
  virtual ~TextDiffSink() = default;
  // Old characters [old_index, old_index + count) are gone.
  virtual void apply_delete(std::size_t old_index, std::size_t count) = 0;
  // New characters [new_index, new_index + count) go in before old_index.
  virtual void apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) = 0;
};

// The sink that edits: it maps old indexes to positions in the partly
// edited text and applies each edit to the target at once.
class TextUpdate : public TextDiffSink {
 public:
  // `new_text` must outlive the sink.
  TextUpdate(TextEditTarget& target, std::span<const std::uint32_t> new_text) : target_(target), new_(new_text) {}
  void apply_delete(std::size_t old_index, std::size_t count) override;
  void apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) override;

 private:
  TextEditTarget& target_;
  std::span<const std::uint32_t> new_;
  std::size_t last_old_ = 0;  // old characters up to here are accounted for
  std::uint64_t pos_ = 0;     // where last_old_ lies in the edited text
};

struct UpdateOptions {
  std::optional<double> time_limit_ms;  // none: no limit, and the clock is never read
  bool refine_small_diffs = false;      // search small changed middles exhaustively
  // Once the limit has passed, every stretch not yet diffed is deleted and
  // inserted whole instead of the diff stopping: the text still ends as the
  // new text, only the edit is coarser. Still reported as a time-out.
  bool replace_rest_on_time_out = false;
};

// Milliseconds since the Unix epoch, whole milliseconds as a double.
using MillisClock = std::function<double()>;
double realtime_clock_ms();

// A time limit in force: the diff stops once now − start exceeds limit
// (strictly).
struct DiffTimer {
  double limit_ms = 0;
  double start_ms = 0;
  MillisClock now_ms;
  bool replace_rest = false;  // once expired, what is left is replaced whole
  bool expired() const { return now_ms() - start_ms > limit_ms; }
};

// The diagonal work vector of one search direction: diagonal k at
// offset + k. Allocated once per update, reused by every recursion level.
struct Diagonals {
  std::vector<std::int64_t> v;
  std::int64_t offset = 0;
  // Room for texts of n + m scalar values together.
  static Diagonals for_lengths(std::size_t n, std::size_t m);
  std::int64_t& operator[](std::int64_t k) { return v[std::size_t(offset + k)]; }
};

// Number of equal trailing elements of a and b.
std::size_t common_suffix_len(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// Diffs old_text[old_start, old_end) against new_text[new_start, new_end)
// and reports the script to `hook`. True when `timer` expired first; the
// edits reported until then stay, and with `replace_rest` the rest is
// reported as whole deletions and insertions, so the script is complete. REQUIRES: vf and vb built for texts at
// least this long (fatal otherwise).
bool myers_diff(TextDiffSink& hook, bool refine_small_diffs, const DiffTimer* timer, std::span<const std::uint32_t> old_text,
                std::size_t old_start, std::size_t old_end, std::span<const std::uint32_t> new_text, std::size_t new_start,
                std::size_t new_end, Diagonals& vf, Diagonals& vb);

enum class TextUpdateResult : std::uint8_t {
  Done,         // the target now holds the new text
  TimedOut,     // the limit passed; the edits made so far stay (the rest whole, with replace_rest_on_time_out)
  InvalidUtf8,  // a text is not UTF-8; nothing was edited
};

// Turns `target`, which holds `old_text`, into `new_text` by the diff.
// `clock` is read only when options carry a time limit.
TextUpdateResult update_text(TextEditTarget& target, std::string_view old_text, std::string_view new_text,
                             const UpdateOptions& options, const MillisClock& clock = realtime_clock_ms);
// The same over decoded texts, reporting to any sink.
bool diff_scalars(TextDiffSink& sink, std::span<const std::uint32_t> old_text, std::span<const std::uint32_t> new_text,
                  const UpdateOptions& options, const MillisClock& clock = realtime_clock_ms);

}  // namespace vael::crdt
