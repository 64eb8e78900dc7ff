/*
 * Turns an old and a new text into delete and insert reports and applies them to an edit target.
 * update_text decodes both texts to Unicode scalars, and diff_scalars sets up the work buffers and
 * the optional timer for myers_diff. That function trims the common ends, may try an exhaustive
 * search of a small grid, and otherwise splits at a middle snake and recurses, left part first.
 * TextUpdate turns old indexes into positions in the changing target, so reports must arrive in
 * text order. A true result from the diff functions means that time ran out.
 */
#include "crdt/delta/text_diff.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/utf8.hpp"

namespace vael::crdt {

namespace {

// Above this many grid cells the exhaustive search is not tried.
constexpr std::size_t kGroupedMaxCells = 16383;
// The exhaustive search gives up once it holds more points than this.
constexpr std::size_t kGroupedMaxPoints = 10000;
// Grid coordinates run from 0 up to and including the side length and are stored in 16 bits, so a
// side may not exceed 65535.
constexpr std::size_t kGroupedMaxSide = 65534;

// Compares blocks of four, then single scalars, which also finds the matches inside a failed
// block. With the first difference at index 6, one block and two singles give 6.
std::size_t common_prefix_len(const std::uint32_t* a, std::size_t na, const std::uint32_t* b, std::size_t nb) {
  const std::size_t n = std::min(na, nb);
  std::size_t i = 0;
  while (i + 4 <= n && std::memcmp(a + i, b + i, 4 * sizeof(std::uint32_t)) == 0) i += 4;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// ---- exhaustive search of small grids ---------------------------------------------------------
//
// A cheapest path over the edit grid where continuing a run is cheap and
// switching between inserting and deleting is dear, so the script comes
// out as few long runs. Steps: 0 insert (y + 1), 1 delete (x + 1), 2 match.

enum Step : std::uint8_t { kInsert = 0, kDelete = 1, kMatch = 2, kUnsettled = 0xFF };

struct GridEntry {
  std::uint16_t x, y;
  std::uint32_t cost;
  std::uint8_t step;
};

// A min-heap by cost alone. Which of two entries of equal cost comes out
// first decides between equally cheap scripts, so the sift rules are fixed:
// up while the parent costs more; a pop walks the hole down along the
// cheaper child (the right one on a tie), fills it with the last entry and
// sifts that up.
class GridHeap {
 public:
  bool empty() const { return h_.empty(); }
  std::size_t size() const { return h_.size(); }
  void push(GridEntry e) {
    h_.push_back(e);
    sift_up(h_.size() - 1);
  }
  // Needs a non-empty heap.
  GridEntry pop() {
    GridEntry top = h_.front();
    GridEntry last = h_.back();
    h_.pop_back();
    if (h_.empty()) return top;
    const std::size_t end = h_.size();
    std::size_t pos = 0, child = 1;
    while (child + 1 < end) {
      if (h_[child].cost >= h_[child + 1].cost) ++child;
      h_[pos] = h_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    // The loop above needs two children; a lone left child in the last slot is moved up here.
    if (child == end - 1) {
      h_[pos] = h_[child];
      pos = child;
    }
    h_[pos] = last;
    sift_up(pos);
    return top;
  }

 private:
  void sift_up(std::size_t pos) {
    GridEntry e = h_[pos];
    while (pos > 0) {
      std::size_t parent = (pos - 1) / 2;
      if (h_[parent].cost <= e.cost) break;
      h_[pos] = h_[parent];
      pos = parent;
    }
    h_[pos] = e;
  }
  std::vector<GridEntry> h_;
};

// True when it reported the whole script; false when it gave up (nothing
// reported then).
bool grouped_search(TextDiffSink& hook, const std::uint32_t* old_text, std::size_t os, std::size_t n,
                    const std::uint32_t* new_text, std::size_t ns, std::size_t m) {
  // Every way of giving up comes before the first report, so the caller can run another search on
  // the same sink without duplicate edits.
  if (n > kGroupedMaxSide || m > kGroupedMaxSide) return false;
  if (n == 0) {
    hook.apply_insert(os, ns, m);
    return true;
  }
  if (m == 0) {
    hook.apply_delete(os, n);
    return true;
  }
  const std::size_t w = m + 1;
  std::vector<std::uint8_t> settled((n + 1) * w, kUnsettled);  // the step that reached each point
  auto at = [&](std::size_t x, std::size_t y) -> std::uint8_t& { return settled[x * w + y]; };
  std::size_t settled_count = 0;
  GridHeap heap;
  heap.push({0, 0, 0, kMatch});  // the start counts as a match
  bool reached = false;
  while (!heap.empty()) {
    GridEntry e = heap.pop();
    // A point can be queued several times through different steps. The cheapest entry comes out
    // first and settles it; the later ones are dropped here.
    if (at(e.x, e.y) != kUnsettled) continue;
    at(e.x, e.y) = e.step;
    ++settled_count;
    if (e.x == n && e.y == m) {
      reached = true;
      break;
    }
    if (settled_count + heap.size() > kGroupedMaxPoints) return false;
    const auto x = std::size_t(e.x), y = std::size_t(e.y);
    // An edit costs 1, plus 8 when it starts a new run, and a match after an edit costs 1. For
    // "xbx" to "yby", replacing everything costs 11 + 11 = 22, while keeping the 'b' costs 4 * 9 +
    // 1 = 37, so the whole middle is replaced.
    if (x < n && at(x + 1, y) == kUnsettled)
      heap.push({std::uint16_t(x + 1), e.y, e.cost + 1 + (e.step != kDelete ? 8 : 0), kDelete});
    if (y < m && at(x, y + 1) == kUnsettled)
      heap.push({e.x, std::uint16_t(y + 1), e.cost + 1 + (e.step != kInsert ? 8 : 0), kInsert});
    if (x < n && y < m && old_text[os + x] == new_text[ns + y] && at(x + 1, y + 1) == kUnsettled)
      heap.push({std::uint16_t(x + 1), std::uint16_t(y + 1), e.cost + (e.step == kMatch ? 0 : 1), kMatch});
  }
  if (!reached) vael::fatal("the grid search ran out of points before the end of the grid");

  std::vector<std::pair<std::uint8_t, std::size_t>> runs;  // from the end backwards
  // Each settled point holds the step that led to it, which is enough to walk back from the end.
  // The loop stops at the origin before reading its placeholder match.
  for (std::size_t x = n, y = m; x != 0 || y != 0;) {
    std::uint8_t s = at(x, y);
    if (!runs.empty() && runs.back().first == s) {
      ++runs.back().second;
    } else {
      runs.emplace_back(s, 1);
    }
    if (s == kMatch) {
      --x;
      --y;
    } else if (s == kDelete) {
      --x;
    } else {
      --y;
    }
  }
  // Replays the runs from the start: i counts old scalars passed by matches and deletes, j new
  // scalars passed by matches and inserts.
  std::size_t i = 0, j = 0;
  for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
    if (r->first == kMatch) {
      i += r->second;
      j += r->second;
    } else if (r->first == kDelete) {
      hook.apply_delete(os + i, r->second);
      i += r->second;
    } else {
      hook.apply_insert(os + i, ns + j, r->second);
      j += r->second;
    }
  }
  return true;
}

// ---- Myers' middle snake ----------------------------------------------------------------------

struct Split {
  enum { Found, TimedOut, None } kind = None;
  std::size_t old_at = 0, new_at = 0;
};

void check_room(const Diagonals& v, std::int64_t d_max, const char* name) {
  if (v.offset < d_max || std::int64_t(v.v.size()) < v.offset + d_max)
    vael::fatal(std::string("assertion failed: ") + name + ".len() >= d_max");
}

// Searches from both ends at once for a point on a shortest edit path. After round d, vf[k] is the
// furthest x reached on diagonal k = x - y with d edits; vb holds the same measured from the far
// corner, so forward diagonal k is backward diagonal delta - k.
Split middle_snake(const DiffTimer* timer, const std::uint32_t* a, std::size_t os, std::size_t oe, const std::uint32_t* b,
                   std::size_t ns, std::size_t ne, Diagonals& vf, Diagonals& vb) {
  const auto n = std::int64_t(oe - os), m = std::int64_t(ne - ns);
  const std::int64_t delta = n - m;
  const bool odd = (delta & 1) != 0;
  const std::int64_t d_max = (n + m + 1) / 2;
  check_room(vf, d_max + 1, "vf");
  check_room(vb, d_max + 1, "vb");
  // Round 0 reads slot 1 to start at x = 0. The buffers still hold values from earlier calls, but
  // later rounds read only slots written in this one.
  vf[1] = 0;
  vb[1] = 0;
  for (std::int64_t d = 0; d <= d_max; ++d) {
    for (std::int64_t k = d; k >= -d; k -= 2) {
      // Takes the neighbour that reaches further: from k + 1 by an insert, which keeps x, or from
      // k - 1 by a delete, which adds one to x.
      std::int64_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
      std::int64_t y = x - k;
      // An edit step can run past the end of either range; without this test the unsigned lengths
      // below would wrap.
      if (x < n && y < m) {
        auto adv = std::int64_t(common_prefix_len(a + os + x, std::size_t(n - x), b + ns + y, std::size_t(m - y)));
        x += adv;
        y += adv;
      }
      vf[k] = x;
      // The edit count has the same parity as delta. An odd count is met in the forward half of a
      // round, an even one in the backward half.
      if (odd && std::abs(delta - k) < d && x + vb[delta - k] >= n)
        return {Split::Found, os + std::size_t(x), ns + std::size_t(y)};
      // Comes after the meeting test, so a split found on this diagonal is returned even if the
      // limit has just passed.
      if (timer && timer->expired()) return {Split::TimedOut};
    }
    for (std::int64_t k = d; k >= -d; k -= 2) {
      std::int64_t x = (k == -d || (k != d && vb[k - 1] < vb[k + 1])) ? vb[k + 1] : vb[k - 1] + 1;
      std::int64_t y = x - k;
      if (x < n && y < m) {
        auto adv = std::int64_t(common_suffix_len({a + os, std::size_t(n - x)}, {b + ns, std::size_t(m - y)}));
        x += adv;
        y += adv;
      }
      vb[k] = x;
      // For "xbx" against "yby", round 2 on diagonal 0 has x = 2 and vf[0] = 2. Their sum 4 is at
      // least n = 3, so the split lies one scalar into each range.
      if (!odd && std::abs(delta - k) <= d && x + vf[delta - k] >= n)
        return {Split::Found, oe - std::size_t(x), ne - std::size_t(y)};
      if (timer && timer->expired()) return {Split::TimedOut};
    }
  }
  return {};
}

}  // namespace

// Moves over the kept scalars since the last edit, then deletes. pos_ stays put because the
// following text closes up, while last_old_ passes the deleted range. An old_index below last_old_
// would wrap the subtraction.
void TextUpdate::apply_delete(std::size_t old_index, std::size_t count) {
  pos_ += old_index - last_old_;
  target_.remove(pos_, count);
  last_old_ = old_index + count;
}

void TextUpdate::apply_insert(std::size_t old_index, std::size_t new_index, std::size_t count) {
  // A replacement reports its insert with the old index where its delete began, for example 1 when
  // last_old_ is already 4. The position is then right as it stands, and subtracting would wrap.
  if (old_index > last_old_) {
    pos_ += old_index - last_old_;
    last_old_ = old_index;
  }
  std::string text;
  text.reserve(count);
  for (std::size_t k = 0; k < count; ++k) append_utf8(text, char32_t(new_[new_index + k]));
  target_.insert(pos_, text);
  // Positions count scalars, not UTF-8 bytes.
  pos_ += count;
}

double realtime_clock_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) vael::fatal("the real-time clock reads before the Unix epoch");
  return double(std::int64_t(ts.tv_sec) * 1000 + std::int64_t(ts.tv_nsec) / 1000000);
}

