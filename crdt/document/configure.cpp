/*
 * Reads the wall clock in milliseconds and rounds such times to whole seconds: 1499 gives 1, 1500
 * gives 2.
 */
#include "crdt/document/configure.hpp"

#include <chrono>

namespace vael::crdt {

std::int64_t system_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t timestamp_from_ms(std::int64_t ms) {
  if (ms < 0) return 0;
  return ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
}

}  // namespace vael::crdt
