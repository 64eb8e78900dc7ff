/*
 * Records the calls that change a set of files and rebuilds what a power cut would leave of them.
 * RecordingBackend appends an operation to the shared CrashJournal after the inner backend has
 * carried it out. CrashImageBuilder then replays the list up to a cut, keeping per file the synced
 * bytes apart from the operations still pending, and the Landing decides which pending ones reach
 * the image. Cuts have to be asked for in ascending order, and recording should be over by then,
 * since ops() hands out the list without taking the lock.
 */
#include "db/testing/crash_journal.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace vael::db::testing {

const char* landing_name(Landing l) {
  switch (l) {
    case Landing::Everything: return "every write landed";
    case Landing::LastSync: return "only the last sync";
    case Landing::Blocks: return "blocks at random";
  }
  return "?";
}

size_t crash_images_to_try(size_t ci) {
  const char* n = std::getenv("VAEL_CRASH_IMAGES");
  // Unset, non-numeric, zero and negative values all fall back to ci, as atoll gives 0 for text
  // that is no number.
  return n && std::atoll(n) > 0 ? size_t(std::atoll(n)) : ci;
}

// The same name gives the same index, so a backend opened again under that name continues the
// file's history.
uint32_t CrashJournal::file(std::string_view name) {
  std::lock_guard g(lock_);
  for (uint32_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  names_.emplace_back(name);
  return static_cast<uint32_t>(names_.size() - 1);
}

void CrashJournal::record(JournalOp op) {
  std::lock_guard g(lock_);
  ops_.push_back(std::move(op));
}

size_t CrashJournal::point() const {
  std::lock_guard g(lock_);
  return ops_.size();
}

std::vector<size_t> CrashJournal::sample_points(size_t count, std::mt19937_64& rng) const {
  std::lock_guard g(lock_);
  const size_t n = ops_.size();
  std::set<size_t> chosen;
  // The points run from 0 to n, n + 1 in all, so a count above n takes every one. This also lets
  // the random fill below finish, as it needs enough distinct points.
  if (count > n) {
    for (size_t p = 0; p <= n; ++p) chosen.insert(p);
    return {chosen.begin(), chosen.end()};
  }
  std::vector<size_t> before_sync;
  // The sync's own index is the point at which the calls before it were made and it was not.
  for (size_t i = 0; i < n; ++i)
    if (ops_[i].kind == JournalOp::Kind::Sync) before_sync.push_back(i);
  std::shuffle(before_sync.begin(), before_sync.end(), rng);
  for (size_t i = 0; i < before_sync.size() && chosen.size() < count / 2; ++i) chosen.insert(before_sync[i]);
  chosen.insert(n);
  std::uniform_int_distribution<size_t> any(0, n);
  while (chosen.size() < count) chosen.insert(any(rng));
  return {chosen.begin(), chosen.end()};
}

// file_ is looked up through the member journal_, since the parameter has been moved from by then;
// this relies on journal_ being declared before file_.
RecordingBackend::RecordingBackend(std::unique_ptr<DatabaseBackend> inner, std::shared_ptr<CrashJournal> journal,
                                   std::string_view name)
    : inner_(std::move(inner)), journal_(std::move(journal)), file_(journal_->file(name)) {
  // What a creation leaves: a file that exists, with what the inner one holds.
  journal_->record({JournalOp::Kind::Create, file_, 0, {}});
  if (auto n = inner_->len(); n && *n > 0) {
    auto bytes = inner_->read(0, *n);
    if (bytes) journal_->record({JournalOp::Kind::Write, file_, 0, std::move(*bytes)});
    journal_->record({JournalOp::Kind::Sync, file_, 0, {}});
  }
}

std::expected<void, IoError> RecordingBackend::set_len(uint64_t len) {
  auto r = inner_->set_len(len);
  // Only calls that succeeded are recorded, here and in the other methods, so a failed one never
  // shows up in an image.
  if (r) journal_->record({JournalOp::Kind::SetLen, file_, len, {}});
  return r;
}

std::expected<void, IoError> RecordingBackend::sync_data(bool eventual) {
  auto r = inner_->sync_data(eventual);
  if (r) journal_->record({JournalOp::Kind::Sync, file_, 0, {}});
  return r;
}

std::expected<void, IoError> RecordingBackend::write(uint64_t offset, Bytes data) {
  auto r = inner_->write(offset, data);
  if (r) journal_->record({JournalOp::Kind::Write, file_, offset, {data.begin(), data.end()}});
  return r;
}

std::expected<void, IoError> RecordingBackend::write_vectored(uint64_t offset, std::span<const Bytes> pieces) {
  auto r = inner_->write_vectored(offset, pieces);
  if (!r) return r;
  JournalOp op{JournalOp::Kind::Write, file_, offset, {}};
  for (Bytes p : pieces) op.data.insert(op.data.end(), p.begin(), p.end());
  journal_->record(std::move(op));
  return r;
}

CrashImageBuilder::CrashImageBuilder(const CrashJournal& journal) : journal_(journal) {}

namespace {

void put(std::vector<uint8_t>& file, uint64_t offset, const uint8_t* data, size_t len) {
  // Growing fills with zeros, which is how a gap left by an earlier lost block reads.
  if (file.size() < offset + len) file.resize(offset + len);
  std::memcpy(file.data() + offset, data, len);
}

void apply(std::vector<uint8_t>& file, const JournalOp& op) {
  if (op.kind == JournalOp::Kind::Write) put(file, op.offset, op.data.data(), op.data.size());
  if (op.kind == JournalOp::Kind::SetLen) file.resize(op.offset);
}

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kSector = 512;

}  // namespace

// Repeating the same point is fine and does nothing, so one cut can be built with several
// landings.
void CrashImageBuilder::advance(size_t point) {
  const auto& ops = journal_.ops();
  if (point < at_) std::abort();  // points must not go down
  for (; at_ < point && at_ < ops.size(); ++at_) {
    const JournalOp& op = ops[at_];
    if (files_.size() <= op.file) files_.resize(op.file + 1);
    FileState& f = files_[op.file];
    switch (op.kind) {
      case JournalOp::Kind::Create: f.created = true; break;
      case JournalOp::Kind::Sync:
        // Pending operations are applied in call order, because a later write or length change may
        // overlap an earlier one. Other files keep theirs pending.
        for (size_t i : f.pending) apply(f.durable, ops[i]);
        f.pending.clear();
        break;
      default: f.pending.push_back(at_); break;
    }
  }
}

CrashImage CrashImageBuilder::build(size_t point, Landing landing, std::mt19937_64& rng) {
  advance(point);
  const auto& ops = journal_.ops();
  // Files named in the journal but not created before the cut still get an entry, which stays
  // empty.
  CrashImage out(std::max(files_.size(), journal_.file_count()));
  // For Blocks: the one torn block, chosen among every pending block of every file.
  size_t blocks = 0;
  // Counts the blocks each write touches: 200 bytes at offset 4000 end at byte 4199 and so touch
  // two, blocks 0 and 1.
  if (landing == Landing::Blocks)
    for (const FileState& f : files_)
      for (size_t i : f.pending)
        if (ops[i].kind == JournalOp::Kind::Write && !ops[i].data.empty())
          blocks += (ops[i].offset + ops[i].data.size() - 1) / kBlock - ops[i].offset / kBlock + 1;
  const size_t torn = blocks ? std::uniform_int_distribution<size_t>(0, blocks - 1)(rng) : SIZE_MAX;
  size_t block_no = 0;
  for (size_t n = 0; n < files_.size(); ++n) {
    const FileState& f = files_[n];
    if (!f.created) continue;
    // Works on a copy, as the synced bytes are needed again for the next image.
    std::vector<uint8_t> bytes = f.durable;
    for (size_t i : f.pending) {
      const JournalOp& op = ops[i];
      if (landing == Landing::LastSync) break;
      if (landing == Landing::Everything || op.kind == JournalOp::Kind::SetLen) {
        if (landing == Landing::Everything || rng() % 2) apply(bytes, op);
        continue;
      }
      // A write, block by block.
      const uint64_t end = op.offset + op.data.size();
      // Visits blocks in the same order as the count above, and block_no goes up even for skipped
      // ones, so the torn number is met exactly once.
      for (uint64_t b = op.offset / kBlock * kBlock; b < end; b += kBlock, ++block_no) {
        const uint64_t from = std::max(b, op.offset), to = std::min(b + kBlock, end);
        uint64_t keep_to = to;
        if (block_no == torn) {
          // Keeps 0 to 7 sectors from the block's start. For the write at 4000, block 0 keeps at
          // most 3584 bytes, which ends before the write begins, so nothing of it lands there.
          keep_to = std::min(to, b + kSector * (rng() % (kBlock / kSector)));
          if (keep_to <= from) continue;
        } else if (rng() % 2) {
          continue;
        }
        put(bytes, from, op.data.data() + (from - op.offset), keep_to - from);
      }
    }
    out[n] = std::move(bytes);
  }
  return out;
}

}  // namespace vael::db::testing
