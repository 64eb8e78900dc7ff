/*
 * Gives a view of the guarded bytes: a slice of the held page, or the whole owned vector.
 */
#include "db/tree_store/value_guard.hpp"

#include "db/page_store/page_buffer.hpp"

namespace vael::db {

Bytes ValueGuard::value() const {
  if (holder_.index() == 0) return Bytes(std::get<0>(holder_)->bytes).subspan(offset_, len_);
  return Bytes(std::get<1>(holder_));
}

}  // namespace vael::db
