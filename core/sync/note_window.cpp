#include "core/sync/note_window.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

namespace vael::core {

struct NoteWindow::Flight {
  asio::cancellation_signal cancel;
  std::size_t weight = 0;
  bool counted = true;
  Result<void> result;  // the body's, once it ended
};

namespace {
// The body's result goes into its flight, so that the spawn carries none.
asio::awaitable<void> run_body(asio::awaitable<Result<void>> body, Result<void>* result) {
  *result = co_await std::move(body);
}
}  // namespace

NoteWindow::NoteWindow(asio::any_io_executor ex, std::size_t max_streams, std::size_t max_bytes)
    : ex_(std::move(ex)), max_streams_(std::max<std::size_t>(max_streams, 1)), max_bytes_(max_bytes) {}

// With streams still in flight only when the run time shuts down and drops
// the owner and its streams unrun: none of them runs again.
NoteWindow::~NoteWindow() = default;

asio::awaitable<void> NoteWindow::room(std::size_t weight) {
  while (!failed() && streams_ != 0 && (streams_ >= max_streams_ || bytes_ + weight > max_bytes_))
    co_await changed_.notified();
}

void NoteWindow::start(asio::awaitable<Result<void>> body, std::size_t weight, bool counted) {
  ended_.clear();
  auto it = flights_.emplace(flights_.end());
  it->weight = weight;
  it->counted = counted;
  ++live_;
  if (counted) {
    ++streams_;
    bytes_ += weight;
  }
  asio::co_spawn(ex_, run_body(std::move(body), &it->result),
                 asio::bind_cancellation_slot(it->cancel.slot(), [this, it](std::exception_ptr e) { finished(it, e); }));
}

void NoteWindow::finished(std::list<Flight>::iterator it, std::exception_ptr e) {
  auto& r = it->result;
  --live_;
  if (it->counted) {
    --streams_;
    bytes_ -= it->weight;
  }
  if (e) {
    if (!thrown_) thrown_ = e;
  } else if (!r && !error_) {
    error_ = std::move(r.error());
  }
  ended_.splice(ended_.end(), flights_, it);
  changed_.notify_one();
}

asio::awaitable<void> NoteWindow::wait_streams() {
  while (streams_ != 0 && !failed()) co_await changed_.notified();
}

asio::awaitable<void> NoteWindow::wait() {
  while (live_ != 0) co_await changed_.notified();
}

std::optional<Error> NoteWindow::take_error() {
  auto e = std::move(error_);
  error_.reset();
  return e;
}

asio::awaitable<void> NoteWindow::settle() {
  while (live_ != 0) {
    for (auto& f : flights_) f.cancel.emit(asio::cancellation_type::terminal);
    try {
      co_await asio::this_coro::reset_cancellation_state();
      co_await changed_.notified();
    } catch (...) {
      // the owner's cancellation again: cancel and look once more
    }
  }
}

}  // namespace vael::core
