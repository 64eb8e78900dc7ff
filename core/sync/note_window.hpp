#pragma once

// The window of a note phase: many note streams in flight at once, so that a
// session waits about one round trip for all its notes rather than one a note.
//
// Every stream's exchange runs as a coroutine of its own on the strand of the
// task that owns the window, so the phase's state needs no lock. The window
// holds to `max_streams` streams in flight and to `max_bytes` of the memory
// that documents, update blobs and unacknowledged send bytes take, counted
// in shares. A share is taken before what it counts is loaded, follows the
// copy it counts into the batch that stores it, and gives its bytes back when
// dropped. A share asked for when no other holds bytes is granted whatever
// its size: a note bigger than the whole bound runs alone. What a stream
// needs beside its document (frames, stream state) is covered by the stream
// limit, kNoteStreamWeight each.
//
// The first error of a stream is kept; the owner stops opening and cuts the
// streams still in flight short with settle(), as it does when it is itself
// cancelled: it waits for them before it goes on or unwinds.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <optional>

#include "crdt/ruvo.hpp"
#include "platform/base/error.hpp"
#include "platform/rt/notify.hpp"

namespace vael::core {

// A phase whose documents and imports came to this much gives the
// allocator's free memory back when it ends (rt::give_back_memory).
inline constexpr std::size_t kGiveBackAfter = 4 << 20;
// Note streams in flight at most; the peer's stream limit (which open_bi
// waits on) usually binds first. One is the strict order of one note after
// another.
inline constexpr std::size_t kNoteWindowStreams = 1024;
// Memory the shares of one note phase hold at most.
inline constexpr std::size_t kNoteWindowBytes = 32 << 20;
// What every stream holds beside its share: frames and buffers.
inline constexpr std::size_t kNoteStreamWeight = 2 << 10;

// What a note's exchange holds in memory, estimated from the operations it
// moves: a document costs in proportion to its operations, which version
// vectors count before anything is loaded, not to its compressed snapshot.
// Measured on note bodies: a document opened from its snapshot holds about 18
// bytes an operation, updates imported into one about 3 more; an update blob
// about 1, made with about 3 more in passing, and copied once into the send
// buffers until the peer acknowledges it.
inline constexpr std::uint64_t kOpenedBytesPerOp = 20;
inline constexpr std::uint64_t kImportedBytesPerOp = 4;  // the frame and what it adds
inline constexpr std::uint64_t kExportBytesPerOp = 6;    // the blob, its making, its copy
inline constexpr std::uint64_t kSentBytesPerOp = 2;      // once made: the copy being sent
inline constexpr std::uint64_t kDocBytes = 16 << 10;     // a document however small
// A snapshot read without a head: its operations are unknown until opened,
// and a body compresses up to about this many times.
inline constexpr std::uint64_t kOpsPerSnapshotByte = 32;

// The operations `vv` counts; those `a` holds beyond `b`. Both saturate.
std::uint64_t ops_of(const crdt::VersionVector& vv);
std::uint64_t ops_beyond(const crdt::VersionVector& a, const crdt::VersionVector& b);
// a * b + c, saturating.
std::uint64_t cost_of(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0);

// The bound of the note windows of an engine's sessions, and the most any
// of them held (tests and benchmarks read it).
struct NoteMemory {
  std::atomic<std::size_t> max_bytes{kNoteWindowBytes};  // smaller only in tests
  std::atomic<std::size_t> peak{0};
};

class NoteWindow {
 public:
  // Bytes the window counts until dropped. Move-only; used on the window's
  // strand, which it must not outlive.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept : window_(other.window_), bytes_(other.bytes_) {
      other.window_ = nullptr;
      other.bytes_ = 0;
    }
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { set(0); }

    std::size_t bytes() const { return bytes_; }
    // Counts `bytes` from now on without waiting: what turned out to be
    // held, more or less than asked for. Less lets waiters in.
    void set(std::size_t bytes);

   private:
    friend class NoteWindow;
    NoteWindow* window_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // `ex` must be the owner's strand; the window must outlive every stream it
  // started, which wait() and settle() ensure, and every share. `peak`, when
  // given, is raised to the most bytes the shares held at once.
  NoteWindow(asio::any_io_executor ex, std::size_t max_streams, std::size_t max_bytes,
             std::atomic<std::size_t>* peak = nullptr);
  NoteWindow(const NoteWindow&) = delete;
  NoteWindow& operator=(const NoteWindow&) = delete;
  ~NoteWindow();

  // Waits until one more stream and a share of `bytes` fit, or a stream
  // failed (the share is then empty).
  asio::awaitable<Share> room(std::size_t bytes);
  // Waits until `share` may hold `bytes` in all, in the order asked, or a
  // stream failed. Only before the share's stream waits on its peer: a
  // stream that waits here holds nothing the peer needs.
  asio::awaitable<void> grow(Share& share, std::size_t bytes);
  // A share of `bytes` counted at once, for what is loaded before anything can wait.
  Share take(std::size_t bytes);
  // Runs `body` beside the owner. `counted` streams take room; the others
  // (a timer) only have to end before wait() returns.
  void start(asio::awaitable<Result<void>> body, bool counted = true);
  // Waits until no counted stream is in flight or one failed.
  asio::awaitable<void> wait_streams();
  // Waits until nothing started is in flight.
  asio::awaitable<void> wait();
  // Wakes a wait to look again (state it watches changed).
  void poke() { changed_.notify_one(); }
  // Until a stream ends, a share shrinks or poke().
  asio::awaitable<void> changed() { return changed_.notified(); }

  bool failed() const { return error_.has_value() || thrown_ != nullptr; }
  // The first stream error, taken; none when every stream succeeded.
  std::optional<Error> take_error();
  // A stream that threw (cancelled, or a fault outside its result).
  std::exception_ptr thrown() const { return thrown_; }
  std::size_t bytes() const { return bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }

  // For an owner that was cancelled or whose phase failed: cancels
  // everything in flight and waits until it has ended, whatever cancellation
  // reaches the owner meanwhile. The owner must clear its own cancellation
  // before it awaits this. Never throws.
  asio::awaitable<void> settle();

 private:
  struct Flight;
  struct Grower;
  void finished(std::list<Flight>::iterator it, std::exception_ptr e);
  // Whether a share holding `held` may hold `bytes` instead.
  bool fits(std::size_t held, std::size_t bytes) const {
    return bytes_ == held || bytes_ - held + bytes <= max_bytes_;
  }
  void count(Share& share, std::size_t bytes);
  void admit();

  asio::any_io_executor ex_;
  std::size_t max_streams_, max_bytes_;
  std::atomic<std::size_t>* peak_;
  std::size_t streams_ = 0;  // counted streams in flight
  std::size_t bytes_ = 0;    // what the shares hold
  std::size_t live_ = 0;     // everything in flight
  std::list<Flight> flights_;  // in flight, each with its cancellation signal
  std::list<Flight> ended_;    // ended, freed at the next start (their signals may still be touched)
  std::list<Grower*> growers_;  // waiting in grow(), oldest first
  std::optional<Error> error_;
  std::exception_ptr thrown_;
  rt::Notify changed_;  // a flight ended, a share shrank, or poke()
};

}  // namespace vael::core
