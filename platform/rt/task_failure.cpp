/*
 * Turns the reason a task gave no result into text.
 */
#include "platform/rt/task_failure.hpp"

namespace vael::rt {

std::string TaskFailure::message() const {
  if (kind_ == Kind::cancelled) return "cancelled";
  return "task failed: " + detail_;
}

}  // namespace vael::rt
