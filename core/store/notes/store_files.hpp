#pragma once

// The two store files of a data directory: the check run before either
// store touches anything, and the open of each file. A store file that is
// gone, emptied, cut short or never finished is not made anew where the
// directory was in use, since the device would quietly lose what it held
// (its notes and identity, or its pairings) and nothing would say so. A
// first start makes the notes file whole, then the peers file, and only
// then commits the identity; a directory whose files say no more than that
// held no committed store, nothing in it can be lost, and a file that first
// start left unfinished is made again.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "db/db.hpp"
#include "platform/base/error.hpp"

namespace vael::core {

inline constexpr std::string_view kNotesFile = "notes.nesk";
inline constexpr std::string_view kPeersFile = "peers.nesk";

}  // namespace vael::core

namespace vael::core::store {

// Refuses the data directory `dir`, as it is found, when
// - "notes.nesk" is missing, empty or unfinished while "peers.nesk" is a
//   whole database file or a "storage.key" is there,
// - "peers.nesk" is empty or unfinished while "notes.nesk" holds a
//   committed store (a missing one is a directory from before the peer store),
// - either is cut short: fewer bytes than any database file, and not what
//   a cut creation leaves,
// with "<path> is missing|empty|unfinished, but this data directory was in
// use before (it holds <files>): <what is lost>; <what to do>" or "<path>
// is cut short (<n> bytes, too few for a store file): <what is lost>;
// <what to do>", and logs ERROR "notes file lost; not opening" or "peers
// file lost; not opening" with it. The notes file is checked first. A file
// that holds a committed store is one whose commits hold tables, or that
// may (damaged, or not a database file at all); "unfinished" is what a
// creation cut short leaves (db::FileContent). Nothing is written.
Result<void> refuse_lost_store_files(const std::filesystem::path& dir);

// Wraps the storage backend of a store file as it is opened (tests record
// every write of a store this way); empty: the file as it is.
using BackendWrap =
    std::function<std::unique_ptr<db::DatabaseBackend>(std::string_view file, std::unique_ptr<db::DatabaseBackend>)>;

// Opens or creates `file` in `dir` under the file's lock, then the database
// in it. A file whose creation was cut short is laid out anew, with WARN
// "store file was never finished; made anew", unless the check above
// refuses the directory (its error is returned). Errors of the engine carry
// `context`. The database opens with `settings` (its page memory).
Result<std::shared_ptr<db::Database>> open_store_file(const std::filesystem::path& dir, std::string_view file,
                                                      std::string_view context, const BackendWrap& wrap = {},
                                                      db::DatabaseSettings settings = {});

}  // namespace vael::core::store
