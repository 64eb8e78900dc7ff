#pragma once

// Names for the results of the listing commands ("list_notes",
// "search_notes", "list_categories"), so that a page holding the result of
// a name is answered by the name alone while it still stands (shell::Reply).
// A result is a function of the stored notes and the query; every write to
// the store commits, so the store's last commit names its notes:
//
//   tag = nonce "." commit "." ("s" sealed | "p" plain) "." query hash (hex)
//
// The nonce is this state's own, so no tag of another store or run is ever
// taken for one of this one.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/notes/note_store.hpp"

namespace vael::app {

// A note a listing skipped, and why, as its warning says.
struct SkippedNote {
  std::string id;
  std::string error;
};

class ListingTags {
 public:
  ListingTags();

  // The tag of what a listing of `query` reads from `store` now; none when
  // the last commit cannot be read. Read it before the listing reads the
  // notes: a commit in between then gives a result newer than its tag, never
  // one older.
  std::optional<std::string> tag(const core::NoteStore& store, std::string_view query) const;

  // The notes the last full run of `command` skipped, logged again when the
  // page's result of it stands. Thread-safe.
  void set_skipped(std::string_view command, std::vector<SkippedNote> skipped);
  std::vector<SkippedNote> skipped(std::string_view command) const;

 private:
  std::uint64_t nonce_;
  mutable std::mutex lock_;  // "listing-tags": guards skipped_
  std::map<std::string, std::vector<SkippedNote>, std::less<>> skipped_;
};

}  // namespace vael::app
