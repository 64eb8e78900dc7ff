#pragma once

#include <string>
#include <utility>

namespace vael::rt {

// Why a task gave no result of its own: it was aborted at a wait, or it ended
// abnormally (an exception escaped its body).
class [[nodiscard]] TaskFailure {
 public:
  enum class Kind { cancelled, failed };

  static TaskFailure cancelled() { return TaskFailure(Kind::cancelled, {}); }
  static TaskFailure failed(std::string what) { return TaskFailure(Kind::failed, std::move(what)); }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::cancelled; }
  // The description of an abnormal end; empty for a cancellation.
  const std::string& detail() const { return detail_; }
  // "cancelled", or "task failed: <detail>".
  std::string message() const;

  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;

 private:
  TaskFailure(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;  // what() of the escaped exception
};

}  // namespace vael::rt
