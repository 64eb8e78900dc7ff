#pragma once

// The window of a note phase: many note streams in flight at once, so that a
// session waits about one round trip for all its notes rather than one a note.
//
// Every stream's exchange runs as a coroutine of its own on the strand of the
// task that owns the window, so the phase's state needs no lock. A stream is
// counted with a weight (the document bytes it holds) until it ends; the
// owner asks for room before it opens the next, which holds the window to
// `max_streams` streams and `max_bytes` of documents (one stream always fits).
// The bytes sent and not yet acknowledged are held down by the transport: the
// peer's receive window caps them and write_all waits beyond it.
//
// The first error of a stream is kept; the owner stops opening and cuts the
// streams still in flight short with settle(), as it does when it is itself
// cancelled: it waits for them before it goes on or unwinds.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <list>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/rt/notify.hpp"

namespace vael::core {

// Note streams in flight at most; the peer's stream limit (which open_bi
// waits on) usually binds first. One is the strict order of one note after
// another.
inline constexpr std::size_t kNoteWindowStreams = 1024;
// Document bytes the streams in flight hold at most.
inline constexpr std::size_t kNoteWindowBytes = 32 << 20;
// What every stream counts beside its document: frames and buffers.
inline constexpr std::size_t kNoteStreamWeight = 2 << 10;

class NoteWindow {
 public:
  // `ex` must be the owner's strand; the window must outlive every stream it
  // started, which wait() and settle() ensure.
  NoteWindow(asio::any_io_executor ex, std::size_t max_streams, std::size_t max_bytes);
  NoteWindow(const NoteWindow&) = delete;
  NoteWindow& operator=(const NoteWindow&) = delete;
  ~NoteWindow();

  // Waits until a stream of `weight` fits or a stream failed.
  asio::awaitable<void> room(std::size_t weight);
  // Runs `body` beside the owner. `counted` streams take room; the others
  // (a timer) only have to end before wait() returns.
  void start(asio::awaitable<Result<void>> body, std::size_t weight, bool counted = true);
  // Waits until no counted stream is in flight or one failed.
  asio::awaitable<void> wait_streams();
  // Waits until nothing started is in flight.
  asio::awaitable<void> wait();
  // Wakes a wait to look again (state it watches changed).
  void poke() { changed_.notify_one(); }
  // Until a stream ends or poke().
  asio::awaitable<void> changed() { return changed_.notified(); }

  bool failed() const { return error_.has_value() || thrown_ != nullptr; }
  // The first stream error, taken; none when every stream succeeded.
  std::optional<Error> take_error();
  // A stream that threw (cancelled, or a fault outside its result).
  std::exception_ptr thrown() const { return thrown_; }

  // For an owner that was cancelled or whose phase failed: cancels
  // everything in flight and waits until it has ended, whatever cancellation
  // reaches the owner meanwhile. The owner must clear its own cancellation
  // before it awaits this. Never throws.
  asio::awaitable<void> settle();

 private:
  struct Flight;
  void finished(std::list<Flight>::iterator it, std::exception_ptr e);

  asio::any_io_executor ex_;
  std::size_t max_streams_, max_bytes_;
  std::size_t streams_ = 0;  // counted streams in flight
  std::size_t bytes_ = 0;    // their weight
  std::size_t live_ = 0;     // everything in flight
  std::list<Flight> flights_;  // in flight, each with its cancellation signal
  std::list<Flight> ended_;    // ended, freed at the next start (their signals may still be touched)
  std::optional<Error> error_;
  std::exception_ptr thrown_;
  rt::Notify changed_;  // a flight ended or poke()
};

}  // namespace vael::core
