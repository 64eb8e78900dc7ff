#pragma once

// The page edits a note's body against the text it was last handed (the
// base); meanwhile a peer's edits may have been merged into the stored body.
// The page's own changes (the diff base -> page) are carried over onto the
// current body at the places where the base's characters now stand (the
// alignment base -> current), so neither side's typing is lost.
// The page carries typing onto a reloaded note by the same rule
// (rebaseTyping); both answer to core/note/tests/data/typing_merge.json.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/ruvo.hpp"

namespace vael::core {

// One step of a body edit, at Unicode scalar positions of the text as it
// stands when the step runs: `remove` scalars from `pos` on go, then `insert`
// goes in at `pos`.
struct BodyEdit {
  std::uint64_t pos = 0;
  std::uint64_t remove = 0;
  std::string insert;  // valid UTF-8
};

// Steps that turn `current` into current-with-the-page's-changes, to apply in
// order (they run from the end of the text to its start). Empty when the page
// changed nothing against the base. Both diffs run with `options`; `clock`
// is read only when they carry a time limit, which should come with
// replace_rest_on_time_out so that every diff is complete.
std::vector<BodyEdit> merge_edits(std::string_view base, std::string_view page, std::string_view current,
                                  const crdt::UpdateOptions& options,
                                  const crdt::MillisClock& clock = crdt::realtime_clock_ms);

// crdt::diff_scalars of `a` and `b`: the same script at the same positions,
// but with the ends the two share cut off first as that diff's own first
// step cuts them, so that its work is sized by what changed rather than by
// the texts (a keystroke in a long note would otherwise set up tables twice
// its length). The diff's outcome (whether it reached its limit) is dropped.
void diff_changed(crdt::TextDiffSink& sink, std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                  const crdt::UpdateOptions& options, const crdt::MillisClock& clock = crdt::realtime_clock_ms);

}  // namespace vael::core
