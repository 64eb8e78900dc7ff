// The page pool under the leak checker: the pool's own mappings hold the only
// pointer to a large page's heap bytes, and a page still in use at a leak
// check (a database open at exit) must not read as leaked.

#include <gtest/gtest.h>

#include "db/page_store/cached_file.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vael::db {
namespace {

TEST(PagePoolTest, ALargePageInUseIsNotALeak) {
#if defined(__SANITIZE_ADDRESS__)
  // Beyond the pooled sizes: the bytes come from the heap, the bookkeeping from the pool.
  auto large = make_page_buffer(520 * 1024);
  ASSERT_TRUE(large);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
  GTEST_SKIP() << "needs the leak checker";
#endif
}

}  // namespace
}  // namespace vael::db