// Sized for the whole texts, which also covers every smaller range in the recursion. Lengths 3 and
// 3 give d = 3, so 8 slots and offset 4, exactly what middle_snake asks for.
Diagonals Diagonals::for_lengths(std::size_t n, std::size_t m) {
  const auto d = std::int64_t((n + m + 1) / 2);
  return Diagonals{std::vector<std::int64_t>(std::size_t(2 * (d + 1)), 0), d + 1};
}

std::size_t common_suffix_len(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::uint32_t* ae = a.data() + a.size();
  const std::uint32_t* be = b.data() + b.size();
  std::size_t i = 0;
  while (i + 4 <= n && std::memcmp(ae - i - 4, be - i - 4, 4 * sizeof(std::uint32_t)) == 0) i += 4;
  while (i < n && ae[-1 - std::ptrdiff_t(i)] == be[-1 - std::ptrdiff_t(i)]) ++i;
  return i;
}

// Ranges are half-open. vf and vb are scratch space shared by the whole recursion; the split point
// is copied out before the recursive calls overwrite them.
bool myers_diff(TextDiffSink& hook, bool refine_small_diffs, const DiffTimer* timer, std::span<const std::uint32_t> old_text,
                std::size_t os, std::size_t oe, std::span<const std::uint32_t> new_text, std::size_t ns, std::size_t ne,
                Diagonals& vf, Diagonals& vb) {
  if (os > oe || oe > old_text.size() || ns > ne || ne > new_text.size()) vael::fatal("text diff ranges outside the texts");
  const std::uint32_t* a = old_text.data();
  const std::uint32_t* b = new_text.data();
  const std::size_t prefix = common_prefix_len(a + os, oe - os, b + ns, ne - ns);
  os += prefix;
  ns += prefix;
  // Measured only on what the prefix left over. For "aa" and "a" the single 'a' would otherwise
  // count as both prefix and suffix.
  const std::size_t suffix = common_suffix_len(old_text.subspan(os, oe - os), new_text.subspan(ns, ne - ns));
  oe -= suffix;
  ne -= suffix;
  const std::size_t n = oe - os, m = ne - ns;
  if (n == 0 && m == 0) return false;
  // An empty side counts as 1, so the length of the other side is still held against the limit.
  if (refine_small_diffs && std::max<std::size_t>(n, 1) * std::max<std::size_t>(m, 1) <= kGroupedMaxCells &&
      grouped_search(hook, a, os, n, b, ns, m))
    return false;
  if (m == 0) {
    hook.apply_delete(os, n);
    return false;
  }
  if (n == 0) {
    hook.apply_insert(os, ns, m);
    return false;
  }
  // With replace_rest a time-out still finishes the script, coarsely:
  // the ranges left over go through here once more and are replaced whole.
  const bool finish_coarsely = timer && timer->replace_rest;
  Split s = middle_snake(timer, a, os, oe, b, ns, ne, vf, vb);
  switch (s.kind) {
    case Split::TimedOut:
      if (!finish_coarsely) return true;
      break;
    case Split::Found: {
      // The left part goes first to keep the old indexes ascending. If it times out without
      // replace_rest, the right part is not reported and the script ends early.
      const bool left = myers_diff(hook, refine_small_diffs, timer, old_text, os, s.old_at, new_text, ns, s.new_at, vf, vb);
      if (left && !finish_coarsely) return true;
      const bool right = myers_diff(hook, refine_small_diffs, timer, old_text, s.old_at, oe, new_text, s.new_at, ne, vf, vb);
      return left || right;
    }
    case Split::None: break;
  }
  // Reached when no split was found, or on a time-out that must still complete the script. Both
  // reports use os, which TextUpdate::apply_insert allows for.
  hook.apply_delete(os, n);
  hook.apply_insert(os, ns, m);
  return s.kind == Split::TimedOut;
}

