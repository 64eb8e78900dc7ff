/*
 * Limits how many note streams run at once and how many bytes they hold together, and does the
 * saturating arithmetic for op counts and costs. An owner gets a Share from room() or take(), then
 * hands a stream to start(); grow() enlarges a Share and queues when the bytes do not fit. Byte
 * changes go through count(), and a decrease there wakes queued growers and the waiting owner. The
 * first failure ends the waiting for room, and settle() cancels what is still in flight. The state
 * has no lock, so its users must run serialised, and changed_ wakes one waiter at a time.
 */
#include "core/sync/note_window.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <limits>

namespace vael::core {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates instead of wrapping; the test subtracts because a + b could itself overflow.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

std::uint64_t ops_of(const crdt::VersionVector& vv) {
  std::uint64_t n = 0;
  for (const auto& [peer, counter] : vv)
    if (counter > 0) n = add(n, std::uint64_t(counter));
  return n;
}

// Counts the ops in a that b lacks: {x:5, y:2} against {x:3, y:4} gives 2 + 0 = 2. Raising a
// negative counter of b to 0 also keeps the subtraction from overflowing.
std::uint64_t ops_beyond(const crdt::VersionVector& a, const crdt::VersionVector& b) {
  std::uint64_t n = 0;
  for (const auto& [peer, counter] : a) {
    const auto theirs = std::max<std::int64_t>(b.get(peer), 0);
    if (counter > theirs) n = add(n, std::uint64_t(counter - theirs));
  }
  return n;
}

std::uint64_t cost_of(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // Division finds the overflow before the multiplication happens, and a zero a is excluded first
  // because it would be the divisor.
  if (a != 0 && b > kMax / a) return kMax;
  return add(a * b, c);
}

struct NoteWindow::Flight {
  asio::cancellation_signal cancel;
  bool counted = true;
  Result<void> result;  // the body's, once it ended
};

// Lives in the frame of grow(), while growers_ holds only its address, so it has to leave the
// queue before that frame ends.
struct NoteWindow::Grower {
  Share* share;
  std::size_t bytes;
  rt::Notify go;
  bool queued = true;  // in growers_
};

namespace {
// The body's result goes into its flight, so that the spawn carries none.
asio::awaitable<void> run_body(asio::awaitable<Result<void>> body, Result<void>* result) {
  *result = co_await std::move(body);
}
}  // namespace

NoteWindow::Share& NoteWindow::Share::operator=(Share&& other) noexcept {
  // Without this test, a self-assignment would give back the share's own bytes. Otherwise the old
  // bytes are released first and the other's move over with the window's total unchanged.
  if (this != &other) {
    set(0);
    window_ = std::exchange(other.window_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void NoteWindow::Share::set(std::size_t bytes) {
  if (window_ != nullptr) window_->count(*this, bytes);
}

NoteWindow::NoteWindow(asio::any_io_executor ex, std::size_t max_streams, std::size_t max_bytes,
                       std::atomic<std::size_t>* peak)
    : ex_(std::move(ex)), max_streams_(std::max<std::size_t>(max_streams, 1)), max_bytes_(max_bytes), peak_(peak) {}

// With streams still in flight only when the run time shuts down and drops
// the owner and its streams unrun: none of them runs again.
NoteWindow::~NoteWindow() = default;

void NoteWindow::count(Share& share, std::size_t bytes) {
  share.window_ = this;
  const bool less = bytes < share.bytes_;
  // Swaps the share's old amount for the new one: a total of 100 with a share going from 30 to 10
  // becomes 80.
  bytes_ = bytes_ - share.bytes_ + bytes;
  share.bytes_ = bytes;
  if (peak_ != nullptr) {
    // A failed exchange reloads p, so the loop ends as soon as the stored peak is at least bytes_.
    auto p = peak_->load(std::memory_order_relaxed);
    while (bytes_ > p && !peak_->compare_exchange_weak(p, bytes_, std::memory_order_relaxed)) {
    }
  }
  if (less) {
    admit();
    changed_.notify_one();
  }
}

// Lets in the growers that fit, oldest first; all of them once a stream failed.
void NoteWindow::admit() {
  while (!growers_.empty()) {
    auto* g = growers_.front();
    if (!failed()) {
      // Stops at the first grower that does not fit, so smaller ones behind it cannot keep
      // overtaking it.
      if (!fits(g->share->bytes_, g->bytes)) break;
      // Counted before the grower wakes, so nobody else can take the bytes in between.
      count(*g->share, g->bytes);
    }
    growers_.pop_front();
    g->queued = false;
    g->go.notify_one();
  }
}

// With no counted stream in flight, even a request above max_bytes_ is let in, or it would wait
// forever. After a failure the share comes back empty. The stream slot is taken only in start().
asio::awaitable<NoteWindow::Share> NoteWindow::room(std::size_t bytes) {
  while (!failed() && streams_ != 0 && (streams_ >= max_streams_ || !fits(0, bytes))) co_await changed_.notified();
  Share share;
  if (!failed()) count(share, bytes);
  co_return share;
}

NoteWindow::Share NoteWindow::take(std::size_t bytes) {
  Share share;
  count(share, bytes);
  return share;
}

// Never shrinks a share, and after a failure returns with it unchanged. A request that would fit
// still queues behind earlier ones. The share must not move while queued, since the queue keeps
// its address.
asio::awaitable<void> NoteWindow::grow(Share& share, std::size_t bytes) {
  if (bytes <= share.bytes_ || failed() || (growers_.empty() && fits(share.bytes_, bytes))) {
    if (!failed()) count(share, std::max(bytes, share.bytes_));
    co_return;
  }
  share.window_ = this;
  Grower g{&share, bytes, {}};
  growers_.push_back(&g);
  try {
    while (g.queued) co_await g.go.notified();
  } catch (...) {
    // Cancellation can throw here, and a pointer left in the queue would dangle. If already
    // admitted, the bytes stay counted in the share.
    if (g.queued) growers_.remove(&g);
    throw;
  }
}

void NoteWindow::start(asio::awaitable<Result<void>> body, bool counted) {
  ended_.clear();
  // List iterators stay valid through later inserts and the splice in finished(), so the handler
  // can keep this one.
  auto it = flights_.emplace(flights_.end());
  it->counted = counted;
  ++live_;
  if (counted) ++streams_;
  asio::co_spawn(ex_, run_body(std::move(body), &it->result),
                 asio::bind_cancellation_slot(it->cancel.slot(), [this, it](std::exception_ptr e) { finished(it, e); }));
}

void NoteWindow::finished(std::list<Flight>::iterator it, std::exception_ptr e) {
  auto& r = it->result;
  --live_;
  if (it->counted) --streams_;
  if (e) {
    if (!thrown_) thrown_ = e;
  } else if (!r && !error_) {
    error_ = std::move(r.error());
  }
  // This runs as the handler bound to the flight's own cancel slot, so the flight is only moved
  // aside; the next start() frees it.
  ended_.splice(ended_.end(), flights_, it);
  if (failed()) admit();
  changed_.notify_one();
}

asio::awaitable<void> NoteWindow::wait_streams() {
  while (streams_ != 0 && !failed()) co_await changed_.notified();
}

// Unlike wait_streams(), this includes uncounted streams and keeps waiting after a failure.
asio::awaitable<void> NoteWindow::wait() {
  while (live_ != 0) co_await changed_.notified();
}

std::optional<Error> NoteWindow::take_error() {
  auto e = std::move(error_);
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  error_.reset();
  return e;
}

asio::awaitable<void> NoteWindow::settle() {
  while (live_ != 0) {
    for (auto& f : flights_) f.cancel.emit(asio::cancellation_type::terminal);
    try {
      // Once the owner is cancelled, asio throws at its next wait; the reset lets this coroutine
      // wait for its streams all the same.
      co_await asio::this_coro::reset_cancellation_state();
      co_await changed_.notified();
    } catch (...) {
      // the owner's cancellation again: cancel and look once more
    }
  }
}

}  // namespace vael::core
