#pragma once

// What a lookup hands out: one stored value (or key), without a copy where
// the page can be shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "db/page_store/base.hpp"

namespace vael::db {

struct PageBuffer;  // page_buffer.hpp: callers hold pages, they never read them
using PageBufferPtr = std::shared_ptr<PageBuffer>;

// One stored value (or key) handed out without copying where possible; the
// bytes stay valid while the guard lives, also after its page was freed.
// GCC 12 reads the inactive member of a moved variant as uninitialised (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
class ValueGuard {
 public:
  ValueGuard(PageBufferPtr page, size_t offset, size_t len) : holder_(std::move(page)), offset_(offset), len_(len) {}
  explicit ValueGuard(std::vector<uint8_t> owned) : holder_(std::move(owned)), offset_(0) {
    len_ = std::get<1>(holder_).size();
  }
  Bytes value() const;
  bool owns_copy() const { return holder_.index() == 1; }

 private:
  std::variant<PageBufferPtr, std::vector<uint8_t>> holder_;
  size_t offset_;
  size_t len_;
};
#pragma GCC diagnostic pop

}  // namespace vael::db
