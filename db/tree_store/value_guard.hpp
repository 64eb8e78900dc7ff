#pragma once

// What a lookup hands out: one stored value (or key), without a copy where
// the page can be shared.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "db/page_store/base.hpp"
#include "db/page_store/page_buffer.hpp"

namespace vael::db {

// One stored value (or key) handed out without copying where possible; the
// bytes stay valid while the guard lives, also after its page was freed.
class ValueGuard {
 public:
  ValueGuard(PageBufferPtr page, size_t offset, size_t len) : holder_(std::move(page)), offset_(offset), len_(len) {}
  explicit ValueGuard(std::vector<uint8_t> owned) : holder_(std::move(owned)), offset_(0) {
    len_ = std::get<1>(holder_).size();
  }
  Bytes value() const {
    if (holder_.index() == 0) return Bytes(std::get<0>(holder_)->bytes).subspan(offset_, len_);
    return Bytes(std::get<1>(holder_));
  }
  bool owns_copy() const { return holder_.index() == 1; }

 private:
  std::variant<PageBufferPtr, std::vector<uint8_t>> holder_;
  size_t offset_;
  size_t len_;
};

}  // namespace vael::db
