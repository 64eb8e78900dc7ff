#pragma once

// The two store files of a data directory, and the check run before either
// store touches anything: a store file that is gone, emptied or cut short
// is not made anew where the directory was in use before, since the device
// would quietly lose what it held (its notes and identity, or its pairings)
// and nothing would say so.

#include <filesystem>
#include <string_view>

#include "platform/base/error.hpp"

namespace vael::core {

inline constexpr std::string_view kNotesFile = "notes.nesk";
inline constexpr std::string_view kPeersFile = "peers.nesk";

}  // namespace vael::core

namespace vael::core::store {

// Refuses the data directory `dir`, as it is found, when
// - "notes.nesk" is missing or empty while "peers.nesk" holds bytes or a
//   "storage.key" is there,
// - "peers.nesk" is empty while "notes.nesk" holds bytes (a missing one is a
//   directory from before the peer store),
// - either holds fewer bytes than any database file,
// with "<path> is missing|empty, but this data directory was in use before
// (it holds <files>): <what is lost>; <what to do>" or "<path> is cut short
// (<n> bytes, too few for a store file): <what is lost>; <what to do>", and
// logs ERROR "notes file lost; not opening" or "peers file lost; not
// opening" with it. The notes file is checked first. The note store runs it
// as the first store to open a directory: a file it makes counts as use.
Result<void> refuse_lost_store_files(const std::filesystem::path& dir);

}  // namespace vael::core::store
