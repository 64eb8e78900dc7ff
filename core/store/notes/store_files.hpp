#pragma once

// The two store files of a data directory, and the check both stores run
// before they touch anything: a store file that is gone, emptied or cut
// short is not made anew where the directory was in use before, since the
// device would quietly lose what it held (its notes and identity, or its
// pairings) and nothing would say so.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace vael::core {

inline constexpr std::string_view kNotesFile = "notes.nesk";
inline constexpr std::string_view kPeersFile = "peers.nesk";

}  // namespace vael::core

namespace vael::core::store {

struct LostFileRule {
  std::string_view file;                  // the store file, e.g. "notes.nesk"
  bool missing_is_lost = false;           // a missing file counts, not only an empty one
  std::vector<std::string_view> written;  // files that, holding bytes, show the directory was in use
  std::vector<std::string_view> present;  // files whose mere presence shows it
  std::string_view lost;                  // what the user lost, e.g. "this device's pairings are missing, ..."
  std::string_view remedy;                // what to do about it
};

// Refuses the file of `rule` in `dir` when it is missing (if that counts) or
// empty while the directory was in use before: "<path> is missing|empty,
// but this data directory was in use before (it holds <files>): <lost>;
// <remedy>"; and, in use before or not, when it holds fewer bytes than any
// database file: "<path> is cut short (<n> bytes, too few for a store
// file): <lost>; <remedy>". A file whose size cannot be read passes: the
// open says what is wrong with it.
Result<void> refuse_lost_file(const std::filesystem::path& dir, const LostFileRule& rule);

}  // namespace vael::core::store