bool diff_scalars(TextDiffSink& sink, std::span<const std::uint32_t> old_text, std::span<const std::uint32_t> new_text,
                  const UpdateOptions& options, const MillisClock& clock) {
  Diagonals vf = Diagonals::for_lengths(old_text.size(), new_text.size());
  Diagonals vb = vf;
  std::optional<DiffTimer> timer;
  // The start time is read here. Without a limit the clock is never called and the search gets a
  // null timer.
  if (options.time_limit_ms) timer = DiffTimer{*options.time_limit_ms, clock(), clock, options.replace_rest_on_time_out};
  return myers_diff(sink, options.refine_small_diffs, timer ? &*timer : nullptr, old_text, 0, old_text.size(), new_text, 0,
                    new_text.size(), vf, vb);
}

TextUpdateResult update_text(TextEditTarget& target, std::string_view old_text, std::string_view new_text,
                             const UpdateOptions& options, const MillisClock& clock) {
  // Both texts are checked before the first edit, so a refusal leaves the target unchanged.
  if (check_utf8(old_text) || check_utf8(new_text)) return TextUpdateResult::InvalidUtf8;
  const std::vector<std::uint32_t> old_scalars = utf8_scalars(old_text, BadUtf8::PerMaximalSubpart);
  const std::vector<std::uint32_t> new_scalars = utf8_scalars(new_text, BadUtf8::PerMaximalSubpart);
  TextUpdate hook(target, new_scalars);
  // TimedOut does not mean that nothing happened: earlier edits stay in the target, and with
  // replace_rest_on_time_out they still add up to the full new text.
  return diff_scalars(hook, old_scalars, new_scalars, options, clock) ? TextUpdateResult::TimedOut : TextUpdateResult::Done;
}

}  // namespace vael::crdt
