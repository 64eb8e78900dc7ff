#pragma once

// Power cuts, replayed: a backend that records every write, length change
// and sync of a program's database files in one journal, and the files as
// a power cut at any point of that journal leaves them. The database's
// storage backend is the seam: the program runs as it always does, over
// its real files or over memory.
//
// The journal is one list for all files, in the order the calls were made:
//   Create(file)             the file came into being, empty
//   Write(file, at, bytes)   one write call (a vectored write is one call)
//   SetLen(file, length)     one truncate call
//   Sync(file)               fdatasync of that file returned
// A crash point p is "the first p calls were made, the next one never
// was"; p runs from 0 to point().
//
// The files after a cut, three ways:
//   Everything     every call before the cut landed
//   LastSync       only what each file's last completed sync covered
//   Blocks         what the last sync covered, then of every later write
//                  each 4 KiB block (of the file's offsets) landed or not at
//                  random, one block of them cut after a random number of
//                  its 512-byte sectors, and each later length change landed
//                  or not at random. A block landing past the end of the
//                  file carries the file's length with it; one that did not
//                  land leaves a hole (zeros) if the length grew over it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "db/page_store/backend.hpp"

namespace vael::db::testing {

struct JournalOp {
  enum class Kind : uint8_t { Create, Write, SetLen, Sync };
  Kind kind = Kind::Write;
  uint32_t file = 0;
  uint64_t offset = 0;         // Write: where it starts; SetLen: the new length
  std::vector<uint8_t> data;   // Write: the bytes
};

enum class Landing : uint8_t { Everything, LastSync, Blocks };
inline constexpr Landing kLandings[] = {Landing::Everything, Landing::LastSync, Landing::Blocks};
const char* landing_name(Landing l);

// Shared by every RecordingBackend of one run; calls may come from any thread.
class CrashJournal {
 public:
  // The index of the file called `name`, known from its first use on.
  uint32_t file(std::string_view name);
  const std::string& file_name(uint32_t file) const { return names_[file]; }
  size_t file_count() const { return names_.size(); }

  void record(JournalOp op);
  // The number of calls recorded: the crash point right after the last one.
  size_t point() const;
  const std::vector<JournalOp>& ops() const { return ops_; }
  // Crash points to try, ascending, at most `count` of them (all when there
  // are fewer): half of them right before a sync (a commit's writes issued,
  // its sync not through), the rest spread over the whole journal, and the
  // last point always.
  std::vector<size_t> sample_points(size_t count, std::mt19937_64& rng) const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> names_;
  std::vector<JournalOp> ops_;
};

// Forwards every call to `inner` and records what changes the file. Reads
// are not recorded. Creation is recorded when the backend is made, and what
// the file holds already as written and synced then.
class RecordingBackend final : public DatabaseBackend {
 public:
  RecordingBackend(std::unique_ptr<DatabaseBackend> inner, std::shared_ptr<CrashJournal> journal, std::string_view name);
  std::string debug() const override { return "RecordingBackend(" + inner_->debug() + ")"; }
  [[nodiscard]] std::expected<uint64_t, IoError> len() const override { return inner_->len(); }
  [[nodiscard]] std::expected<std::vector<uint8_t>, IoError> read(uint64_t offset, size_t len) const override {
    return inner_->read(offset, len);
  }
  [[nodiscard]] std::expected<void, IoError> read_into(uint64_t offset, MutBytes out) const override {
    return inner_->read_into(offset, out);
  }
  bool reads_concurrently() const override { return inner_->reads_concurrently(); }
  [[nodiscard]] std::expected<void, IoError> set_len(uint64_t len) override;
  [[nodiscard]] std::expected<void, IoError> sync_data(bool eventual) override;
  [[nodiscard]] std::expected<void, IoError> write(uint64_t offset, Bytes data) override;
  [[nodiscard]] std::expected<void, IoError> write_vectored(uint64_t offset, std::span<const Bytes> pieces) override;

 private:
  std::unique_ptr<DatabaseBackend> inner_;
  std::shared_ptr<CrashJournal> journal_;
  uint32_t file_;
};

// How many images a crash test tries: `ci`, or the number VAEL_CRASH_IMAGES
// asks for.
size_t crash_images_to_try(size_t ci);

// Where a cut falls among the steps of a run, each with `start` (the
// journal's point when it began) and `ack` (when it returned): the newest
// step that returned, and the step whose writes had begun but that had not
// returned; either may be none.
template <class Step>
struct StepsAtCut {
  const Step* acked = nullptr;
  const Step* in_flight = nullptr;
};
template <class Step>
StepsAtCut<Step> steps_at_cut(const std::vector<Step>& steps, size_t point) {
  StepsAtCut<Step> at;
  for (const Step& s : steps) {
    if (s.ack <= point) at.acked = &s;
    else if (s.start < point && !at.in_flight) at.in_flight = &s;
  }
  return at;
}

// The files after a cut: per file index, none while the file was not yet
// created, else its bytes.
using CrashImage = std::vector<std::optional<std::vector<uint8_t>>>;

// Builds images from one journal, walking it once: the points asked for
// must not go down.
class CrashImageBuilder {
 public:
  explicit CrashImageBuilder(const CrashJournal& journal);
  CrashImage build(size_t point, Landing landing, std::mt19937_64& rng);

 private:
  struct FileState {
    bool created = false;
    std::vector<uint8_t> durable;  // what the last sync covered
    std::vector<size_t> pending;   // ops since that sync
  };
  void advance(size_t point);
  const CrashJournal& journal_;
  size_t at_ = 0;
  std::vector<FileState> files_;
};

}  // namespace vael::db::testing
